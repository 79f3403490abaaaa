/*
 * sensbus: bit-banged 1-Wire master on PTD0, CRC-8, ROM search, address list
 * and DS18B20 commands. See sensbus.h.
 *
 * Bus timing is open loop: every phase of a slot is a count of Wait1us and
 * Wait100us calls. The slot layer runs from SRAM on the target (no flash wait
 * states), and the delays are counted so that each call keeps its nominal
 * length at 48 MHz, call and return included.
 */
#include "sensbus.h"

#include <stdlib.h>
#include <string.h>

#define WIRE_NOPS_8 \
    __NOP();        \
    __NOP();        \
    __NOP();        \
    __NOP();        \
    __NOP();        \
    __NOP();        \
    __NOP();        \
    __NOP()

/* ---- Line access, delays and time slots -------------------------------- */

KESTREL_RAMFUNC void Wait1us(void) {
    /* WIRE_WAIT1US_NOPS (43) single-cycle no-ops: 5 x 8 + 3. */
    WIRE_NOPS_8;
    WIRE_NOPS_8;
    WIRE_NOPS_8;
    WIRE_NOPS_8;
    WIRE_NOPS_8;
    __NOP();
    __NOP();
    __NOP();
}
static_assert(WIRE_WAIT1US_NOPS == 5 * 8 + 3, "Wait1us holds WIRE_WAIT1US_NOPS no-ops");

KESTREL_RAMFUNC void Wait100us(void) {
    uint8_t i;
    /* Unrolled, so that each of the 100 calls costs what a lone call costs. */
#pragma GCC unroll 100
    for (i = 0; i <= 99; i++) {
        Wait1us();
    }
}

void WIRE_Init(void) {
    SIM->SCGC5 |= SIM_SCGC5_PORTD_MASK;
    /* GPIO, no internal pull resistor: the bus has its own pull-up. */
    PORTD->PCR[OWPIN] = PORT_PCR_MUX(1);
    WIRE_SETINPUT;
    GPIOD->PDOR &= (uint32_t) ~(1u << OWPIN);
}

KESTREL_RAMFUNC uint8_t WIRE_GetVal(void) {
    return (uint8_t)(GPIOD->PDIR & (1u << OWPIN)) != 0u ? 1u : 0u;
}

KESTREL_RAMFUNC void WIRE_Write_bit(uint8_t value) {
    WIRE_CLRVAL;
    if (value == 0u) {
        Wait100us();
        WIRE_SETINPUT;
        Wait1us();
        Wait1us();
    } else {
        Wait1us();
        Wait1us();
        WIRE_SETINPUT;
        Wait100us();
    }
}

KESTREL_RAMFUNC uint8_t WIRE_Read_bit(void) {
    uint8_t value;

    WIRE_CLRVAL;
    Wait1us();
    Wait1us();
    WIRE_SETINPUT;
    Wait1us();
    Wait1us();
    Wait1us();
    Wait1us();
    Wait1us();
    Wait1us();
    Wait1us();
    Wait1us();
    value = WIRE_GetVal();
    Wait100us();
    return value;
}

KESTREL_RAMFUNC void WIRE_Write_byte(uint8_t value) {
    uint8_t i;
    for (i = 0; i < 8u; i++) {
        WIRE_Write_bit((uint8_t)((value >> i) & 1u));
    }
}

KESTREL_RAMFUNC uint8_t WIRE_Read_byte(void) {
    uint8_t i;
    uint8_t value;
    uint8_t result = 0;
    for (i = 0; i < 8u; i++) {
        value = WIRE_Read_bit();
        if (value == 0u) {
            result = (uint8_t)(result & ~(1u << i));
        } else {
            result = (uint8_t)(result | (1u << i));
        }
    }
    return result;
}

KESTREL_RAMFUNC uint8_t WIRE_Reset(void) {
    uint16_t i;
    uint16_t value;

    WIRE_CLRVAL;
    for (i = 0; i < 5u; i++) {
        Wait100us();
    }
    WIRE_SETINPUT;
    /* Unrolled: the first presence sample must come 15 us after the release. */
#pragma GCC unroll 15
    for (i = 0; i < 15u; i++) {
        Wait1us();
    }
    i = 0;
    for (;;) {
        value = WIRE_GetVal();
        if (value == 0u) {
            break;
        }
        Wait1us();
        i++;
        if (i > 500u) {
            break;
        }
    }
    for (i = 0; i < 4u; i++) {
        Wait100us();
    }
    /* A presence pulse has ended long before the recovery does (at most 300 us
     * after the release): a line still low now is held by a short, and what
     * looked like a presence was none. */
    if (value == 0u && WIRE_GetVal() == 0u) {
        value = 1;
    }
    return (uint8_t)value;
}

/* ---- CRC-8 -------------------------------------------------------------- */

uint8_t WIRE_Check_CRC(const uint8_t *buff, uint8_t buff_size) {
    uint8_t crc_gen[8];
    uint8_t bit_in;
    uint8_t tmp;
    uint8_t i;
    uint8_t j;
    uint8_t k;

    for (k = 0; k < 8u; k++) {
        crc_gen[k] = 0;
    }
    for (i = 0; i < buff_size; i++) {
        for (j = 0; j < 8u; j++) {
            bit_in = (uint8_t)((buff[i] >> j) & 1u);
            tmp = (uint8_t)(crc_gen[0] ^ bit_in);
            for (k = 0; k < 7u; k++) {
                if (k == 2u) {
                    crc_gen[k] = (uint8_t)(crc_gen[k + 1u] ^ tmp);
                } else if (k == 3u) {
                    crc_gen[k] = (uint8_t)(crc_gen[k + 1u] ^ tmp);
                } else {
                    crc_gen[k] = crc_gen[k + 1u];
                }
            }
            crc_gen[7] = tmp;
        }
    }
    for (k = 0; k < 8u; k++) {
        if (crc_gen[k] != 0u) {
            return 1;
        }
    }
    return 0;
}

/* ---- ROM search and Read ROM ------------------------------------------- */

/* 0 when code comes after prev in the search order (bit strings from bit 0
 * upwards, 0 before 1): at the first bit where they differ, code has the 1. */
static uint8_t f_WIRE_Search_Follows(const uint8_t *code, const uint8_t *prev) {
    uint8_t k;
    uint8_t diff;

    for (k = 0; k < 8u; k++) {
        diff = (uint8_t)(code[k] ^ prev[k]);
        if (diff != 0u) {
            diff = (uint8_t)(diff & (uint8_t)(0u - diff)); /* the lowest differing bit */
            return (code[k] & diff) != 0u ? 0u : 1u;
        }
    }
    return 1; /* the same code again */
}

uint8_t WIRE_Search_ROM(AddressList *list) {
    uint8_t buff[8];
    uint8_t i;
    uint8_t bitTrue;
    uint8_t bitComp;
    uint8_t status;
    uint8_t p;
    uint8_t passes = 0;

    /* Without storage a later pass could not repeat the previous pass's path. */
    if (list == NULL || list->adr64 == NULL) {
        return 5;
    }
    (void)Clear_List(list);
    list->lastBranch = 0;
    list->lastDevice = false;

    while (!list->lastDevice) {
        if (passes == WIRE_SEARCH_PASSES_MAX) {
            return 4;
        }
        passes++;
        memset(buff, 0, sizeof buff);
        status = WIRE_Reset();
        if (status != 0u) {
            return 1;
        }
        list->lastZero = 0;
        WIRE_Write_byte(DS18B20_CMD_SEARCH_ROM);

        for (i = 0; i < 64u; i++) {
            bitTrue = WIRE_Read_bit();
            bitComp = WIRE_Read_bit();
            p = (uint8_t)(i + 1u);

            if (bitTrue == 1u && bitComp == 1u) {
                return 3;
            } else if (bitTrue == 1u && bitComp == 0u) {
                list->searchDir = 1;
            } else if (bitTrue == 0u && bitComp == 1u) {
                list->searchDir = 0;
            } else {
                if (list->lastBranch == p) {
                    list->searchDir = 1;
                } else if (list->lastBranch < p) {
                    list->searchDir = 0;
                } else {
                    list->searchDir = (uint8_t)((list->adr64[list->possition - 1u][i / 8u] >> (i % 8u)) & 1u);
                }
                if (list->searchDir == 0u) {
                    list->lastZero = p;
                }
            }

            if (list->searchDir != 0u) {
                buff[i / 8u] = (uint8_t)(buff[i / 8u] | (1u << (i % 8u)));
            } else {
                buff[i / 8u] = (uint8_t)(buff[i / 8u] & ~(1u << (i % 8u)));
            }
            WIRE_Write_bit(list->searchDir);
        }

        list->lastBranch = list->lastZero;
        if (list->lastBranch == 0u) {
            list->lastDevice = true;
        }
        status = WIRE_Check_CRC(buff, 8);
        if (status != 0u) {
            return 2;
        }
        /* Eight zero bytes carry a valid CRC, but no part has family code 0:
         * they are what a line held low after the presence reads. */
        for (i = 0; i < 8u && buff[i] == 0u; i++) {
        }
        if (i == 8u) {
            return 2;
        }
        /* An undisturbed search finds its codes in ascending search order, one
         * new code a pass. A code that does not come after the previous one
         * (a part lost or added, a slot misread) means the bus changed under
         * the search: it would walk paths already walked, and might never end. */
        if (list->items != 0u && f_WIRE_Search_Follows(buff, list->adr64[list->possition - 1u]) != 0u) {
            return 4;
        }
        Add_Address(list, buff);
    }
    return 0;
}

uint8_t WIRE_Read_ROM(AddressList *list) {
    uint8_t buff[8];
    uint8_t i;
    uint8_t status;

    /* Without storage there is nowhere to add the code: refused as the search refuses it. */
    if (list == NULL || list->adr64 == NULL) {
        return 5;
    }
    status = WIRE_Reset();
    if (status != 0u) {
        return 1;
    }
    WIRE_Write_byte(DS18B20_CMD_READ_ROM);
    for (i = 0; i < 8u; i++) {
        buff[i] = WIRE_Read_byte();
    }
    status = WIRE_Check_CRC(buff, 8);
    if (status != 0u) {
        return 2;
    }
    Add_Address(list, buff);
    return 0;
}

/* ---- Address list ------------------------------------------------------- */

bool Init_List(AddressList *list) {
    if (list == NULL) {
        return false;
    }
    list->maxItems = MAX_ITEMS;
    list->items = 0;
    list->possition = 0;
    list->lastBranch = 0;
    list->lastZero = 0;
    list->searchDir = 0;
    list->selected = 0;
    list->full = false;
    list->lastDevice = false;
    list->adr64 = (uint8_t(*)[8])malloc((size_t)MAX_ITEMS * 8u);
    return list->adr64 != NULL;
}

void Add_Address(AddressList *list, uint8_t *newAddr) {
    /* Without storage the list holds nothing and takes nothing. */
    if (list == NULL || newAddr == NULL || list->adr64 == NULL) {
        return;
    }
    if (list->possition >= list->maxItems) {
        list->possition = 0;
        list->full = true;
    } else if (!list->full) {
        list->items++;
    }
    memcpy(list->adr64[list->possition], newAddr, 8);
    list->possition++;
}

bool Clear_List(AddressList *list) {
    if (list == NULL) {
        return false;
    }
    list->items = 0;
    list->possition = 0;
    list->selected = 0;
    list->full = false;
    return true;
}

/* ---- DS18B20 function commands ----------------------------------------- */

/* A family whose scratchpad is the DS18B20's. Another (a DS18S20 reads in
 * half degrees and has no configuration byte; a DS2401 has no scratchpad) is
 * sent no function command: its bytes decoded as a DS18B20's would show a
 * wrong temperature, and a setting would change what it holds. */
static bool f_Decodes_Family(const uint8_t family) {
    return family == DS18B20_FAMILY || family == DS1822_FAMILY || family == DS1825_FAMILY;
}

/* Reset, presence and MATCH ROM with the code in row id. */
static uint8_t f_DS18B20_Address(const AddressList *list, const uint8_t id) {
    uint8_t i;
    uint8_t status;

    if (list == NULL) {
        return 5;
    }
    if (id >= list->items) {
        return 3;
    }
    if (!f_Decodes_Family(list->adr64[id][0])) {
        return 9;
    }
    status = WIRE_Reset();
    if (status != 0u) {
        return 1;
    }
    WIRE_Write_byte(DS18B20_CMD_MATCH_ROM);
    for (i = 0; i < 8u; i++) {
        WIRE_Write_byte(list->adr64[id][i]);
    }
    return 0;
}

uint8_t DS18B20_Convert_T(const AddressList *list, const uint8_t id) {
    uint8_t status = f_DS18B20_Address(list, id);
    if (status != 0u) {
        return status;
    }
    WIRE_Write_byte(DS18B20_CMD_CONVERT_T);
    return 0;
}

uint8_t DS18B20_Read_Convert_T_Status(void) {
    return WIRE_Read_bit();
}

uint8_t DS18B20_Poll_Status(void) {
    uint8_t before = WIRE_GetVal();
    uint8_t value = DS18B20_Read_Convert_T_Status();
    if (before == 0u || WIRE_GetVal() == 0u) {
        return 2;
    }
    return value;
}

/* The reading of a scratchpad outside -55..+125 C once its bits in `undefined` are cleared. */
static bool f_Raw_Out_Of_Range(const uint8_t *scratchpad, const uint16_t undefined) {
    int16_t raw = (int16_t)(uint16_t)((scratchpad[1] * 256u + scratchpad[0]) & (uint16_t)~undefined);
    return raw < DS18B20_RAW_MIN || raw > DS18B20_RAW_MAX;
}

uint8_t DS18B20_Read_Scratchpad(const AddressList *list, uint8_t *scratchpad, const uint8_t id) {
    uint8_t i;
    uint8_t status;

    status = f_DS18B20_Address(list, id);
    if (status != 0u) {
        return status;
    }
    WIRE_Write_byte(DS18B20_CMD_READ_SCRATCHPAD);
    for (i = 0; i < DS18B20_SCRATCHPAD_SIZE; i++) {
        scratchpad[i] = WIRE_Read_byte();
    }
    status = WIRE_Check_CRC(scratchpad, DS18B20_SCRATCHPAD_SIZE);
    if (status != 0u) {
        return 2;
    }
    /* The CRC-8 lets about one in 256 multi-bit errors through. What passes it
     * must still be what a part can send: a temperature in its range and the
     * fixed bits of its configuration byte (nine zero bytes, a line held low,
     * fail here). The reserved bytes 5-7 differ between parts: not checked.
     * Below 12 bit the lowest 1 to 3 bits are undefined, and a part may send
     * them set (+125 C at 9 bit may come as 0x07D7). The reading stays from the
     * conversion that made it while WRITE SCRATCHPAD and RECALL E2 change the
     * configuration byte beside it, so here the range holds for the bits that
     * every resolution defines; DS18B20_Read_Temperature, right after a
     * conversion at the byte's resolution, holds it for that resolution's. */
    if (f_Raw_Out_Of_Range(scratchpad, DS18B20_RAW_UNDEFINED_MAX)) {
        return 2;
    }
    if ((scratchpad[DS18B20_SCRATCHPAD_CONFIG] & DS18B20_CONFIG_FIXED_MASK) != DS18B20_CONFIG_FIXED) {
        return 2;
    }
    return 0;
}

uint8_t DS18B20_Read_Temperature(const AddressList *list, int16_t *temperature, const uint8_t id) {
    uint8_t buff[DS18B20_SCRATCHPAD_SIZE];
    uint8_t status;
    uint16_t temp;
    bool negative;

    status = DS18B20_Read_Scratchpad(list, buff, id);
    if (status != 0u) {
        return status;
    }
    /* The part has just converted at the resolution its byte names: only that
     * resolution's undefined bits (none at 12 bit) may lie beyond the range. */
    if (f_Raw_Out_Of_Range(
            buff, (uint16_t)((1u << (3u - ((buff[DS18B20_SCRATCHPAD_CONFIG] & CONFIG_MASK) >> 5))) - 1u))) {
        return 2;
    }

    /* 16-bit two's complement in 1/16 degC, decoded to hundredths, truncated toward zero. */
    negative = (int8_t)buff[1] < 0;
    if (negative) {
        temp = (uint16_t)(0u - (uint16_t)(buff[1] * 256u + buff[0]));
        buff[0] = (uint8_t)(temp & 0xFFu);
        buff[1] = (uint8_t)(temp >> 8);
    }
    *temperature = (int16_t)(625 * (buff[0] & 1u));
    *temperature = (int16_t)(*temperature + 1250 * ((buff[0] >> 1) & 1u));
    *temperature = (int16_t)(*temperature + 2500 * ((buff[0] >> 2) & 1u));
    *temperature = (int16_t)(*temperature + 5000 * ((buff[0] >> 3) & 1u));
    *temperature = (int16_t)(*temperature / 100);
    *temperature =
        (int16_t)(uint16_t)((uint16_t)*temperature + (uint16_t)((((buff[1] * 256u + buff[0]) >> 4) * 100u)));
    if (negative) {
        *temperature = (int16_t)(uint16_t)(0u - (uint16_t)*temperature);
    }
    return 0;
}

uint8_t DS18820_Write_Scratchpad(const AddressList *list, uint8_t TH, uint8_t TL, uint8_t CR,
                                 const uint8_t id) {
    uint8_t status = f_DS18B20_Address(list, id);
    if (status != 0u) {
        return status;
    }
    WIRE_Write_byte(DS18B20_CMD_WRITE_SCRATCHPAD);
    WIRE_Write_byte(TH);
    WIRE_Write_byte(TL);
    WIRE_Write_byte(CR);
    return 0;
}

uint8_t DS18820_Copy_Scratchpad(const AddressList *list, const uint8_t id) {
    uint8_t status = f_DS18B20_Address(list, id);
    if (status != 0u) {
        return status;
    }
    WIRE_Write_byte(DS18B20_CMD_COPY_SRATCHPAD);
    return 0;
}

uint8_t DS18B20_Recall_E2(const AddressList *list, const uint8_t id) {
    uint8_t status = f_DS18B20_Address(list, id);
    if (status != 0u) {
        return status;
    }
    WIRE_Write_byte(DS18B20_CMD_RECALL_EE);
    return 0;
}
