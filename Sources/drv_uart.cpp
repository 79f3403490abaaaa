/*
 * drv_uart: polled UART0 driver. See drv_uart.h.
 */
#include "drv_uart.h"

#include "MKL25Z4.h"

#define UART_GET_BR(value) ((uint32_t)(value)&0x1FFFu)
#define UART_GET_OSR(value) (((uint32_t)(value) >> 13) & 0x1Fu)
#define UART_GET_BR_UART1(value) (((uint32_t)(value)&0x7FFC0000u) >> 18)

static const uint8_t UART_CR = 0x0Du;
static const uint8_t UART_LF = 0x0Au;
static const uint32_t UART_UART0SRC_OSCERCLK = 2u;

static void f_UART0_SetBaudrate(UART0_baudrate baudrate) {
    uint32_t osr_val;
    uint32_t sbr_val;
    uint32_t reg_temp;

    osr_val = UART_GET_OSR(baudrate);
    sbr_val = UART_GET_BR(baudrate);

    /* Ratios 4 to 8 need sampling on both edges of the baud clock. */
    if (osr_val > 3u && osr_val <= 8u) {
        UART0->C5 |= UART0_C5_BOTHEDGE_MASK;
    } else {
        UART0->C5 &= (uint8_t)~UART0_C5_BOTHEDGE_MASK;
    }

    /* The register holds ratio - 1; a zero ratio wraps to 31. */
    reg_temp = UART0->C4;
    reg_temp &= ~(uint32_t)UART0_C4_OSR_MASK;
    reg_temp |= (uint8_t)((uint8_t)osr_val - 1u) & UART0_C4_OSR_MASK;
    UART0->C4 = (uint8_t)reg_temp;

    /* BDH before BDL: the divisor takes effect when its low byte is written. */
    reg_temp = UART0->BDH;
    reg_temp &= ~(uint32_t)0x1Fu;
    reg_temp |= (sbr_val & 0x1F00u) >> 8;
    UART0->BDH = (uint8_t)reg_temp;
    UART0->BDL = (uint8_t)(sbr_val & 0xFFu);
}

void UART0_Initialize(UART0_baudrate baudrate) {
    SIM->SCGC5 |= SIM_SCGC5_PORTA_MASK;
    PORTA->PCR[1] = PORT_PCR_MUX(2);
    PORTA->PCR[2] = PORT_PCR_MUX(2);
    SIM->SOPT2 |= SIM_SOPT2_UART0SRC(UART_UART0SRC_OSCERCLK);
    SIM->SCGC4 |= SIM_SCGC4_UART0_MASK;

    UART0->C2 = 0;
    UART0->C1 = 0;
    UART0->C3 = 0;
    UART0->BDH = 0;
    f_UART0_SetBaudrate(baudrate);

    /* Writing the flags back clears a pending overrun (and any other w1c flag). */
    UART0->S1 |= UART0_S1_OR_MASK;
    UART0->C2 |= (uint8_t)(UART0_C2_TE_MASK | UART0_C2_RE_MASK);
}

void UART0_Write(uint8_t data) {
    while ((UART0->S1 & UART0_S1_TDRE_MASK) == 0u) {
    }
    UART0->D = data;
}

uint8_t UART0_Read(void) {
    for (;;) {
        if ((UART0->S1 & UART0_S1_RDRF_MASK) != 0u) {
            break;
        }
        /* After an overrun the data register is returned as it stands. */
        if ((UART0->S1 & UART0_S1_OR_MASK) != 0u) {
            UART0->S1 |= UART0_S1_OR_MASK;
            break;
        }
    }
    return UART0->D;
}

uint8_t UART0_Data_Available(void) {
    if ((UART0->S1 & UART0_S1_OR_MASK) != 0u) {
        UART0->S1 |= UART0_S1_OR_MASK;
    }
    return ((UART0->S1 & UART0_S1_RDRF_MASK) != 0u) ? 1u : 0u;
}

char UART0_getch(void) {
    return (char)UART0_Read();
}

void UART0_puts(const char *str) {
    while (*str != '\0') {
        if ((uint8_t)*str == UART_LF) {
            UART0_Write(UART_CR);
            UART0_Write(UART_LF);
        } else {
            UART0_Write((uint8_t)*str);
        }
        str++;
    }
}
