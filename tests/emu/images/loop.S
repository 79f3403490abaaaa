/* A core clock halved by the SIM divider, then a polling loop of 5 cycles per
 * pass that counts its passes in r5. */
#include "vectors.inc"

    .equ SIM_CLKDIV1, 0x40048044

    .thumb_func
    .global reset
reset:
    cop_off
    movs r4, #0x44
    ldr r0, =SIM_CLKDIV1
    ldr r1, =0x10010000         /* OUTDIV1 = 1: core = MCGOUTCLK / 2 */
    str r1, [r0]
    .global slow
slow:
    ldr r2, =GPIOD
    movs r5, #0
    b loop
    .global loop
loop:
    ldr r1, [r2, #0x10]         /* 2: PDIR */
    adds r5, #1                 /* 1 */
    b loop                      /* 2 */
    .ltorg
