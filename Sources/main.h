/*
 * main: the console application. Single-key commands on UART0, the menu, the
 * sensor list display, measurement reports, the selection, and the settings
 * keys with their checks.
 *
 * Statuses of the operations that take the list: 0 done; the code of the bus
 * operation that failed (1 no presence, 2 no valid scratchpad, 3 no such row,
 * 5 null list); 4 no reading (Print_Tempr); 6 the part did not end its job
 * within its bound; 7 the part does not hold the setting; 8 the part ran no
 * conversion (its first status slot read done: it never heard the command).
 */
#ifndef KESTREL_MAIN_H
#define KESTREL_MAIN_H

#include <stdint.h>

#include "sensbus.h"

void Print_Menu(void);
void Print_Number(uint8_t number);
void Print_64(uint8_t *id);
void Print_Address(const AddressList *list);

/* Measures one sensor (itemNo 0: the selected one, n: row n-1) with one CONVERT T
 * and one READ SCRATCHPAD and prints its line; nothing is printed on failure.
 * 0 printed; 5 null list; 3 itemNo beyond the list; 2 conversion not started;
 * 8 no conversion ran; 6 the conversion did not end within
 * DS18B20_CONVERT_POLL_MAX read slots; 4 no reading. A reading is shown only
 * from a conversion seen busy and then seen done in DS18B20_DONE_SLOTS slots
 * in a row. */
uint8_t Print_Tempr(AddressList *list, uint8_t itemNo);
void Select_Sensor(AddressList *list);

/* Keys 8 and 9: writes TH TMP_CONFIG_100, TL TMP_CONFIG_0 and the configuration
 * byte CR to the selected sensor, then reads its scratchpad back; 0 only when
 * TH, TL and the resolution bits read back as written (7 when they do not). */
uint8_t Write_Settings(const AddressList *list, uint8_t CR);
/* Key 7: has the selected sensor copy its scratchpad into its EEPROM, waits the
 * copy's longest time (10 ms), recalls the EEPROM (6 when the recall does not
 * end within DS18B20_EEPROM_POLL_MAX slots) and checks that it holds the TH, TL
 * and resolution the scratchpad held (7 when it does not). On any failure after
 * the copy the part is given back the settings it held before. One attempt. */
uint8_t Copy_Settings(const AddressList *list);

#endif /* KESTREL_MAIN_H */
