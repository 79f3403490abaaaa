/* Known stack and heap use: 200 bytes of stack written at their deepest word,
 * the heap written up to __heap_start + 100, and _sbrk asked for 64, 32 and
 * (in vain) 2000 bytes. */
#include "vectors.inc"

    .thumb_func
    .global reset
reset:
    cop_off
    movs r0, #0
    sub sp, #200
    str r0, [sp]
    add sp, #200
    ldr r1, =__heap_start
    str r0, [r1, #96]
    movs r0, #64
    bl _sbrk
    movs r0, #32
    bl _sbrk
    ldr r0, =2000
    bl _sbrk
    .global done
done:
    b .

/* The firmware's _sbrk moves a break; here only the request is of interest. */
    .thumb_func
    .global _sbrk
_sbrk:
    bx lr
    .ltorg
