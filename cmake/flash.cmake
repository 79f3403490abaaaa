# `flash` and `monitor`: the image onto a connected FRDM-KL25Z, and its console.
# Never built by default and never run by the tests: they need the board.
#
#   cmake --build --preset target --target flash     # OpenOCD, else pyOCD (Debian's pyocd-flashtool)
#   cmake --build --preset target --target monitor   # picocom at 9600 on KESTREL_SERIAL
#
# KESTREL_FLASH_TOOL picks the flasher (auto, openocd, pyocd); KESTREL_SERIAL is
# the board's serial port (the OpenSDA one, usually /dev/ttyACM0).
set(KESTREL_FLASH_TOOL "auto" CACHE STRING "Flasher of the flash target: auto, openocd or pyocd")
set_property(CACHE KESTREL_FLASH_TOOL PROPERTY STRINGS auto openocd pyocd)
set(KESTREL_SERIAL "/dev/ttyACM0" CACHE STRING "The board's serial port for the monitor target")

find_program(KESTREL_OPENOCD openocd)
find_program(KESTREL_PYOCD_FLASHTOOL pyocd-flashtool)
find_program(KESTREL_PICOCOM picocom)

set(_flash_tool ${KESTREL_FLASH_TOOL})
if(_flash_tool STREQUAL "auto")
  if(KESTREL_OPENOCD)
    set(_flash_tool openocd)
  elseif(KESTREL_PYOCD_FLASHTOOL)
    set(_flash_tool pyocd)
  endif()
endif()
if(_flash_tool STREQUAL "openocd" AND KESTREL_OPENOCD)
  add_custom_target(flash
    COMMAND ${KESTREL_OPENOCD} -f board/frdm-kl25z.cfg -c "program ${KESTREL_IMAGE_ELF} verify reset exit"
    DEPENDS kestrel-size
    COMMENT "Flashing ${KESTREL_IMAGE_ELF} with OpenOCD"
    USES_TERMINAL VERBATIM)
elseif(_flash_tool STREQUAL "pyocd" AND KESTREL_PYOCD_FLASHTOOL)
  add_custom_target(flash
    COMMAND ${KESTREL_PYOCD_FLASHTOOL} -t kl25z ${KESTREL_IMAGE_HEX}
    DEPENDS kestrel-size
    COMMENT "Flashing ${KESTREL_IMAGE_HEX} with pyOCD"
    USES_TERMINAL VERBATIM)
else()
  add_custom_target(flash
    COMMAND ${CMAKE_COMMAND} -E echo "flash: no flasher: install openocd or python3-pyocd (pyocd-flashtool), or copy ${KESTREL_IMAGE_BIN} onto the board's USB drive"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
if(KESTREL_PICOCOM)
  add_custom_target(monitor
    COMMAND ${KESTREL_PICOCOM} -b 9600 ${KESTREL_SERIAL}
    COMMENT "The board's console on ${KESTREL_SERIAL} (picocom: Ctrl-A Ctrl-X leaves)"
    USES_TERMINAL VERBATIM)
else()
  add_custom_target(monitor
    COMMAND ${CMAKE_COMMAND} -E echo "monitor: no picocom: install it (Debian picocom)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
