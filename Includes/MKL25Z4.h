/*
 * MKL25Z4 device header: the register blocks this firmware touches, at their
 * real addresses, under the customary names (SIM->SCGC5, UART0->S1, ...).
 *
 * Written from the reference-manual facts; only what the firmware and its
 * clock set-up use is described. Reserved gaps keep every register at its
 * real offset, so the blocks can be checked against the memory map.
 *
 * The same header serves the host build: there a register is a proxy object
 * whose reads and writes go to the simulated board (sim/host/host_regs.h),
 * so driver text such as `UART0->S1 |= 0x08;` is identical on both.
 */
#ifndef KESTREL_MKL25Z4_H
#define KESTREL_MKL25Z4_H

#include <stdint.h>

#if defined(KESTREL_HOST)
#include "host_regs.h"
#define KREG8 ::kestrel::host::Reg<uint8_t>
#define KREG32 ::kestrel::host::Reg<uint32_t>
#define KESTREL_PERIPH(type, base) (reinterpret_cast<type *>(::kestrel::host::periph_ptr(base)))
#else
#define KREG8 volatile uint8_t
#define KREG32 volatile uint32_t
#define KESTREL_PERIPH(type, base) ((type *)(base))
#endif

#include "core_cm0plus.h"
#include "system_MKL25Z4.h"

/* ---- SIM: system integration module ---------------------------------- */
/* The register blocks keep their offsets in one column. */
/* clang-format off */
typedef struct {
    KREG32 SOPT1;          /* 0x0000 */
    KREG32 SOPT1CFG;       /* 0x0004 */
    uint32_t RESERVED0[1023];
    KREG32 SOPT2;          /* 0x1004 */
    uint32_t RESERVED1[1];
    KREG32 SOPT4;          /* 0x100C */
    KREG32 SOPT5;          /* 0x1010 */
    uint32_t RESERVED2[1];
    KREG32 SOPT7;          /* 0x1018 */
    uint32_t RESERVED3[2];
    KREG32 SDID;           /* 0x1024 */
    uint32_t RESERVED4[3];
    KREG32 SCGC4;          /* 0x1034 */
    KREG32 SCGC5;          /* 0x1038 */
    KREG32 SCGC6;          /* 0x103C */
    KREG32 SCGC7;          /* 0x1040 */
    KREG32 CLKDIV1;        /* 0x1044 */
    uint32_t RESERVED5[1];
    KREG32 FCFG1;          /* 0x104C */
    KREG32 FCFG2;          /* 0x1050 */
    uint32_t RESERVED6[1];
    KREG32 UIDMH;          /* 0x1058 */
    KREG32 UIDML;          /* 0x105C */
    KREG32 UIDL;           /* 0x1060 */
    uint32_t RESERVED7[39];
    KREG32 COPC;           /* 0x1100 */
    KREG32 SRVCOP;         /* 0x1104 */
} SIM_Type;
/* clang-format on */

#define SIM_BASE 0x40047000u
#define SIM KESTREL_PERIPH(SIM_Type, SIM_BASE)

#define SIM_SOPT2_UART0SRC_MASK 0x0C000000u
#define SIM_SOPT2_UART0SRC_SHIFT 26u
#define SIM_SOPT2_UART0SRC(x) (((uint32_t)(x) << SIM_SOPT2_UART0SRC_SHIFT) & SIM_SOPT2_UART0SRC_MASK)
#define SIM_SOPT2_PLLFLLSEL_MASK 0x00010000u
#define SIM_SCGC4_UART0_MASK 0x00000400u
#define SIM_SCGC5_PORTA_MASK 0x00000200u
#define SIM_SCGC5_PORTB_MASK 0x00000400u
#define SIM_SCGC5_PORTC_MASK 0x00000800u
#define SIM_SCGC5_PORTD_MASK 0x00001000u
#define SIM_SCGC5_PORTE_MASK 0x00002000u
#define SIM_CLKDIV1_OUTDIV1_SHIFT 28u
#define SIM_CLKDIV1_OUTDIV1(x) ((uint32_t)(x) << SIM_CLKDIV1_OUTDIV1_SHIFT)
#define SIM_CLKDIV1_OUTDIV4_SHIFT 16u
#define SIM_CLKDIV1_OUTDIV4(x) (((uint32_t)(x) << SIM_CLKDIV1_OUTDIV4_SHIFT) & 0x00070000u)

/* ---- MCG: multipurpose clock generator (8-bit registers) ------------- */
/* clang-format off */
typedef struct {
    KREG8 C1;              /* 0x00 */
    KREG8 C2;              /* 0x01 */
    KREG8 C3;              /* 0x02 */
    KREG8 C4;              /* 0x03 */
    KREG8 C5;              /* 0x04 */
    KREG8 C6;              /* 0x05 */
    KREG8 S;               /* 0x06 */
    uint8_t RESERVED0[1];
    KREG8 SC;              /* 0x08 */
    uint8_t RESERVED1[1];
    KREG8 ATCVH;           /* 0x0A */
    KREG8 ATCVL;           /* 0x0B */
    KREG8 C7;              /* 0x0C */
    KREG8 C8;              /* 0x0D */
    KREG8 C9;              /* 0x0E */
    KREG8 C10;             /* 0x0F */
} MCG_Type;
/* clang-format on */

#define MCG_BASE 0x40064000u
#define MCG KESTREL_PERIPH(MCG_Type, MCG_BASE)

/* Kept as written: clang-format 14 would glue `(x)&3u`. */
/* clang-format off */
#define MCG_C1_CLKS(x) ((uint8_t)(((x) & 3u) << 6))
#define MCG_C1_CLKS_MASK 0xC0u
#define MCG_C1_FRDIV(x) ((uint8_t)(((x) & 7u) << 3))
#define MCG_C1_IREFS_MASK 0x04u
#define MCG_C2_RANGE0(x) ((uint8_t)(((x) & 3u) << 4))
#define MCG_C2_HGO0_MASK 0x08u
#define MCG_C2_EREFS0_MASK 0x04u
#define MCG_C5_PLLCLKEN0_MASK 0x40u
#define MCG_C5_PRDIV0(x) ((uint8_t)((x) & 0x1Fu))
#define MCG_C6_PLLS_MASK 0x40u
#define MCG_C6_VDIV0(x) ((uint8_t)((x) & 0x1Fu))
/* clang-format on */
#define MCG_S_LOCK0_MASK 0x40u
#define MCG_S_PLLST_MASK 0x20u
#define MCG_S_IREFST_MASK 0x10u
#define MCG_S_CLKST_MASK 0x0Cu
#define MCG_S_CLKST_SHIFT 2u
#define MCG_S_OSCINIT0_MASK 0x02u

/* ---- OSC0: system oscillator ------------------------------------------ */
/* clang-format off */
typedef struct {
    KREG8 CR;              /* 0x00 */
} OSC_Type;
/* clang-format on */

#define OSC0_BASE 0x40065000u
#define OSC0 KESTREL_PERIPH(OSC_Type, OSC0_BASE)

#define OSC_CR_ERCLKEN_MASK 0x80u

/* ---- PORTx: pin control ---------------------------------------------- */
/* clang-format off */
typedef struct {
    KREG32 PCR[32];        /* 0x00 - 0x7C */
    KREG32 GPCLR;          /* 0x80 */
    KREG32 GPCHR;          /* 0x84 */
    uint32_t RESERVED0[6];
    KREG32 ISFR;           /* 0xA0 */
} PORT_Type;
/* clang-format on */

#define PORTA_BASE 0x40049000u
#define PORTB_BASE 0x4004A000u
#define PORTC_BASE 0x4004B000u
#define PORTD_BASE 0x4004C000u
#define PORTE_BASE 0x4004D000u
#define PORTA KESTREL_PERIPH(PORT_Type, PORTA_BASE)
#define PORTB KESTREL_PERIPH(PORT_Type, PORTB_BASE)
#define PORTC KESTREL_PERIPH(PORT_Type, PORTC_BASE)
#define PORTD KESTREL_PERIPH(PORT_Type, PORTD_BASE)
#define PORTE KESTREL_PERIPH(PORT_Type, PORTE_BASE)

#define PORT_PCR_MUX_MASK 0x700u
#define PORT_PCR_MUX_SHIFT 8u
#define PORT_PCR_MUX(x) (((uint32_t)(x) << PORT_PCR_MUX_SHIFT) & PORT_PCR_MUX_MASK)

/* ---- GPIO ------------------------------------------------------------ */
/* clang-format off */
typedef struct {
    KREG32 PDOR;           /* 0x00 */
    KREG32 PSOR;           /* 0x04 */
    KREG32 PCOR;           /* 0x08 */
    KREG32 PTOR;           /* 0x0C */
    KREG32 PDIR;           /* 0x10, read-only */
    KREG32 PDDR;           /* 0x14 */
} GPIO_Type;
/* clang-format on */

#define GPIOA_BASE 0x400FF000u
#define GPIOB_BASE 0x400FF040u
#define GPIOC_BASE 0x400FF080u
#define GPIOD_BASE 0x400FF0C0u
#define GPIOE_BASE 0x400FF100u
#define GPIOA KESTREL_PERIPH(GPIO_Type, GPIOA_BASE)
#define GPIOB KESTREL_PERIPH(GPIO_Type, GPIOB_BASE)
#define GPIOC KESTREL_PERIPH(GPIO_Type, GPIOC_BASE)
#define GPIOD KESTREL_PERIPH(GPIO_Type, GPIOD_BASE)
#define GPIOE KESTREL_PERIPH(GPIO_Type, GPIOE_BASE)

/* ---- UART0 (8-bit registers) ----------------------------------------- */
/* clang-format off */
typedef struct {
    KREG8 BDH;             /* 0x00 */
    KREG8 BDL;             /* 0x01 */
    KREG8 C1;              /* 0x02 */
    KREG8 C2;              /* 0x03 */
    KREG8 S1;              /* 0x04 */
    KREG8 S2;              /* 0x05 */
    KREG8 C3;              /* 0x06 */
    KREG8 D;               /* 0x07 */
    KREG8 MA1;             /* 0x08 */
    KREG8 MA2;             /* 0x09 */
    KREG8 C4;              /* 0x0A */
    KREG8 C5;              /* 0x0B */
} UART0_Type;
/* clang-format on */

#define UART0_BASE 0x4006A000u
#define UART0 KESTREL_PERIPH(UART0_Type, UART0_BASE)

#define UART0_S1_TDRE_MASK 0x80u
#define UART0_S1_TC_MASK 0x40u
#define UART0_S1_RDRF_MASK 0x20u
#define UART0_S1_OR_MASK 0x08u
#define UART0_C2_TE_MASK 0x08u
#define UART0_C2_RE_MASK 0x04u
#define UART0_C4_OSR_MASK 0x1Fu
#define UART0_C5_BOTHEDGE_MASK 0x02u

#endif /* KESTREL_MKL25Z4_H */
