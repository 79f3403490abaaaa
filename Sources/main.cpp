/*
 * main: the console application. Single-key commands on UART0, the menu,
 * the sensor list display, measurement reports and the selection.
 */
#include "main.h"

#include <stdio.h>

#include "drv_uart.h"
#include "sensbus.h"

/* Repeated mode: measure on every pass of the loop. */
static bool stream = false;
/* What the repeated mode measures: false the selected sensor, true every listed sensor. */
static bool modAll = false;
/* Status of the list or sensor operation the current key started. */
static uint8_t status;

/* Polls read slots until the addressed part has answered 1 (its conversion or
 * recall done) in DS18B20_DONE_SLOTS slots in a row, at most maxSlots of them:
 * 0 done, 6 not. One 1 is not believed: a busy slot misread on a noisy line
 * would end the wait early and show the previous conversion's value.
 * With mustSeeBusy the part must first be seen busy, in DS18B20_BUSY_SLOTS
 * slots in a row (one 0 may be a short glitch on an idle line): a 1 before that
 * means it is running no job (it never heard the command), and so does a 1
 * after the line was held low, which starts the count again (its 0s were no
 * answer, and a low of a reset's length ends the part's answering while its
 * conversion goes on): 8. A stuck part or a line held low must not freeze the
 * console. */
static uint8_t f_Wait_Done(uint16_t maxSlots, bool mustSeeBusy) {
    uint16_t polls = 0;
    uint8_t ones = 0;
    uint8_t zeros = mustSeeBusy ? 0u : DS18B20_BUSY_SLOTS;
    uint8_t value;
    while (ones < DS18B20_DONE_SLOTS) {
        if (polls >= maxSlots) {
            return 6;
        }
        polls++;
        value = DS18B20_Poll_Status();
        if (value == 0u) {
            if (zeros < DS18B20_BUSY_SLOTS) {
                zeros++;
            }
            ones = 0;
        } else if (value == 2u) {
            if (mustSeeBusy) {
                zeros = 0;
            }
            ones = 0;
        } else if (zeros < DS18B20_BUSY_SLOTS) {
            return 8;
        } else {
            ones++;
        }
    }
    return 0;
}

/* The part's EEPROM write after COPY SCRATCHPAD: it gives no sign of its end on
 * the bus (a part may answer 1 in read slots while it still writes), so the
 * line rests released for the longest the write may take, 10 ms. */
static void f_Wait_Copy(void) {
    uint8_t i;
    for (i = 0; i < DS18B20_COPY_WAIT_100US; i++) {
        Wait100us();
    }
}

/* 0 when the scratchpad holds TH, TL and the resolution bits of CR. */
static uint8_t f_Check_Settings(const uint8_t *scratchpad, uint8_t TH, uint8_t TL, uint8_t CR) {
    if (scratchpad[DS18B20_SCRATCHPAD_TH] != TH || scratchpad[DS18B20_SCRATCHPAD_TL] != TL ||
        (scratchpad[DS18B20_SCRATCHPAD_CONFIG] & CONFIG_MASK) != (CR & CONFIG_MASK)) {
        return 7;
    }
    return 0;
}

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

uint8_t Print_Tempr(AddressList *list, uint8_t itemNo) {
    uint8_t id;
    uint8_t status;
    int16_t teplota;
    char text_buff[30];

    if (list == NULL) {
        return 5;
    }
    if (itemNo > list->items) {
        return 3;
    }
    id = (itemNo == 0u) ? list->selected : (uint8_t)(itemNo - 1u);

    status = DS18B20_Convert_T(list, id);
    if (status != 0u) {
        return 2;
    }
    status = f_Wait_Done(DS18B20_CONVERT_POLL_MAX, true);
    if (status != 0u) {
        return status;
    }
    status = DS18B20_Read_Temperature(list, &teplota, id);
    if (status != 0u) {
        return 4;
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

uint8_t Write_Settings(const AddressList *list, uint8_t CR) {
    uint8_t scratchpad[DS18B20_SCRATCHPAD_SIZE];
    uint8_t status;

    if (list == NULL) {
        return 5;
    }
    /* A write reads nothing back: a part that left the bus after the presence,
     * or took a bit wrong, would be reported as set. */
    status = DS18820_Write_Scratchpad(list, TMP_CONFIG_100, TMP_CONFIG_0, CR, list->selected);
    if (status != 0u) {
        return status;
    }
    status = DS18B20_Read_Scratchpad(list, scratchpad, list->selected);
    if (status != 0u) {
        return status;
    }
    return f_Check_Settings(scratchpad, TMP_CONFIG_100, TMP_CONFIG_0, CR);
}

/* The part of key 7 after the copy: RECALL E2 loads the EEPROM into the
 * scratchpad, where it is compared with what the copy was to store. */
static uint8_t f_Check_Copy(const AddressList *list, const uint8_t *before) {
    uint8_t after[DS18B20_SCRATCHPAD_SIZE];
    uint8_t status;

    status = DS18B20_Recall_E2(list, list->selected);
    if (status != 0u) {
        return status;
    }
    /* A recall may end within one slot: a first 1 is no sign that it went unheard. */
    status = f_Wait_Done(DS18B20_EEPROM_POLL_MAX, false);
    if (status != 0u) {
        return status;
    }
    status = DS18B20_Read_Scratchpad(list, after, list->selected);
    if (status != 0u) {
        return status;
    }
    return f_Check_Settings(after, before[DS18B20_SCRATCHPAD_TH], before[DS18B20_SCRATCHPAD_TL],
                            before[DS18B20_SCRATCHPAD_CONFIG]);
}

uint8_t Copy_Settings(const AddressList *list) {
    uint8_t before[DS18B20_SCRATCHPAD_SIZE];
    uint8_t status;

    if (list == NULL) {
        return 5;
    }
    /* What the copy is to store: the EEPROM is checked against it afterwards,
     * and a part that is not there, or not heard right, is sent no copy. */
    status = DS18B20_Read_Scratchpad(list, before, list->selected);
    if (status != 0u) {
        return status;
    }
    status = DS18820_Copy_Scratchpad(list, list->selected);
    if (status != 0u) {
        return status;
    }
    /* No reset until the copy has ended: one in the middle of it could cost the
     * part its EEPROM write. */
    f_Wait_Copy();
    status = f_Check_Copy(list, before);
    if (status != 0u) {
        /* After a copy that did not take, the recall may have loaded the old
         * EEPROM: the part goes on with the settings it held before the key. */
        (void)DS18820_Write_Scratchpad(list, before[DS18B20_SCRATCHPAD_TH], before[DS18B20_SCRATCHPAD_TL],
                                       before[DS18B20_SCRATCHPAD_CONFIG], list->selected);
    }
    return status;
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
            status = Copy_Settings(&my_id_list);
            UART0_puts(status != 0u ? "Chyba\n" : "Hotovo\n");
        } else if (c == '8') {
            UART0_puts("Nastavuji 12b rozliseni pro zvoleny citac\n");
            status = Write_Settings(&my_id_list, RESOLUTION_CONFIG_12);
            UART0_puts(status != 0u ? "Chyba\n" : "Hotovo\n");
        } else if (c == '9') {
            UART0_puts("Nastavuji 9b rozliseni pro zvoleny citac\n");
            status = Write_Settings(&my_id_list, RESOLUTION_CONFIG_9);
            UART0_puts(status != 0u ? "Chyba\n" : "Hotovo\n");
        }
    }
}
