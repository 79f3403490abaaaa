/*
 * Link map of kestrel on the MKL25Z4: 128 KB flash at 0, 16 KB SRAM from
 * 0x1FFFF000 to 0x20003000.
 *
 * Flash: vector table 0x000-0x0BF, nothing up to 0x3FF (left erased), the
 * flash configuration field at exactly 0x400-0x40F, code and constants from
 * 0x410, then the load images of .ramfunc and .data.
 * RAM, upwards: .ramfunc (code copied from flash, run without wait states),
 * .data, .bss, the heap reservation; the stack reservation ends at the top.
 *
 * Symbols for the start-up code, _sbrk and the emulator:
 *   __isr_vector                      vector table (address 0)
 *   __ramfunc_start, __ramfunc_end    .ramfunc in RAM; __ramfunc_load its flash copy
 *   _sdata, _edata                    .data in RAM;    _sidata its flash copy
 *   _sbss, _ebss                      .bss
 *   __heap_start, __heap_end          heap reservation (__heap_size bytes)
 *   __stack_limit, __StackTop         stack reservation (__stack_size bytes);
 *                                     __StackTop is the initial SP, 0x20003000
 *   __flash_image_end                 first flash byte after the image
 */

ENTRY(Reset_Handler)

__heap_size = 0x400;
__stack_size = 0x400;

MEMORY
{
    VECTORS (rx)   : ORIGIN = 0x00000000, LENGTH = 0x000000C0
    FLASH_CFG (r)  : ORIGIN = 0x00000400, LENGTH = 0x00000010
    FLASH (rx)     : ORIGIN = 0x00000410, LENGTH = 0x00020000 - 0x00000410
    RAM (rwx)      : ORIGIN = 0x1FFFF000, LENGTH = 0x00004000
}

__StackTop = ORIGIN(RAM) + LENGTH(RAM);
__stack_limit = __StackTop - __stack_size;

SECTIONS
{
    .isr_vector :
    {
        __isr_vector = .;
        KEEP(*(.isr_vector))
    } > VECTORS

    /* The security byte lives here: this section must always be linked in. */
    .flash_config :
    {
        KEEP(*(.flash_config))
    } > FLASH_CFG

    .text :
    {
        *(.text .text.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > FLASH

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    .preinit_array : ALIGN(4)
    {
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
    } > FLASH

    .init_array : ALIGN(4)
    {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    /* Kept for completeness; main never returns, so these never run. */
    .fini_array : ALIGN(4)
    {
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
    } > FLASH

    /* Timing-critical code (KESTREL_RAMFUNC), copied to SRAM with .data. */
    .ramfunc : ALIGN(4)
    {
        __ramfunc_start = .;
        *(.ramfunc .ramfunc.*)
        . = ALIGN(4);
        __ramfunc_end = .;
    } > RAM AT > FLASH
    __ramfunc_load = LOADADDR(.ramfunc);

    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);
    __flash_image_end = LOADADDR(.data) + SIZEOF(.data);

    /* The reservations below load nothing; their load address is their RAM address. */
    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM AT > RAM

    /* malloc hands out 8-byte aligned blocks from here (see syscalls.cpp). */
    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start = .;
        . += __heap_size;
        __heap_end = .;
    } > RAM AT > RAM

    .stack __stack_limit (NOLOAD) :
    {
        . += __stack_size;
    } > RAM

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(__isr_vector == 0, "the vector table must be at address 0")
ASSERT(SIZEOF(.isr_vector) == 0xC0, "the vector table must have 48 entries (0xC0 bytes)")
ASSERT(ADDR(.flash_config) == 0x400 && SIZEOF(.flash_config) == 0x10,
       "the flash configuration field must fill 0x400-0x40F exactly")
ASSERT(__StackTop == 0x20003000, "the initial stack pointer must be 0x20003000")
ASSERT(__heap_end <= __stack_limit,
       "RAM overflow: .ramfunc, .data, .bss and the heap reservation run into the stack reservation")
ASSERT(__flash_image_end <= 0x00020000, "flash overflow: the image does not fit in 128 KB")
