/*
 * The few Cortex-M0+ core intrinsics the firmware uses.
 *
 * On the host build the no-op is the unit of time of the simulated core
 * (see sim/host/host_regs.h), and masking interrupts is recorded by the
 * board; on the target they are the single instructions they name.
 */
#ifndef KESTREL_CORE_CM0PLUS_H
#define KESTREL_CORE_CM0PLUS_H

#include <stdint.h>

#if defined(KESTREL_HOST)

#define __NOP() ::kestrel::host::nop()
#define __enable_irq() ::kestrel::host::set_primask(false)
#define __disable_irq() ::kestrel::host::set_primask(true)
/* Code that must run with exact timing lives in SRAM on the target. */
#define KESTREL_RAMFUNC

#else

#define __NOP() __asm volatile("nop")
#define __enable_irq() __asm volatile("cpsie i" ::: "memory")
#define __disable_irq() __asm volatile("cpsid i" ::: "memory")
/* SRAM has no wait states: timing-critical code is copied there at start-up. */
#define KESTREL_RAMFUNC __attribute__((section(".ramfunc"), noinline))

#endif

#endif /* KESTREL_CORE_CM0PLUS_H */
