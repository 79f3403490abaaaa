/* Pin edges on PTD0 (the 1-Wire line) at known cycles: the test reads the
 * line's edge times. Everything from reset is straight-line code whose cycles
 * are counted in the test. */
#include "vectors.inc"

    .thumb_func
    .global reset
reset:
    ldr r0, =SIM_SCGC5          /* 2 */
    ldr r1, =0x1000             /* 2  PORTD clock on */
    str r1, [r0]                /* 2 */
    ldr r0, =PORTD_PCR0         /* 2 */
    ldr r1, =0x100              /* 2  MUX = GPIO */
    str r1, [r0]                /* 2 */
    ldr r2, =GPIOD              /* 2 */
    movs r3, #1                 /* 1 */
    movs r4, #0                 /* 1: 16 cycles so far */
    /* One block: four edges. */
    str r3, [r2, #GPIO_PDDR]    /* low: ends at cycle 18 */
    .rept 7
    nop
    .endr
    str r4, [r2, #GPIO_PDDR]    /* released: 18 + 7 + 2 = 27 */
    .rept 48
    nop
    .endr
    str r3, [r2, #GPIO_PDDR]    /* low: 27 + 48 + 2 = 77 */
    str r4, [r2, #GPIO_PDDR]    /* released: 79 */
    b 1f                        /* 2: 81 */
1:
    /* After a taken branch, in a new block, through a register offset. */
    movs r5, #GPIO_PDDR         /* 1: 82 */
    str r3, [r2, r5]            /* low: 84 */
    nop                         /* 85 */
    strb r4, [r2, #GPIO_PDDR]   /* released: 87 (a byte lane of PDDR) */

    /* The same store instruction through a base that changes in the block:
     * a RAM store before it through the same register could match as well. */
    ldr r6, =pointers           /* 2: 89 */
    ldr r0, =scratch - GPIO_PDDR /* 2: 91 */
    str r0, [r6]                /* 2: 93 */
    str r2, [r6, #4]            /* 2: 95 */
    movs r7, #3                 /* 1: 96 */
2:
    ldr r1, [r6]                /* 2 */
    str r3, [r1, #GPIO_PDDR]    /* 2: RAM */
    ldr r1, [r6, #4]            /* 2 */
    str r3, [r1, #GPIO_PDDR]    /* 2: low (GPIOD) */
    nop                         /* 1 */
    str r4, [r1, #GPIO_PDDR]    /* 2: released */
    subs r7, #1                 /* 1 */
    bne 2b                      /* 2 taken, 1 not */
    /* Each pass: low at +8, released at +11, 14 cycles per pass (13 the last). */
    .global edge_end
edge_end:
    b edge_end

    .ltorg

    .bss
pointers:
    .space 8
scratch:
    .space 4
