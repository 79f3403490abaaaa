/* Link map of the emulator's test images: the chip's flash and SRAM, and the
 * symbols the emulator reads from the firmware's own link (stack and heap
 * reservations). */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 128K
    RAM (rwx)  : ORIGIN = 0x1FFFF000, LENGTH = 16K
}

__StackTop = ORIGIN(RAM) + LENGTH(RAM);
__stack_limit = __StackTop - 0x400;

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ramfunc : ALIGN(4)
    {
        __ramfunc_start = .;
        *(.ramfunc .ramfunc.*)
        . = ALIGN(4);
        __ramfunc_end = .;
    } > RAM AT > FLASH
    __ramfunc_load = LOADADDR(.ramfunc);

    .bss (NOLOAD) : ALIGN(4)
    {
        *(.bss .bss.*)
        . = ALIGN(4);
    } > RAM

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start = .;
        . += 0x400;
        __heap_end = .;
    } > RAM
}
