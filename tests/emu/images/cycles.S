/* Straight-line sequences between NAME_begin and NAME_end labels, run once
 * each from reset; the test compares the cycles between the two labels with
 * the Cortex-M0+ figures. */
#include "vectors.inc"

    .macro mark name
    .global \name
\name:
    .endm

    .thumb_func
    .global reset
reset:
    cop_off
    ldr r7, =buffer
    movs r1, #3
    movs r2, #0

mark nops_begin
    .rept 10
    nop
    .endr
mark nops_end

mark alu_begin
    movs r0, #1
    adds r0, r0, r1
    subs r0, #1
    ands r0, r1
    orrs r0, r1
    eors r0, r1
    lsls r0, r0, #2
    lsrs r0, r0, #1
    asrs r0, r1
    cmp r0, #3
    tst r0, r1
    mvns r0, r1
    rsbs r0, r1, #0
    adcs r0, r1
    sbcs r0, r1
    rors r0, r1
    bics r0, r1
    cmn r0, r1
    rev r0, r1
    sxtb r0, r1
    uxth r0, r1
    mov r8, r0
    add r0, r8
mark alu_end

mark muls_begin
    muls r0, r1, r0
    muls r0, r1, r0
    muls r0, r1, r0
    muls r0, r1, r0
mark muls_end

    sub sp, #8
mark loadstore_begin
    ldr r0, [r7]
    str r0, [r7, #4]
    ldrb r0, [r7, #1]
    strh r0, [r7, #2]
    ldr r0, [r7, r2]
    ldr r0, [sp, #4]
    ldr r0, =0x12345678
mark loadstore_end
    add sp, #8

mark pushpop_begin
    push {r4-r6, lr}
    pop {r4-r6}
    pop {r3}
mark pushpop_end

    mov r0, r7
mark ldmstm_begin
    stm r0!, {r1, r2}
    subs r0, #8
    ldm r0!, {r1, r2, r3}
mark ldmstm_end
    movs r1, #3
    movs r2, #0

mark b_begin
    b 1f
    nop
    nop
1:
mark b_end

mark beq_taken_begin
    cmp r0, r0
    beq 1f
    nop
    nop
1:
mark beq_taken_end

    movs r0, #0
mark beq_not_taken_begin
    cmp r0, r1
    beq 1f
    nop
    nop
1:
mark beq_not_taken_end

mark bl_bx_begin
    bl leaf_bx
mark bl_bx_end

mark blx_begin
    ldr r0, =leaf_bx
    blx r0
mark blx_end

mark pop_pc_begin
    bl leaf_pop
mark pop_pc_end

mark pop_pc_only_begin
    bl leaf_pop_pc
mark pop_pc_only_end

mark mov_pc_begin
    adr r0, 2f
    adds r0, #1
    mov pc, r0
    nop
    nop
    .align 2
2:
mark mov_pc_end

mark loop_begin
    movs r0, #5
1:  subs r0, #1
    bne 1b
mark loop_end

mark system_begin
    mrs r0, primask
    msr primask, r0
    cpsid i
    cpsie i
    dmb
    dsb
    isb
mark system_end

mark beq_next_taken_begin
    cmp r0, r0
    beq 1f
1:
mark beq_next_taken_end

    movs r0, #0
mark beq_next_not_taken_begin
    cmp r0, r1
    beq 1f
1:
mark beq_next_not_taken_end

    /* A routine of the caller's view: BL, PUSH, a loop, POP {pc}. */
mark call_begin
    bl delay
mark call_end

    b .

    .thumb_func
leaf_bx:
    bx lr
/* Also under a C++ name, for the symbol look-up by plain name. */
    .global _Z7Wait1usv
    .thumb_set _Z7Wait1usv, leaf_bx

    .thumb_func
leaf_pop:
    push {r4, lr}
    pop {r4, pc}

    .thumb_func
leaf_pop_pc:
    push {lr}
    pop {pc}

/* 3 (BL) + 3 (PUSH) + 1 + 10 x (1 + 2) - 1 + 4 (POP) = 40 cycles. */
    .thumb_func
    .global delay
delay:
    push {r4, lr}
    movs r4, #10
1:  subs r4, #1
    bne 1b
    pop {r4, pc}

    .ltorg

    .bss
buffer:
    .space 16
