// The CRC-8 and the temperature decoding, differentially against the references.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "board/board.h"
#include "board/uart0.h"
#include "bounded.h"
#include "drv_uart.h"
#include "firmware_hooks.h"
#include "fuzz_device.h"
#include "onewire/bus.h"
#include "oracles/reference.h"
#include "sensbus.h"
#include "system_MKL25Z4.h"
#include "targets.h"

uint8_t Print_Tempr(AddressList *list, uint8_t itemNo);

namespace kestrel::fuzz {

using oracle::ref_crc8;
using oracle::ref_hundredths;
using oracle::ref_shown;

std::string run_crc(const std::uint8_t *data, std::size_t size) {
    const std::size_t n = std::min<std::size_t>(size, 255);
    // A copy of exactly n bytes: a read beyond the block is an ASan report.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n == 0 ? 1 : n]);
    if (n != 0) std::memcpy(block.get(), data, n);
    const std::uint8_t got = WIRE_Check_CRC(n == 0 ? nullptr : block.get(), static_cast<std::uint8_t>(n));
    const std::uint8_t expect = ref_crc8(data, n) == 0 ? 0 : 1;
    if (got != expect) {
        return "WIRE_Check_CRC over " + std::to_string(n) + " bytes returned " + std::to_string(got) +
               ", the reference CRC is " + std::to_string(ref_crc8(data, n));
    }
    return "";
}

std::string run_decode(const std::uint8_t *data, std::size_t size) {
    if (size < 10) return "";
    std::uint8_t pad[9];
    std::memcpy(pad, data, 9);
    const bool fix = data[9] & 1u;
    if (fix) pad[8] = ref_crc8(pad, 8);
    // What a part can send right after a conversion: -55..125 C in the bits the resolution of its
    // configuration byte defines, configuration bits 0-4 set and bit 7 clear.
    const unsigned undefined = (1u << (3 - ((pad[4] >> 5) & 3u))) - 1u;
    const int raw =
        static_cast<std::int16_t>(static_cast<std::uint16_t>((pad[1] << 8 | pad[0]) & ~undefined));
    const bool possible = raw >= -880 && raw <= 2000 && (pad[4] & 0x9Fu) == 0x1Fu;
    const bool reading = ref_crc8(pad, 9) == 0 && possible;
    const std::int16_t expect = ref_hundredths(pad[0], pad[1]);

    // The device: presence, one code, READ SCRATCHPAD answered with the nine
    // bytes; then for Print_Tempr a conversion that is done at once and the
    // same nine bytes again (one conversion, one read, the power-on value too).
    const sim::RomCode rom = sim::rom_from_seed(7);
    std::uint8_t script[26];
    std::size_t n = 0;
    auto read_pad = [&] {
        script[n++] = 0x00;
        script[n++] = 0x01;
        std::copy(pad, pad + 9, script + n);
        n += 9;
        script[n++] = 0x00;  // bytes as they are: the CRC is already set
    };
    read_pad();
    script[n++] = 0x00;  // the conversion's transaction
    script[n++] = 0x01;
    read_pad();

    std::string error;
    std::string console;
    {
        sim::Board board;
        // Nothing here reads the bus log or the timing checker: off before the line's first event.
        board.onewire().recorder().set_keep(sim::Recorder::Keep::Nothing);
        host::attach(board);
        SystemInit();
        UART0_Initialize(BD9600);
        WIRE_Init();
        const auto tx =
            board.uart0().on_tx_byte([&](const sim::UartFrame &f) { console.push_back(char(f.data)); });
        FuzzDevice device(board.clock(), {rom}, ByteStream(script, n, false));
        board.onewire().attach(device);

        auto list = std::make_unique<AddressList>();
        (void)Init_List(list.get());
        auto rows = std::make_unique<std::uint8_t[]>(MAX_ITEMS * 8u);
        list->adr64 = reinterpret_cast<std::uint8_t(*)[8]>(rows.get());
        std::uint8_t code[8];
        std::copy(rom.begin(), rom.end(), code);
        Add_Address(list.get(), code);

        auto value = std::make_unique<std::int16_t>(0x5A5A);
        std::uint8_t status = 0xFF;
        if (!call_within(board, 50 * sim::kMs,
                         [&] { status = DS18B20_Read_Temperature(list.get(), value.get(), 0); })) {
            error = "DS18B20_Read_Temperature did not end";
        } else if (reading && (status != 0 || *value != expect)) {
            error = "DS18B20_Read_Temperature gave status " + std::to_string(status) + " and " +
                    std::to_string(*value) + " for a scratchpad that decodes to " + std::to_string(expect);
        } else if (!reading && (status != 2 || *value != 0x5A5A)) {
            error = "DS18B20_Read_Temperature gave status " + std::to_string(status) +
                    " for a scratchpad that is no reading";
        }
        if (error.empty()) {
            if (!call_within(board, 100 * sim::kMs, [&] { status = Print_Tempr(list.get(), 1); })) {
                error = "Print_Tempr did not end";
            } else {
                host::flush_nops();
                board.advance_to(board.now() + 30 * sim::kMs);
                const std::string line = reading ? "1.snimac: " + ref_shown(expect) + " C\r\n" : "";
                if (status != (reading ? 0 : 4) || console != line) {
                    error = "Print_Tempr returned " + std::to_string(status) + " and printed \"" + console +
                            "\" where \"" + line + "\" was due";
                }
            }
        }
        host::detach();
    }
    forget_firmware_list();
    return error;
}

}  // namespace kestrel::fuzz
