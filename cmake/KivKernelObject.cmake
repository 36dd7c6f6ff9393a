# The deliverable: driver/*.cpp compiled freestanding for the kernel and
# merged with `ld -r` into one relocatable object per processor.
#
# Compiled by custom commands rather than a CMake target so that the flags
# are exactly these (no build-type or toolchain additions) and so that the
# AArch64 cross compiler can sit beside the host compiler in one tree.

set(KIV_KERNEL_FLAGS_COMMON
  -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-common -fno-pic -fno-pie)
# Kernels with indirect-branch tracking fault on an indirect call whose
# target lacks an end-branch marker; the family tables are called that way.
set(KIV_KERNEL_FLAGS_x86_64 ${KIV_KERNEL_FLAGS_COMMON}
  -mcmodel=kernel -mno-red-zone -mgeneral-regs-only -fcf-protection=branch)
set(KIV_KERNEL_FLAGS_arm64 ${KIV_KERNEL_FLAGS_COMMON}
  -mgeneral-regs-only -mno-outline-atomics -mstrict-align)
set(KIV_KERNEL_FLAGS_TAIL
  -fno-stack-protector -fno-strict-aliasing -O2 -Wframe-larger-than=1024 -Wall -Wextra -Werror
  -fstack-usage -DKIV_KERNEL)
list(APPEND KIV_KERNEL_FLAGS_x86_64 ${KIV_KERNEL_FLAGS_TAIL})
list(APPEND KIV_KERNEL_FLAGS_arm64 ${KIV_KERNEL_FLAGS_TAIL})

set(KIV_OS_HEADER ${KIV_DRIVER_DIR}/include/kiv_lnx_kernel.h)
set(KIV_CHECK_KOBJ ${CMAKE_SOURCE_DIR}/tools/check-kobj.sh)
set(KIV_CHECK_KOBJ_SELFTEST ${CMAKE_SOURCE_DIR}/tools/check-kobj-selftest.sh)

find_program(KIV_BASH bash REQUIRED)

# kiv_kernel_object(ARCH OUTPUT CXX LD TOOL_PREFIX)
function(kiv_kernel_object arch output cxx ld prefix)
  set(flags ${KIV_KERNEL_FLAGS_${arch}})
  set(objdir ${CMAKE_BINARY_DIR}/kobj/${arch})
  file(MAKE_DIRECTORY ${objdir})

  # The checker's own test needs no driver sources.
  add_test(NAME kobj.selftest.${arch}
    COMMAND ${KIV_BASH} ${KIV_CHECK_KOBJ_SELFTEST} --arch ${arch} --cxx ${cxx} --ld ${ld}
            --tool-prefix "${prefix}" --checker ${KIV_CHECK_KOBJ} --header ${KIV_OS_HEADER}
            -- ${flags})
  set_tests_properties(kobj.selftest.${arch} PROPERTIES LABELS kobj TIMEOUT 300)

  if(NOT KIV_DRIVER_SOURCES)
    message(STATUS "kivcore ${arch}: no driver/*.cpp yet, no kernel object")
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
      COMMENT "kernel ${arch}: ${name}.cpp"
      VERBATIM)
    list(APPEND objs ${obj})
    list(APPEND sus ${objdir}/${name}.su)
  endforeach()

  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ld} -r -o ${output} ${objs}
    DEPENDS ${objs}
    COMMENT "kernel ${arch}: ld -r -> ${output}"
    VERBATIM)
  add_custom_target(kivcore_${arch} ALL DEPENDS ${output})

  add_test(NAME kobj.${arch}
    COMMAND ${KIV_BASH} ${KIV_CHECK_KOBJ} --arch ${arch} --object ${output}
            --header ${KIV_OS_HEADER} --tool-prefix "${prefix}" ${sus})
  set_tests_properties(kobj.${arch} PROPERTIES LABELS kobj TIMEOUT 120)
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
kiv_kernel_object(x86_64 ${CMAKE_BINARY_DIR}/kivcore.o
  ${KIV_KCXX_x86_64} ${KIV_KLD_x86_64} "${KIV_KPREFIX_x86_64}")

# AArch64: Debian's cross g++; optional for a plain build, required by `make check`.
find_program(KIV_KCXX_arm64 aarch64-linux-gnu-g++)
find_program(KIV_KLD_arm64 aarch64-linux-gnu-ld)
find_program(KIV_KOBJDUMP_arm64 aarch64-linux-gnu-objdump)
if(KIV_KCXX_arm64 AND KIV_KLD_arm64 AND KIV_KOBJDUMP_arm64)
  kiv_kernel_object(arm64 ${CMAKE_BINARY_DIR}/kivcore-arm64.o
    ${KIV_KCXX_arm64} ${KIV_KLD_arm64} aarch64-linux-gnu-)
elseif(KIV_REQUIRE_ARM64)
  message(FATAL_ERROR "aarch64-linux-gnu-g++/-ld/-objdump not found: install "
                      "g++-aarch64-linux-gnu and binutils-aarch64-linux-gnu")
else()
  message(STATUS "kivcore arm64: aarch64-linux-gnu-g++ not found, no arm64 object")
endif()
