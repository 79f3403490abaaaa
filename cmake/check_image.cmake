# Post-link check and memory report of the kestrel image (cmake -P script).
#
#   cmake -DELF=kestrel.elf -DBIN=kestrel.bin -DHEX=kestrel.hex -DNM=arm-none-eabi-nm
#         -DMODE=check|report -P check_image.cmake
#
# Fails, and deletes the ELF and both flash images, unless:
#   - the vector table is at address 0 and word 0 (initial SP) is 0x20003000,
#     word 1 (reset) a Thumb address inside the image;
#   - the flash configuration field 0x400-0x40F is 0xFF except FSEC at 0x40C,
#     which must be 0xFE: any other FSEC secures the chip and locks it for good;
#   - kestrel.bin ends where the link placed the last flash byte, within 128 KB.
# MODE=report then prints flash and RAM use against 128 KB and 16 KB.

cmake_minimum_required(VERSION 3.25)

set(FLASH_SIZE 131072)
set(RAM_START 0x1FFFF000)
set(RAM_SIZE 16384)

# The checks run in a child process, so that whatever stops them (a failed
# check or an error in this script) leaves no image behind.
if(NOT MODE MATCHES "^inner")
    execute_process(COMMAND ${CMAKE_COMMAND} -DELF=${ELF} -DBIN=${BIN} -DHEX=${HEX} -DNM=${NM}
                            -DMODE=inner-${MODE} -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        file(REMOVE ${ELF} ${BIN} ${HEX})
        message(FATAL_ERROR "kestrel image REJECTED: kestrel.elf, kestrel.bin and kestrel.hex have been deleted")
    endif()
    return()
endif()

function(image_fail why)
    message(FATAL_ERROR "kestrel image REJECTED: ${why}")
endfunction()

foreach(f ELF BIN HEX)
    if(NOT EXISTS "${${f}}")
        image_fail("${${f}} is missing")
    endif()
endforeach()

# Little-endian 32-bit word of the image at a byte offset, as a decimal number.
function(image_word offset out)
    file(READ ${BIN} h OFFSET ${offset} LIMIT 4 HEX)
    string(SUBSTRING "${h}" 0 2 b0)
    string(SUBSTRING "${h}" 2 2 b1)
    string(SUBSTRING "${h}" 4 2 b2)
    string(SUBSTRING "${h}" 6 2 b3)
    math(EXPR v "0x${b3}${b2}${b1}${b0}")
    set(${out} ${v} PARENT_SCOPE)
endfunction()

function(hex32 value out)
    math(EXPR h "${value}" OUTPUT_FORMAT HEXADECIMAL)
    set(${out} ${h} PARENT_SCOPE)
endfunction()

# --- the security byte and the rest of the flash configuration field ---------
file(SIZE ${BIN} bin_size)
if(bin_size LESS 1040)
    image_fail("kestrel.bin is ${bin_size} bytes: it does not reach the flash configuration field (0x400-0x40F)")
endif()
file(READ ${BIN} fsec OFFSET 1036 LIMIT 1 HEX)
if(NOT fsec STREQUAL "fe")
    image_fail("byte 0x40C (FSEC) is 0x${fsec}, not 0xFE: this image would secure the chip")
endif()
file(READ ${BIN} fcf OFFSET 1024 LIMIT 16 HEX)
if(NOT fcf STREQUAL "fffffffffffffffffffffffffeffffff")
    image_fail("flash configuration field 0x400-0x40F is ${fcf}, expected ff x12, fe, ff x3")
endif()

# The same 16 bytes in kestrel.hex, which programmers take as readily as the .bin.
file(STRINGS ${HEX} hex_records NO_HEX_CONVERSION REGEX "^:")
set(hex_base 0)
set(hex_fcf "")
foreach(i RANGE 15)
    set(fcf_${i} "--")
endforeach()
foreach(rec ${hex_records})
    string(SUBSTRING "${rec}" 7 2 type)
    if(type STREQUAL "04")
        string(SUBSTRING "${rec}" 9 4 hi)
        math(EXPR hex_base "0x${hi} << 16")
    elseif(type STREQUAL "02")
        string(SUBSTRING "${rec}" 9 4 seg)
        math(EXPR hex_base "0x${seg} << 4")
    elseif(type STREQUAL "00")
        string(SUBSTRING "${rec}" 1 2 len)
        string(SUBSTRING "${rec}" 3 4 off)
        math(EXPR len "0x${len}")
        math(EXPR first "${hex_base} + 0x${off}")
        math(EXPR last "${first} + ${len} - 1")
        if(len GREATER 0 AND last GREATER_EQUAL 1024 AND first LESS 1040)
            math(EXPR top "${len} - 1")
            foreach(k RANGE ${top})
                math(EXPR a "${first} + ${k} - 1024")
                if(a GREATER_EQUAL 0 AND a LESS 16)
                    math(EXPR pos "9 + 2 * ${k}")
                    string(SUBSTRING "${rec}" ${pos} 2 byte)
                    string(TOLOWER "${byte}" fcf_${a})
                endif()
            endforeach()
        endif()
    endif()
endforeach()
foreach(i RANGE 15)
    string(APPEND hex_fcf "${fcf_${i}}")
endforeach()
if(NOT hex_fcf STREQUAL fcf)
    image_fail("kestrel.hex holds ${hex_fcf} at 0x400-0x40F, expected ${fcf} as in kestrel.bin")
endif()

# --- symbols of the link ------------------------------------------------------
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
    image_fail("${NM} could not read ${ELF}")
endif()
set(wanted __isr_vector __StackTop __stack_limit __stack_size __heap_start __heap_end __heap_size
    __ramfunc_start __ramfunc_end __ramfunc_load _sdata _edata _sidata _sbss _ebss __flash_image_end Reset_Handler)
foreach(sym ${wanted})
    if(NOT nm_out MATCHES "(^|\n)([0-9a-fA-F]+) [^ ] ${sym}\n")
        image_fail("symbol ${sym} is missing from ${ELF}")
    endif()
    math(EXPR S_${sym} "0x${CMAKE_MATCH_2}")
endforeach()

# --- vector table -------------------------------------------------------------
if(NOT S___isr_vector EQUAL 0)
    hex32(${S___isr_vector} a)
    image_fail("the vector table is at ${a}, not at address 0")
endif()
image_word(0 sp)
image_word(4 reset)
hex32(${sp} sp_hex)
hex32(${reset} reset_hex)
if(NOT sp EQUAL 0x20003000 OR NOT sp EQUAL S___StackTop)
    image_fail("word 0 of the image (initial SP) is ${sp_hex}, expected 0x20003000")
endif()
math(EXPR reset_thumb "${reset} & 1")
math(EXPR reset_addr "${reset} & ~1")
if(NOT reset_thumb EQUAL 1 OR reset_addr LESS 1040 OR NOT reset_addr LESS bin_size)
    image_fail("word 1 of the image (reset vector) is ${reset_hex}: not a Thumb address of code in the image")
endif()
math(EXPR reset_sym "${S_Reset_Handler} & ~1")
if(NOT reset_addr EQUAL reset_sym)
    image_fail("the reset vector ${reset_hex} does not point to Reset_Handler")
endif()

# --- the image itself ---------------------------------------------------------
if(NOT bin_size EQUAL S___flash_image_end)
    hex32(${S___flash_image_end} e)
    image_fail("kestrel.bin is ${bin_size} bytes but the link ends flash at ${e}: the binary does not start at 0 or holds a section outside flash")
endif()
if(bin_size GREATER FLASH_SIZE)
    image_fail("kestrel.bin is ${bin_size} bytes, more than the ${FLASH_SIZE} bytes of flash")
endif()

if(NOT MODE STREQUAL "inner-report")
    return()
endif()

# --- memory report ------------------------------------------------------------
function(percent used total out)
    math(EXPR tenths "(${used} * 1000 + ${total} / 2) / ${total}")
    math(EXPR whole "${tenths} / 10")
    math(EXPR frac "${tenths} % 10")
    set(${out} "${whole}.${frac} %" PARENT_SCOPE)
endfunction()

math(EXPR ramfunc "${S___ramfunc_end} - ${S___ramfunc_start}")
math(EXPR data "${S__edata} - ${S__sdata}")
math(EXPR bss "${S__ebss} - ${S__sbss}")
math(EXPR static_ram "${S__ebss} - ${RAM_START}")
math(EXPR heap "${S___heap_end} - ${S___heap_start}")
math(EXPR stack "${S___StackTop} - ${S___stack_limit}")
math(EXPR ram_used "${S___heap_end} - ${RAM_START} + ${stack}")
math(EXPR ram_free "${S___stack_limit} - ${S___heap_end}")
math(EXPR code "${S___ramfunc_load} - 1040")
percent(${bin_size} ${FLASH_SIZE} flash_pct)
percent(${ram_used} ${RAM_SIZE} ram_pct)
hex32(${S___heap_start} heap_a)
hex32(${S___heap_end} heap_b)
hex32(${S___stack_limit} stack_a)
hex32(${S___StackTop} stack_b)

message("kestrel.elf: vector table at 0, initial SP ${sp_hex}, reset ${reset_hex}, FSEC 0xFE (unsecured)\n"
        "  flash ${bin_size} B of ${FLASH_SIZE} B (${flash_pct}): code and constants ${code} B from 0x410, "
        "load images of .ramfunc ${ramfunc} B and .data ${data} B\n"
        "  RAM   ${ram_used} B of ${RAM_SIZE} B (${ram_pct}): .ramfunc ${ramfunc} B, .data ${data} B, "
        ".bss ${bss} B (static ${static_ram} B), heap ${heap} B, stack ${stack} B\n"
        "  heap  reservation ${heap} B at ${heap_a}-${heap_b}\n"
        "  stack reservation ${stack} B at ${stack_a}-${stack_b}; ${ram_free} B of RAM unused between them")
