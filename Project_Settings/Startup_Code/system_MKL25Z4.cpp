/*
 * Clock set-up of the board: watchdog off, then FEI -> FBE -> PBE -> PEE with the
 * 8 MHz crystal: PLL 96 MHz, core/system 48 MHz, bus/flash 24 MHz, OSCERCLK 8 MHz.
 *
 * Also built for the host, where the register blocks are proxies to the
 * simulated board; so only the device header's register names appear here.
 */
#include "system_MKL25Z4.h"

#include "MKL25Z4.h"

/*
 * The core clock once SystemInit has run. It is a constant initialiser, not
 * an assignment in SystemInit: the reset handler calls SystemInit before it
 * copies .data from flash, so anything SystemInit stored here would be
 * overwritten by the copy. The firmware only ever runs at this one clock.
 */
uint32_t SystemCoreClock = 48000000u;

void SystemInit(void) {
    /* The COP watchdog runs after reset (about 1 s); the register is write-once. */
    SIM->COPC = 0u;

    /* Core = MCGOUTCLK / 2, bus and flash = core / 2: safe limits before 96 MHz arrives. */
    SIM->CLKDIV1 = SIM_CLKDIV1_OUTDIV1(1u) | SIM_CLKDIV1_OUTDIV4(1u);

    /* FBE: external reference from the 8 MHz crystal (high range), FLL reference / 256. */
    MCG->C2 = static_cast<uint8_t>(MCG_C2_RANGE0(1u) | MCG_C2_EREFS0_MASK);
    MCG->C1 = static_cast<uint8_t>(MCG_C1_CLKS(2u) | MCG_C1_FRDIV(3u));
    while ((MCG->S & MCG_S_OSCINIT0_MASK) == 0u) {
    }
    while ((MCG->S & MCG_S_IREFST_MASK) != 0u) {
    }
    while ((MCG->S & MCG_S_CLKST_MASK) != (2u << MCG_S_CLKST_SHIFT)) {
    }

    /* PBE: PLL reference 8 MHz / 2 = 4 MHz, times 24 = 96 MHz. */
    MCG->C5 = MCG_C5_PRDIV0(1u);
    MCG->C6 = static_cast<uint8_t>(MCG_C6_PLLS_MASK | MCG_C6_VDIV0(0u));
    while ((MCG->S & MCG_S_PLLST_MASK) == 0u) {
    }
    while ((MCG->S & MCG_S_LOCK0_MASK) == 0u) {
    }

    /* PEE: MCGOUTCLK from the PLL. */
    MCG->C1 &= static_cast<uint8_t>(~MCG_C1_CLKS_MASK);
    while ((MCG->S & MCG_S_CLKST_MASK) != (3u << MCG_S_CLKST_SHIFT)) {
    }

    /* OSCERCLK (8 MHz) for UART0; UART0SRC in SOPT2 stays 0 until the driver picks it. */
    OSC0->CR |= OSC_CR_ERCLKEN_MASK;
}
