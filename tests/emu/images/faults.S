/* One fault per build of this file (-DCASE=...); the faulting instruction is
 * at fault_at. */
#include "vectors.inc"

#define UNMAPPED 1
#define GATE 2
#define UDF 3
#define BKPT 4
#define HANDLER 5
#define STACK 6
#define WATCHDOG 7
#define SPIN 8
#define SLEEP 9
#define LOCKUP 10
#define FETCH 11
#define FLASH_WRITE 12
#define GATE_SLOT 13

    .thumb_func
    .global reset
reset:
#if CASE != WATCHDOG
    cop_off
#endif
    movs r4, #0x44
#if CASE == UNMAPPED
    ldr r0, =0x50000000
    .global fault_at
fault_at:
    ldr r1, [r0]
#elif CASE == GATE
    ldr r0, =PORTD_PCR0
    ldr r1, =0x100
fault_at:
    str r1, [r0]
#elif CASE == GATE_SLOT
    /* The same store after a delay: code of one path, carried out in one step. */
    ldr r0, =PORTD_PCR0
    ldr r1, =0x100
    bl delay
    bl delay
fault_at:
    str r1, [r0]
#elif CASE == UDF
fault_at:
    udf #1
#elif CASE == BKPT
fault_at:
    bkpt #0
#elif CASE == HANDLER
    nop
fault_at:
    b Default_Handler
#elif CASE == STACK
    bl recurse
#elif CASE == WATCHDOG
1:  nop
    b 1b
#elif CASE == SPIN
fault_at:
    b .
#elif CASE == SLEEP
fault_at:
    wfi
#elif CASE == LOCKUP
    movs r0, #0
    mov sp, r0
fault_at:
    udf #2
#elif CASE == FETCH
    ldr r0, =0x30000001
fault_at:
    bx r0
#elif CASE == FLASH_WRITE
    ldr r0, =0x100
fault_at:
    str r4, [r0]
#else
#error "unknown CASE"
#endif
    .global fault_after
fault_after:
    b .

#if CASE == GATE_SLOT
    .thumb_func
delay:
    .rept 43
    nop
    .endr
    bx lr
#endif

#if CASE == STACK
/* 8 bytes per level, for ever: 128 levels fill the 1 KB reservation. */
    .thumb_func
    .global recurse
recurse:
    push {r4, lr}
    bl recurse
    pop {r4, pc}
#endif
    .ltorg
