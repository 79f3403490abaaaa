/*
 * drv_uart: polled UART0 driver for the console (PTA1 receive, PTA2 transmit),
 * clocked from the 8 MHz OSCERCLK. No interrupts, no buffers: all state is
 * the state of the UART0 hardware.
 */
#ifndef KESTREL_DRV_UART_H
#define KESTREL_DRV_UART_H

#include <stdint.h>

/* Packs one baud-rate setting: SBR divisor (bits 0-12), oversampling ratio
 * held as the ratio itself (bits 13-17), and a UART1 divisor (bits 18-30)
 * that this driver carries but never reads. */
#define UART_MAKE_BDVAL(osr, br, uart1_br) \
    (((uint32_t)(br)&0x1FFFu) | (((uint32_t)(osr)&0x1Fu) << 13) | (((uint32_t)(uart1_br)&0x1FFFu) << 18))

/* Divisors are for OSCERCLK = 8 MHz: rate = 8 MHz / (osr * br). */
typedef enum _uart0_baudrates : uint32_t {
    BD_INVALID = UART_MAKE_BDVAL(0, 0, 0),
    BD2400 = UART_MAKE_BDVAL(14, 238, 625),
    BD4800 = UART_MAKE_BDVAL(14, 119, 314),
    BD9600 = UART_MAKE_BDVAL(13, 64, 156),
    BD19200 = UART_MAKE_BDVAL(13, 32, 78),
    BD38400 = UART_MAKE_BDVAL(13, 16, 39),
    BD57600 = UART_MAKE_BDVAL(14, 10, 26),
    BD115200 = UART_MAKE_BDVAL(14, 5, 13),
} UART0_baudrate;

void UART0_Initialize(UART0_baudrate baudrate);
void UART0_Write(uint8_t data);
uint8_t UART0_Read(void);
uint8_t UART0_Data_Available(void);
char UART0_getch(void);
void UART0_puts(const char *str);

#endif /* KESTREL_DRV_UART_H */
