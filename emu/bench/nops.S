/* Benchmark image: a loop of 64 no-ops (the shape of the firmware's delays),
 * or with -DPOLL a loop that reads a GPIO register (the shape of its polling
 * loops), or with -DCALL a loop of calls of a function of 43 no-ops (the shape
 * of Wait100us). The watchdog is switched off first. */
    .syntax unified
    .cpu cortex-m0plus
    .thumb
    .section .vectors, "a"
    .word 0x20003000
    .word reset

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =0x40048100     /* SIM->COPC */
    movs r1, #0
    str r1, [r0]
    ldr r2, =0x400FF0C0     /* GPIOD */
#ifdef POLL
    b poll
#endif
#ifdef CALL
    b calls
#endif
nops:
    .rept 64
    nop
    .endr
    b nops
poll:
    ldr r1, [r2, #0x10]
    b poll
calls:                      /* the shape of Wait100us: calls of a 43-no-op function */
    .rept 10
    bl delay
    .endr
    b calls
    .thumb_func
delay:
    .rept 43
    nop
    .endr
    bx lr
    .ltorg
