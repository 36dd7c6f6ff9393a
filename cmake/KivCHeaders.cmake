# Headers the C OS layer and user programs include must compile as C, alone,
# for 64-bit and 32-bit callers. A header is C-visible when its first line
# opens a C comment; C++-only headers start with `//`.

find_program(KIV_CC gcc)
if(NOT KIV_CC)
  message(WARNING "gcc not found: C header checks skipped")
  return()
endif()

foreach(hdr ${KIV_DRIVER_HEADERS})
  # The first line decides, so an edit of it must reconfigure.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hdr})
  file(STRINGS ${hdr} first LIMIT_COUNT 1)
  if(NOT first MATCHES "^/\\*")
    continue()
  endif()
  get_filename_component(name ${hdr} NAME)
  set(cflags -std=gnu11 -fsyntax-only -Wall -Wextra -Werror -I${KIV_DRIVER_DIR}/include -x c)
  add_test(NAME cheader.${name}.64 COMMAND ${KIV_CC} ${cflags} ${hdr})
  add_test(NAME cheader.${name}.32 COMMAND ${KIV_CC} -m32 -ffreestanding ${cflags} ${hdr})
  set_tests_properties(cheader.${name}.64 cheader.${name}.32 PROPERTIES LABELS cheaders)
endforeach()
