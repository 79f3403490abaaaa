/*
 * Clock set-up of the board: PEE mode, 48 MHz core from the 8 MHz crystal.
 */
#ifndef KESTREL_SYSTEM_MKL25Z4_H
#define KESTREL_SYSTEM_MKL25Z4_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Core clock in Hz; valid once SystemInit has run. */
extern uint32_t SystemCoreClock;

/* Watchdog off, MCG to PEE (PLL 96 MHz, core 48 MHz, bus 24 MHz), OSCERCLK on. */
void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_SYSTEM_MKL25Z4_H */
