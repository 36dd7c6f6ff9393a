# The unit, scenario and stress tests cross-built for AArch64 and run under
# qemu-aarch64: weak memory ordering is where the two processors differ.
# Sanitizers are off there; the suite is a build of this same project with
# KIV_SUITE_ONLY, so every test file takes part without being listed.

find_program(KIV_QEMU_AARCH64 qemu-aarch64)
find_program(KIV_CROSS_CC aarch64-linux-gnu-gcc)
set(KIV_GTEST_SOURCE_DIR /usr/src/googletest)
if(NOT KIV_QEMU_AARCH64 OR NOT KIV_CROSS_CC OR NOT KIV_KCXX_arm64
   OR NOT EXISTS ${KIV_GTEST_SOURCE_DIR}/CMakeLists.txt)
  if(KIV_REQUIRE_ARM64)
    message(FATAL_ERROR "AArch64 suite needs qemu-user, g++-aarch64-linux-gnu and googletest sources")
  endif()
  message(STATUS "arm64 suite: qemu-aarch64, the cross compiler or googletest sources missing; skipped")
  return()
endif()

include(ProcessorCount)
ProcessorCount(KIV_NPROC)
# Bounded: a bare --parallel lets make start a compiler per file at once.
set(KIV_JOBS ${KIV_NPROC} CACHE STRING "parallel jobs for the nested builds and test runs")

include(ExternalProject)
set(KIV_ARM64_DIR ${CMAKE_BINARY_DIR}/arm64)
ExternalProject_Add(arm64_suite
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${KIV_ARM64_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DKIV_SUITE_ONLY=ON
    -DKIV_GTEST_SOURCE=${KIV_GTEST_SOURCE_DIR}
    -DCMAKE_BUILD_TYPE=
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${KIV_ARM64_DIR} --parallel ${KIV_JOBS}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

add_test(NAME arm64.suite
  COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${KIV_ARM64_DIR} --output-on-failure
          --no-tests=error -j${KIV_JOBS})
set_tests_properties(arm64.suite PROPERTIES LABELS arm64 TIMEOUT 2400)
