# The deliverable: driver/*.cpp compiled freestanding for the kernel and
# merged with `ld -r` into one relocatable object per processor.
#
# Compiled by custom commands rather than a CMake target so that the flags
# are exactly these (no build-type or toolchain additions) and so that the
# AArch64 cross compiler can sit beside the host compiler in one tree.

set(KIV_KERNEL_FLAGS_COMMON
  -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common -fno-pic -fno-pie
  -fno-delete-null-pointer-checks -fno-strict-overflow -funsigned-char
  -fno-jump-tables)
# x86-64 as current distribution kernels build themselves. Kernels with
# indirect-branch tracking fault on an indirect call whose target lacks an
# end-branch marker (the family tables are called that way) and on any jump
# into a case label: no jump tables. Indirect branches and returns go through
# the kernel's thunks (Spectre v2, Retbleed, SRSO), each ret and jmp is
# followed by int3 (SLS), and every function has the 16 bytes of padding in
# front that call-depth tracking patches.
set(KIV_KERNEL_FLAGS_x86_64_base ${KIV_KERNEL_FLAGS_COMMON}
  -mcmodel=kernel -mno-red-zone -mgeneral-regs-only -fcf-protection=branch
  -mharden-sls=all -fpatchable-function-entry=16,16 -falign-functions=16)
set(KIV_KERNEL_THUNK_FLAGS
  -mindirect-branch=thunk-extern -mindirect-branch-register -mindirect-branch-cs-prefix
  -mfunction-return=thunk-extern)
set(KIV_KERNEL_FLAGS_x86_64 ${KIV_KERNEL_FLAGS_x86_64_base} ${KIV_KERNEL_THUNK_FLAGS})
# For kernels that have no return thunk to link against (the older series).
set(KIV_KERNEL_FLAGS_x86_64_nothunks ${KIV_KERNEL_FLAGS_x86_64_base})
# Kernel BTI and return-address signing: landing pads and signed returns.
set(KIV_KERNEL_FLAGS_arm64 ${KIV_KERNEL_FLAGS_COMMON}
  -mgeneral-regs-only -mno-outline-atomics -mstrict-align -mbranch-protection=standard)
set(KIV_KERNEL_FLAGS_TAIL
  -fno-stack-protector -fno-strict-aliasing -O2 -Wframe-larger-than=1024 -Wall -Wextra -Werror
  -fstack-usage -DKIV_KERNEL)
foreach(flavour x86_64 x86_64_nothunks arm64)
  list(APPEND KIV_KERNEL_FLAGS_${flavour} ${KIV_KERNEL_FLAGS_TAIL})
endforeach()

set(KIV_OS_HEADER ${KIV_DRIVER_DIR}/include/kiv_lnx_kernel.h)
set(KIV_CHECK_KOBJ ${CMAKE_SOURCE_DIR}/tools/check-kobj.sh)
set(KIV_CHECK_KOBJ_SELFTEST ${CMAKE_SOURCE_DIR}/tools/check-kobj-selftest.sh)

find_program(KIV_BASH bash REQUIRED)

# kiv_kernel_object(FLAVOUR ARCH OUTPUT CXX LD TOOL_PREFIX)
function(kiv_kernel_object flavour arch output cxx ld prefix)
  set(flags ${KIV_KERNEL_FLAGS_${flavour}})
  set(objdir ${CMAKE_BINARY_DIR}/kobj/${flavour})
  set(thunks no)
  if(flavour STREQUAL "x86_64")
    set(thunks yes)
  endif()
  file(MAKE_DIRECTORY ${objdir})

  # The checker's own test needs no driver sources.
  add_test(NAME kobj.selftest.${flavour}
    COMMAND ${KIV_BASH} ${KIV_CHECK_KOBJ_SELFTEST} --arch ${arch} --thunks ${thunks} --cxx ${cxx} --ld ${ld}
            --tool-prefix "${prefix}" --checker ${KIV_CHECK_KOBJ} --header ${KIV_OS_HEADER}
            -- ${flags})
  set_tests_properties(kobj.selftest.${flavour} PROPERTIES LABELS kobj TIMEOUT 300)

  if(NOT KIV_DRIVER_SOURCES)
    message(STATUS "kivcore ${flavour}: no driver/*.cpp yet, no kernel object")
    return()
  endif()

  set(objs)
  set(sus)
  foreach(src ${KIV_DRIVER_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    set(obj ${objdir}/${name}.o)
    add_custom_command(
      OUTPUT ${obj}
      BYPRODUCTS ${objdir}/${name}.su
      COMMAND ${cxx} ${flags} -I${KIV_DRIVER_DIR} -I${KIV_DRIVER_DIR}/include -MD -MF ${objdir}/${name}.d -MT ${obj}
              -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${objdir}/${name}.d
      COMMENT "kernel ${flavour}: ${name}.cpp"
      VERBATIM)
    list(APPEND objs ${obj})
    list(APPEND sus ${objdir}/${name}.su)
  endforeach()

  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KIV_BASH} ${CMAKE_SOURCE_DIR}/tools/kobj-link.sh ${ld} ${prefix}objcopy ${prefix}readelf
            ${output} ${objs}
    DEPENDS ${objs} ${CMAKE_SOURCE_DIR}/tools/kobj-link.sh
    COMMENT "kernel ${flavour}: ld -r -> ${output}"
    VERBATIM)
  add_custom_target(kivcore_${flavour} ALL DEPENDS ${output})

  add_test(NAME kobj.${flavour}
    COMMAND ${KIV_BASH} ${KIV_CHECK_KOBJ} --arch ${arch} --thunks ${thunks} --object ${output}
            --header ${KIV_OS_HEADER} --tool-prefix "${prefix}" ${sus})
  set_tests_properties(kobj.${flavour} PROPERTIES LABELS kobj TIMEOUT 120)
endfunction()

# x86-64: the host compiler when the host is x86-64, else a cross g++.
if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  find_program(KIV_KCXX_x86_64 NAMES x86_64-linux-gnu-g++ g++ REQUIRED)
  find_program(KIV_KLD_x86_64 NAMES x86_64-linux-gnu-ld ld REQUIRED)
else()
  find_program(KIV_KCXX_x86_64 NAMES x86_64-linux-gnu-g++ REQUIRED)
  find_program(KIV_KLD_x86_64 NAMES x86_64-linux-gnu-ld REQUIRED)
endif()
find_program(KIV_KOBJDUMP_x86_64 x86_64-linux-gnu-objdump)
if(KIV_KOBJDUMP_x86_64)
  set(KIV_KPREFIX_x86_64 x86_64-linux-gnu-)
else()
  set(KIV_KPREFIX_x86_64 "")
endif()
kiv_kernel_object(x86_64 x86_64 ${CMAKE_BINARY_DIR}/kivcore.o
  ${KIV_KCXX_x86_64} ${KIV_KLD_x86_64} "${KIV_KPREFIX_x86_64}")
kiv_kernel_object(x86_64_nothunks x86_64 ${CMAKE_BINARY_DIR}/kivcore-nothunks.o
  ${KIV_KCXX_x86_64} ${KIV_KLD_x86_64} "${KIV_KPREFIX_x86_64}")

# AArch64: Debian's cross g++; optional for a plain build, required by `make check`.
find_program(KIV_KCXX_arm64 aarch64-linux-gnu-g++)
find_program(KIV_KLD_arm64 aarch64-linux-gnu-ld)
find_program(KIV_KOBJDUMP_arm64 aarch64-linux-gnu-objdump)
if(KIV_KCXX_arm64 AND KIV_KLD_arm64 AND KIV_KOBJDUMP_arm64)
  kiv_kernel_object(arm64 arm64 ${CMAKE_BINARY_DIR}/kivcore-arm64.o
    ${KIV_KCXX_arm64} ${KIV_KLD_arm64} aarch64-linux-gnu-)
elseif(KIV_REQUIRE_ARM64)
  message(FATAL_ERROR "aarch64-linux-gnu-g++/-ld/-objdump not found: install "
                      "g++-aarch64-linux-gnu and binutils-aarch64-linux-gnu")
else()
  message(STATUS "kivcore arm64: aarch64-linux-gnu-g++ not found, no arm64 object")
endif()

# The module built for real against Debian's kernel headers: modpost, objtool
# with the kernel's own arguments, and the C headers at W=1. Skipped (77)
# only when the package archive cannot be reached and nothing is cached.
set(KIV_KBUILD_CHECKS "6.1 amd64" "6.12 amd64")
if(TARGET kivcore_arm64)
  list(APPEND KIV_KBUILD_CHECKS "6.12 arm64")
endif()
foreach(check ${KIV_KBUILD_CHECKS})
  separate_arguments(parts UNIX_COMMAND "${check}")
  list(GET parts 0 series)
  list(GET parts 1 karch)
  add_test(NAME kbuild.${series}.${karch}
    COMMAND ${KIV_BASH} ${CMAKE_SOURCE_DIR}/tools/kbuild-check.sh --series ${series} --arch ${karch}
            --build ${CMAKE_BINARY_DIR} --src ${CMAKE_SOURCE_DIR})
  # One fetch at a time: they share the package cache.
  set_tests_properties(kbuild.${series}.${karch} PROPERTIES LABELS kbuild TIMEOUT 1200
    SKIP_RETURN_CODE 77 RESOURCE_LOCK kernel-headers)
endforeach()
