# Target build: the firmware image kestrel.elf for the MKL25Z4, its flashable
# kestrel.bin / kestrel.hex, the link map, a post-link check of the vector table
# and the flash configuration field, and a memory report on every build.

set(KESTREL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Project_Settings/Linker_Files/MKL25Z4.ld)
set(KESTREL_STARTUP_SOURCES
    ${CMAKE_SOURCE_DIR}/Project_Settings/Startup_Code/startup_MKL25Z4.cpp
    ${CMAKE_SOURCE_DIR}/Project_Settings/Startup_Code/syscalls.cpp)
set(KESTREL_CHECK_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/check_image.cmake)

set(KESTREL_IMAGE_DIR ${CMAKE_BINARY_DIR})
set(KESTREL_IMAGE_ELF ${KESTREL_IMAGE_DIR}/kestrel.elf)
set(KESTREL_IMAGE_BIN ${KESTREL_IMAGE_DIR}/kestrel.bin)
set(KESTREL_IMAGE_HEX ${KESTREL_IMAGE_DIR}/kestrel.hex)
set(KESTREL_IMAGE_MAP ${KESTREL_IMAGE_DIR}/kestrel.map)

add_executable(kestrel ${KESTREL_FIRMWARE_SOURCES} ${KESTREL_SYSTEM_SOURCE} ${KESTREL_STARTUP_SOURCES})
set_target_properties(kestrel PROPERTIES
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${KESTREL_IMAGE_DIR}
    LINK_DEPENDS ${KESTREL_LINKER_SCRIPT})
# Last on the command line, so that no build type's optimisation level wins.
target_compile_options(kestrel PRIVATE -Os)
target_include_directories(kestrel PRIVATE ${CMAKE_SOURCE_DIR}/Includes ${CMAKE_SOURCE_DIR}/Sources)
target_link_options(kestrel PRIVATE
    -T${KESTREL_LINKER_SCRIPT}
    -Wl,-Map=${KESTREL_IMAGE_MAP}
    -Wl,--cref)

set(_kestrel_check_args
    -DELF=${KESTREL_IMAGE_ELF} -DBIN=${KESTREL_IMAGE_BIN} -DHEX=${KESTREL_IMAGE_HEX}
    -DNM=${CMAKE_NM})

# The flash images are made from the ELF and checked at once; a failed check
# deletes the ELF and both images, so no locking image is left to be flashed
# and the next build links afresh. Gaps (0x0C0-0x3FF) are filled as erased flash.
add_custom_command(TARGET kestrel POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary --gap-fill 0xFF ${KESTREL_IMAGE_ELF} ${KESTREL_IMAGE_BIN}
    COMMAND ${CMAKE_OBJCOPY} -O ihex ${KESTREL_IMAGE_ELF} ${KESTREL_IMAGE_HEX}
    COMMAND ${CMAKE_COMMAND} ${_kestrel_check_args} -DMODE=check -P ${KESTREL_CHECK_SCRIPT}
    BYPRODUCTS ${KESTREL_IMAGE_BIN} ${KESTREL_IMAGE_HEX} ${KESTREL_IMAGE_MAP}
    VERBATIM)

# Always out of date: the memory report closes every build, even one with
# nothing to relink (and checks the images again on the way).
add_custom_target(kestrel-size ALL
    COMMAND ${CMAKE_COMMAND} ${_kestrel_check_args} -DMODE=report -P ${KESTREL_CHECK_SCRIPT}
    DEPENDS kestrel
    VERBATIM)
include(${CMAKE_SOURCE_DIR}/cmake/flash.cmake)
