/*
 * main: the console application. Single-key commands on UART0, the menu,
 * the sensor list display, measurement reports and the selection.
 */
#include <stdio.h>

#include "drv_uart.h"
#include "sensbus.h"

/* Repeated mode: measure on every pass of the loop. */
static bool stream = false;
/* What the repeated mode measures: false the selected sensor, true every listed sensor. */
static bool modAll = false;
/* Status of the list or sensor operation the current key started. */
static uint8_t status;

void Print_Menu(void);
void Print_Number(uint8_t number);
void Print_64(uint8_t *id);
void Print_Address(const AddressList *list);
uint8_t Print_Tempr(AddressList *list, uint8_t itemNo);
void Select_Sensor(AddressList *list);

void Print_Menu(void) {
    UART0_puts("\nMENU rizeni DS18B20\n");
    UART0_puts("\n");
    UART0_puts("m - vypis menu \n");
    UART0_puts("1 - ukaz teplotu vybraneho snimace \n");
    UART0_puts("2 - opakovany vypis teplot \n");
    UART0_puts("3 - zmen vybrany snimac \n");
    UART0_puts("4 - nacti snimace \n");
    UART0_puts("5 - zobraz nactene snimace \n");
    UART0_puts("6 - zmen mod vypisu 1 vs All \n");
    UART0_puts("7 - nahraj nastaveni do EEPROM \n");
    UART0_puts("8 - nastav 12b rozliseni \n");
    UART0_puts("9 - nastav 9b rozliseni \n");
}

void Print_Number(uint8_t number) {
    char str[10];
    sprintf(str, "%u", (unsigned int)number);
    UART0_puts(str);
}

void Print_64(uint8_t *id) {
    char str[10];
    uint8_t i;
    for (i = 0; i < 8u; i++) {
        sprintf(str, "%x", (unsigned int)id[i]);
        UART0_puts(str);
    }
}

void Print_Address(const AddressList *list) {
    uint8_t i;
    /* A list without storage holds nothing to print. */
    if (list == NULL || list->adr64 == NULL) {
        return;
    }
    for (i = 0; i < list->items; i++) {
        Print_Number((uint8_t)(i + 1u));
        UART0_puts(" : ");
        Print_64(list->adr64[i]);
        UART0_puts("\n");
    }
}

/* Measures one sensor (itemNo 0: the selected one, n: row n-1) and prints its line.
 * 0 printed; 5 null list; 3 itemNo beyond the list; 2 conversion not started;
 * 6 the conversion did not end within DS18B20_CONVERT_POLL_MAX read slots;
 * 4 no reading. A reading of 85.00 C is measured a second time, and the second
 * stands. Nothing is printed on failure. */
uint8_t Print_Tempr(AddressList *list, uint8_t itemNo) {
    uint8_t id;
    uint8_t status;
    int16_t teplota;
    char text_buff[30];
    uint16_t polls;
    uint8_t attempt;

    if (list == NULL) {
        return 5;
    }
    if (itemNo > list->items) {
        return 3;
    }
    id = (itemNo == 0u) ? list->selected : (uint8_t)(itemNo - 1u);

    /* 85.00 C is also what a sensor shows that lost its supply during the
     * conversion (a brown-out, a bad contact): one more conversion tells a real
     * 85 C from the power-on value. */
    for (attempt = 0;; attempt++) {
        status = DS18B20_Convert_T(list, id);
        if (status != 0u) {
            return 2;
        }
        /* A stuck sensor or a line held low must not freeze the console. */
        polls = 0;
        while (DS18B20_Read_Convert_T_Status() == 0u) {
            polls++;
            if (polls >= DS18B20_CONVERT_POLL_MAX) {
                return 6;
            }
        }
        status = DS18B20_Read_Temperature(list, &teplota, id);
        if (status != 0u) {
            return 4;
        }
        if (teplota != DS18B20_POWER_ON_READING || attempt == 1u) {
            break;
        }
    }
    sprintf(text_buff, "%u.snimac: %.2f C\n", (unsigned int)(id + 1u), (double)teplota / 100.0);
    UART0_puts(text_buff);
    return 0;
}

void Select_Sensor(AddressList *list) {
    if (list == NULL) {
        return;
    }
    if ((int)list->selected + 1 < (int)list->items) {
        list->selected = (uint8_t)(list->selected + 1u);
    } else {
        list->selected = 0;
    }
    UART0_puts("Vybran snimac: ");
    Print_Number((uint8_t)(list->selected + 1u));
    UART0_puts("\n");
}

int main(void) {
    AddressList my_id_list;
    char c;

    (void)Init_List(&my_id_list);
    UART0_Initialize(BD9600);
    WIRE_Init();
    Print_Menu();

    for (;;) {
        if (stream) {
            if (modAll) {
                uint8_t i;
                for (i = 0; i < my_id_list.items; i++) {
                    uint8_t stat = Print_Tempr(&my_id_list, (uint8_t)(i + 1u));
                    (void)stat;
                }
            } else {
                (void)Print_Tempr(&my_id_list, 0);
            }
        }

        if (UART0_Data_Available() == 0u) {
            continue;
        }
        c = UART0_getch();

        if (c == 'm') {
            Print_Menu();
        } else if (c == '1') {
            status = Print_Tempr(&my_id_list, 0);
            if (status != 0u) {
                UART0_puts("Chyba\n");
            }
        } else if (c == '2') {
            if (stream) {
                stream = false;
                UART0_puts("Opakovany vypis - OFF\n");
            } else {
                stream = true;
                UART0_puts("Opakovany vypis - ON\n");
            }
        } else if (c == '3') {
            Select_Sensor(&my_id_list);
        } else if (c == '4') {
            UART0_puts("Nacitam snimace ...\n");
            status = WIRE_Search_ROM(&my_id_list);
            if (status != 0u) {
                UART0_puts("Chyba\n");
            } else {
                Print_Address(&my_id_list);
                UART0_puts("Hotovo\n");
            }
        } else if (c == '5') {
            UART0_puts("\nVypis ROM adres v 0x\n");
            Print_Address(&my_id_list);
        } else if (c == '6') {
            if (modAll) {
                modAll = false;
                UART0_puts("Mod - 1 snimac\n");
            } else {
                modAll = true;
                UART0_puts("Mod - vsechny snimac\n");
            }
        } else if (c == '7') {
            UART0_puts("Nahrat nastaveni na EEPROM\n");
            status = DS18820_Copy_Scratchpad(&my_id_list, my_id_list.selected);
            UART0_puts(status != 0u ? "Chyba\n" : "Hotovo\n");
        } else if (c == '8') {
            UART0_puts("Nastavuji 12b rozliseni pro zvoleny citac\n");
            status = DS18820_Write_Scratchpad(&my_id_list, TMP_CONFIG_100, TMP_CONFIG_0, RESOLUTION_CONFIG_12,
                                              my_id_list.selected);
            UART0_puts(status != 0u ? "Chyba\n" : "Hotovo\n");
        } else if (c == '9') {
            UART0_puts("Nastavuji 9b rozliseni pro zvoleny citac\n");
            status = DS18820_Write_Scratchpad(&my_id_list, TMP_CONFIG_100, TMP_CONFIG_0, RESOLUTION_CONFIG_9,
                                              my_id_list.selected);
            UART0_puts(status != 0u ? "Chyba\n" : "Hotovo\n");
        }
    }
}
