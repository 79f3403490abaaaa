/*
 * The image's delay code under QEMU's TCG, for the bench page's side-by-side
 * figure: a loop that calls the image's own Wait100us ITERATIONS times (100
 * calls of Wait1us each, as the bit slots make them), then ends. delay.bin is
 * the image's bytes from Wait1us to the end of Wait100us, copied unchanged
 * (their calls are PC-relative), WAIT100US_OFFSET the offset of Wait100us in
 * it. As a Linux program (qemu-arm) Linux's EABI exit call ends it; with
 * CORTEX_M, a vector table makes it a Cortex-M0 image (qemu-system-arm -M
 * microbit) that ends by a semihosting exit.
 */
    .syntax unified
    .thumb
#ifdef CORTEX_M
    .section .vectors, "a"
    .word 0x20004000   /* initial SP: the top of the micro:bit's 16 KB */
    .word _start
#endif
    .text
    .global _start
    .thumb_func
_start:
    ldr r5, =ITERATIONS
1:  bl wait100us
    subs r5, #1
    bne 1b
#ifdef CORTEX_M
    movs r0, #0x18     /* SYS_EXIT */
    ldr r1, =0x20026   /* ADP_Stopped_ApplicationExit */
    bkpt 0xab
#else
    movs r0, #0
    movs r7, #1        /* exit */
    svc #0
#endif
    .ltorg
    .balign 4
wait1us:
    .incbin DELAY_BIN, 0, WAIT100US_OFFSET
wait100us:
    .incbin DELAY_BIN, WAIT100US_OFFSET
