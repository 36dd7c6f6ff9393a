# The core built for user space, the testbed standing in for the OS layer,
# the kernel and the boards, and the test programs over both.
#
# Two flavours: AddressSanitizer+UBSan for the unit and scenario tests,
# ThreadSanitizer for the concurrency stress tests.

if(NOT KIV_DRIVER_SOURCES)
  message(STATUS "host: no driver/*.cpp yet, no host libraries or tests")
  return()
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(KIV_SAN_asan -fsanitize=address,undefined -fno-sanitize-recover=all)
set(KIV_SAN_plain "")
set(KIV_SAN_tsan -fsanitize=thread)
set(KIV_HOST_COMMON -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Werror)

# `make coverage`: the suite-only build with clang, driver/ instrumented for
# source-based coverage (tools/coverage.sh reads the profiles). Warnings stay
# the default compiler's business there.
option(KIV_COVERAGE "Instrument driver/ for llvm-cov (suite-only clang build)" OFF)
if(KIV_COVERAGE)
  list(APPEND KIV_HOST_COMMON -Wno-error)
endif()

# gtest_discover_tests splits list-valued properties, so each flavour gets
# one variable through ENVIRONMENT and at most one through
# ENVIRONMENT_MODIFICATION, neither of them a list.
set(KIV_TEST_ENV_asan ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
  ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:print_stacktrace=1:halt_on_error=1")
set(KIV_TEST_ENV_tsan ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
# A test that runs its own program again needs the emulator for it.
set(KIV_TEST_ENV_plain "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set(KIV_TEST_ENV_plain ENVIRONMENT "KIV_TEST_EMULATOR=${emulator}")
endif()

# The sanitizer flavours natively; one plain flavour for the cross-built suite.
# Under an emulator a test runs several times slower.
set(KIV_TEST_TIMEOUT 120)
if(KIV_SUITE_ONLY)
  set(KIV_HOST_FLAVOURS plain)
  set(KIV_TEST_TIMEOUT 900)
else()
  # plain: the pair explorer (`make interleave`), whose checks must outlive a
  # fault that a sanitizer would end the program on.
  set(KIV_HOST_FLAVOURS asan tsan plain)
endif()

set(KIV_HAVE_TESTBED OFF)
if(KIV_TESTBED_SOURCES)
  set(KIV_HAVE_TESTBED ON)
  if(KIV_GTEST_SOURCE)
    # Built from source with the cross compiler: the host's libraries are x86-64.
    add_subdirectory(${KIV_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()

foreach(san ${KIV_HOST_FLAVOURS})
  # driver/ keeps its kernel rules here too: no exceptions, no RTTI.
  add_library(kivcore_host_${san} STATIC ${KIV_DRIVER_SOURCES})
  target_include_directories(kivcore_host_${san} PUBLIC ${KIV_DRIVER_INCLUDES})
  target_compile_features(kivcore_host_${san} PUBLIC cxx_std_20)
  set_target_properties(kivcore_host_${san} PROPERTIES CXX_EXTENSIONS ON)
  target_compile_options(kivcore_host_${san} PRIVATE
    -fno-exceptions -fno-rtti ${KIV_HOST_COMMON} ${KIV_SAN_${san}})
  target_link_options(kivcore_host_${san} INTERFACE ${KIV_SAN_${san}})
  if(KIV_COVERAGE)
    target_compile_options(kivcore_host_${san} PRIVATE -fprofile-instr-generate -fcoverage-mapping)
    target_link_options(kivcore_host_${san} INTERFACE -fprofile-instr-generate)
  endif()

  if(NOT KIV_HAVE_TESTBED)
    continue()
  endif()

  # The testbed may use the full language and GoogleTest; its harness holds main().
  add_library(testbed_${san} STATIC ${KIV_TESTBED_SOURCES})
  target_include_directories(testbed_${san} PUBLIC ${KIV_DRIVER_INCLUDES} ${KIV_TESTBED_DIR})
  target_compile_features(testbed_${san} PUBLIC cxx_std_20)
  set_target_properties(testbed_${san} PROPERTIES CXX_EXTENSIONS ON)
  target_compile_options(testbed_${san} PRIVATE ${KIV_HOST_COMMON} ${KIV_SAN_${san}})
  target_link_options(testbed_${san} INTERFACE ${KIV_SAN_${san}})
  # The core calls the stand-in OS services and the harness calls the core:
  # a cycle of static libraries, which CMake links by repeating them, often
  # enough for chains that go back and forth a few times.
  target_link_libraries(testbed_${san} PUBLIC
    kivcore_host_${san} GTest::gtest GTest::gmock Threads::Threads)
  target_link_libraries(kivcore_host_${san} INTERFACE testbed_${san})
  set_target_properties(kivcore_host_${san} testbed_${san} PROPERTIES
    LINK_INTERFACE_MULTIPLICITY 4)
endforeach()

if(NOT KIV_HAVE_TESTBED)
  if(KIV_UNIT_TESTS OR KIV_STRESS_TESTS)
    message(WARNING "tests/ has programs but testbed/ has no sources: tests skipped")
  endif()
  return()
endif()

# kiv_add_tests(SAN LABEL sources...)
function(kiv_add_tests san label)
  foreach(src ${ARGN})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE ${KIV_HOST_COMMON} ${KIV_SAN_${san}})
    # main() comes from the testbed's harness, not gtest_main.
    target_link_libraries(${name} PRIVATE
      testbed_${san} kivcore_host_${san} GTest::gtest GTest::gmock Threads::Threads)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 300
      PROPERTIES LABELS ${label} TIMEOUT ${KIV_TEST_TIMEOUT} ${KIV_TEST_ENV_${san}})
  endforeach()
endfunction()

if(KIV_SUITE_ONLY)
  kiv_add_tests(plain unit ${KIV_UNIT_TESTS})
  kiv_add_tests(plain stress ${KIV_STRESS_TESTS})
else()
  kiv_add_tests(asan unit ${KIV_UNIT_TESTS})
  kiv_add_tests(tsan stress ${KIV_STRESS_TESTS})
endif()

# `make interleave` (tools/interleave.sh): every pair of calls of the explorer in
# tests/interleave_pairs.cpp at every preemption point, in shards side by
# side. CTest runs a sample: the core pairs of every board on every run,
# then pairs drawn with a seed that rotates (printed; KIV_INTERLEAVE_SEED
# replays it) until the budget, board after board in turn.
if(NOT KIV_SUITE_ONLY)
  add_executable(interleave_pairs ${CMAKE_SOURCE_DIR}/tests/interleave_pairs.cpp)
  target_compile_options(interleave_pairs PRIVATE ${KIV_HOST_COMMON})
  target_link_libraries(interleave_pairs PRIVATE
    testbed_plain kivcore_host_plain GTest::gtest GTest::gmock Threads::Threads)
  add_test(NAME interleave_sample COMMAND interleave_pairs --gtest_brief=1)
  set_tests_properties(interleave_sample PROPERTIES LABELS interleave TIMEOUT 120
    ENVIRONMENT "KIV_INTERLEAVE_SAMPLE=1200;KIV_INTERLEAVE_BUDGET=45")
endif()

# `make sequences` (tools/sequences.sh): every short sequence of calls and
# board events of tests/sequence_explorer.cpp held to its model of a
# channel, and long random ones that RapidCheck shrinks. CTest runs a
# sample: every one-step sequence, a share of the longer ones drawn with a
# printed seed (KIV_SEQ_SEED replays it), and the random ones of the fixed
# seed list and one seed drawn from the clock, printed (KIV_SEQ_SEEDS
# replays it).
if(NOT KIV_SUITE_ONLY)
  find_package(rapidcheck CONFIG QUIET)
  if(rapidcheck_FOUND)
    add_executable(sequence_explorer ${CMAKE_SOURCE_DIR}/tests/sequence_explorer.cpp)
    target_compile_options(sequence_explorer PRIVATE ${KIV_HOST_COMMON})
    target_link_libraries(sequence_explorer PRIVATE
      testbed_plain kivcore_host_plain rapidcheck GTest::gtest GTest::gmock Threads::Threads)
    option(KIV_SEQUENCE_SAMPLE "CTest runs a sample of the sequence explorer" ON)
    if(KIV_SEQUENCE_SAMPLE)
      add_test(NAME sequence_sample COMMAND sequence_explorer --gtest_brief=1)
      set_tests_properties(sequence_sample PROPERTIES LABELS sequences TIMEOUT 120
        ENVIRONMENT "KIV_SEQ_SAMPLE=4000;KIV_SEQ_RANDOM=3")
    endif()
  else()
    message(WARNING "rapidcheck not found (make deps installs it): no sequence explorer")
  endif()
endif()
