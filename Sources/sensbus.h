/*
 * sensbus: the sensor-bus driver. A bit-banged 1-Wire master on PTD0, the
 * CRC-8 check, the ROM search, the list of found ROM codes and the DS18B20
 * function commands.
 *
 * Every operation that takes the list returns a status byte: 0 success,
 * 5 a null (or unusable) list; the other codes are listed per operation.
 */
#ifndef KESTREL_SENSBUS_H
#define KESTREL_SENSBUS_H

#include <stdint.h>

#include "MKL25Z4.h"

/* Capacity of the address list, in ROM codes. */
constexpr uint8_t MAX_ITEMS = 5;
/* Bit of port D that carries the bus line (PTD0). */
constexpr uint8_t OWPIN = 0;

/* No-ops in one Wait1us: with the call (BL, 3 cycles) and the return (BX LR,
 * 2 cycles) they make 48 core cycles, 1 us at 48 MHz. */
constexpr uint8_t WIRE_WAIT1US_NOPS = 43;

/* The line is open drain: pull it low (pin becomes an output driving its latched 0)
 * or release it (pin becomes an input; the pull-up takes it high). */
#define WIRE_CLRVAL (GPIOD->PDDR |= (uint32_t)(1u << OWPIN))
#define WIRE_SETINPUT (GPIOD->PDDR &= (uint32_t) ~(1u << OWPIN))

/* 1-Wire ROM and DS18B20 function commands. */
constexpr uint8_t DS18B20_CMD_SEARCH_ROM = 0xF0;
constexpr uint8_t DS18B20_CMD_READ_ROM = 0x33;
constexpr uint8_t DS18B20_CMD_MATCH_ROM = 0x55;
constexpr uint8_t DS18B20_CMD_SKIP_ROM = 0xCC;
constexpr uint8_t DS18B20_CMD_ALARM_SEARCH = 0xEC;
constexpr uint8_t DS18B20_CMD_CONVERT_T = 0x44;
constexpr uint8_t DS18B20_CMD_WRITE_SCRATCHPAD = 0x4E;
constexpr uint8_t DS18B20_CMD_READ_SCRATCHPAD = 0xBE;
constexpr uint8_t DS18B20_CMD_COPY_SRATCHPAD = 0x48;
constexpr uint8_t DS18B20_CMD_RECALL_EE = 0xB8;
constexpr uint8_t DS18B20_CMD_READ_POWER_SUPPLY = 0xB4;

/* Scratchpad settings: alarm thresholds and the resolution bits of the configuration byte. */
constexpr uint8_t TMP_CONFIG_100 = 0x64;
constexpr uint8_t TMP_CONFIG_0 = 0x00;
constexpr uint8_t CONFIG_MASK = 0x60;
constexpr uint8_t RESOLUTION_CONFIG_9 = (0u << 5) & CONFIG_MASK;
constexpr uint8_t RESOLUTION_CONFIG_10 = (1u << 5) & CONFIG_MASK;
constexpr uint8_t RESOLUTION_CONFIG_11 = (2u << 5) & CONFIG_MASK;
constexpr uint8_t RESOLUTION_CONFIG_12 = (3u << 5) & CONFIG_MASK;

/* Read slots polled for the end of a conversion before giving up: about 1.1 s
 * of 110 us slots, half as much again as the slowest conversion (750 ms). */
constexpr uint16_t DS18B20_CONVERT_POLL_MAX = 10000;

/* Status slots in a row that must read done before a conversion or a recall
 * is believed over. A busy slot misread as done is rare on a sound line, and
 * each further slot asked makes a false end rarer by that factor: eight cost
 * seven slots (0.77 ms) a reading, and keep a line that misreads even one busy
 * slot in twenty from ending a conversion early more than once in 10^10 polls. */
constexpr uint8_t DS18B20_DONE_SLOTS = 8;

/* Status slots in a row that must read busy before a conversion is believed
 * to run (again, after the line was held low): 1.1 ms, far below any real
 * conversion (tens of ms even at 9 bits). A short glitch can fake a 0 inside
 * a slot whose ends are high, and a part that a low of a reset's length left
 * waiting for a ROM command takes the next eight slots for one, in which a
 * misread slot can fake more: ten in a row outlast both. */
constexpr uint8_t DS18B20_BUSY_SLOTS = 10;

/* Read slots polled for the end of RECALL E2 before giving up: about 11 ms of
 * 110 us slots, a little above the 10 ms an EEPROM job may take. */
constexpr uint8_t DS18B20_EEPROM_POLL_MAX = 100;

/* The longest a COPY SCRATCHPAD may write its EEPROM, in calls of Wait100us: 10 ms. */
constexpr uint8_t DS18B20_COPY_WAIT_100US = 100;

/* Last-resort bound on the passes of one search. On a still bus every pass
 * finds a code that comes after the previous pass's in the search order, and a
 * pass that does not ends the search at once; only a bus that keeps presenting
 * new, ever later codes (a faulty or hostile device answering the slots) could
 * keep it going. 255 passes are twice the largest bus the tools model (128
 * sensors) and far more than one pull-up and a bit-banged pin can drive; at
 * 22 ms a pass the console then waits about 5.6 s. */
constexpr uint8_t WIRE_SEARCH_PASSES_MAX = 255;

/* What a DS18B20 can send in its scratchpad: a temperature from -55 to +125 C
 * (raw 1/16 C, both edges included) and a configuration byte whose bits 0-4
 * read 1 and bit 7 reads 0. */
constexpr int16_t DS18B20_RAW_MIN = -880; /* 0xFC90, -55 C */
constexpr int16_t DS18B20_RAW_MAX = 2000; /* 0x07D0, +125 C */
/* The low bits of a reading that a 9-bit conversion leaves undefined. */
constexpr uint16_t DS18B20_RAW_UNDEFINED_MAX = 0x0007;
constexpr uint8_t DS18B20_CONFIG_FIXED_MASK = 0x9F;
constexpr uint8_t DS18B20_CONFIG_FIXED = 0x1F;

/* Bytes of the scratchpad. */
constexpr uint8_t DS18B20_SCRATCHPAD_SIZE = 9;
constexpr uint8_t DS18B20_SCRATCHPAD_TH = 2;
constexpr uint8_t DS18B20_SCRATCHPAD_TL = 3;
constexpr uint8_t DS18B20_SCRATCHPAD_CONFIG = 4;

/* Found ROM codes (a ring keeping the newest MAX_ITEMS), the ROM-search state
 * and the console's selection. */
typedef struct {
    uint8_t maxItems;    /* capacity; MAX_ITEMS after Init_List */
    uint8_t items;       /* valid rows 0 .. items-1 */
    uint8_t possition;   /* ring write index: row after the newest code */
    bool full;           /* the ring has wrapped */
    uint8_t (*adr64)[8]; /* storage, maxItems rows of 8 bytes; null if not obtained */
    uint8_t lastBranch;  /* search: 1-based position the next pass takes 1 at; 0 none */
    uint8_t lastZero;    /* search: 1-based position of this pass's last 0 at a discrepancy */
    uint8_t searchDir;   /* search: bit chosen at the current position */
    bool lastDevice;     /* search: the pass just made found the last device */
    uint8_t selected;    /* console: 0-based selected row */
} AddressList;

/* Line access, delays and time slots. */
void Wait1us(void);
void Wait100us(void);
void WIRE_Init(void);
uint8_t WIRE_GetVal(void);
void WIRE_Write_bit(uint8_t value);
uint8_t WIRE_Read_bit(void);
void WIRE_Write_byte(uint8_t value);
uint8_t WIRE_Read_byte(void);
/* Reset pulse and presence poll: 0 a presence pulse was seen, 1 none was, or the
 * line was still low when the recovery ended (held by a short). */
uint8_t WIRE_Reset(void);

/* CRC-8 (x^8 + x^5 + x^4 + 1) over a block ending with its CRC byte: 0 valid, 1 not. */
uint8_t WIRE_Check_CRC(const uint8_t *buff, uint8_t buff_size);

/* ROM search: 0; 1 no presence at the reset opening a pass; 2 a pass assembled
 * no code (its CRC fails, or eight zero bytes: a line that went low after the
 * presence); 3 no device answered a position; 4 the bus changed under the
 * search (a pass's code does not come after the previous one in the search
 * order) or WIRE_SEARCH_PASSES_MAX passes did not end it; 5 a null list or one
 * without storage. */
uint8_t WIRE_Search_ROM(AddressList *list);
/* Read ROM: 0; 1 no presence; 2 CRC; 5 a null list or one without storage. */
uint8_t WIRE_Read_ROM(AddressList *list);

/* Address list. */
bool Init_List(AddressList *list);
void Add_Address(AddressList *list, uint8_t *newAddr);
bool Clear_List(AddressList *list);

/* Family codes whose scratchpad is the DS18B20's; the commands below refuse a
 * row of another family with 9, before any bus traffic. */
constexpr uint8_t DS18B20_FAMILY = 0x28;
constexpr uint8_t DS1822_FAMILY = 0x22;
constexpr uint8_t DS1825_FAMILY = 0x3B;

/* DS18B20 commands on the sensor in row id. Statuses: 0 done; 1 no presence;
 * 3 id not below items; 5 null list; 9 a family these commands do not decode. The commands that only write
 * return 0 once their last byte is sent, whether a part took it or not. */
uint8_t DS18B20_Convert_T(const AddressList *list, const uint8_t id);
/* One read slot: 0 while the addressed part converts (or recalls), 1 when done. */
uint8_t DS18B20_Read_Convert_T_Status(void);
/* The same slot with a look at the line before and after it: 2 when the line
 * is low as the slot begins or still low as it ends. A part drives the line
 * only inside a slot, and holds a 0 for at most 60 us of its 110 us, so the
 * slot's 0 was no answer of a part but a line held low (a short, a glitch),
 * and whether the part is busy is not known. */
uint8_t DS18B20_Poll_Status(void);
/* 0, 1, 3, 5, or 2: the nine bytes fail the CRC-8 or hold what no part sends
 * (a temperature outside DS18B20_RAW_MIN..MAX, wrong fixed configuration bits).
 * On a non-zero status *temperature is left alone. */
uint8_t DS18B20_Read_Temperature(const AddressList *list, int16_t *temperature, const uint8_t id);
/* The nine bytes into scratchpad[0..8], with the checks and statuses of
 * DS18B20_Read_Temperature, but for a reading made at another resolution than
 * the configuration byte now names (its low three bits are not range-checked);
 * on a non-zero status their content means nothing. */
uint8_t DS18B20_Read_Scratchpad(const AddressList *list, uint8_t *scratchpad, const uint8_t id);
uint8_t DS18820_Write_Scratchpad(const AddressList *list, uint8_t TH, uint8_t TL, uint8_t CR,
                                 const uint8_t id);
/* The part goes on copying for up to 10 ms after this returns, and may give no
 * sign of it on the bus. */
uint8_t DS18820_Copy_Scratchpad(const AddressList *list, const uint8_t id);
/* RECALL E2: the EEPROM's TH, TL and configuration back into the scratchpad;
 * the part answers read slots 0 while it recalls. */
uint8_t DS18B20_Recall_E2(const AddressList *list, const uint8_t id);

#endif /* KESTREL_SENSBUS_H */
