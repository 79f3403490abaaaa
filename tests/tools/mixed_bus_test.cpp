// The mixed-bus example (two DS18B20s, a DS18S20 and a DS2401) as a person
// runs it, on both programs: its expectations met, the trace in text and JSON,
// the --log rows and the VCD's signals of every part.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "frontend/trace.h"
#include "onewire/ds18s20.h"
#include "onewire/families.h"
#include "subprocess.h"
#include "support/temp_dir.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Program {
    const char *name;
    std::vector<std::string> head;  // the program and what it needs before the options
};

class MixedBusExample : public ::testing::TestWithParam<Program> {};

TEST_P(MixedBusExample, RunsWithItsExpectationsTraceLogAndWaveforms) {
    const Program &p = GetParam();
    if (std::string(p.name) == "emu" && !fs::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no " KESTREL_ELF_PATH;
    const TempDir dir("mixed-" + std::string(p.name));
    std::vector<std::string> args = p.head;
    for (const std::string &a :
         {std::string("--scenario"), std::string(KESTREL_EXAMPLES_DIR "/mixed-bus.toml"),
          std::string("--fast"), std::string("-q"), "--trace=" + (dir / "trace.txt").string(),
          std::string("--log"), (dir / "log.csv").string(), std::string("--vcd"), (dir / "bus.vcd").string()})
        args.push_back(a);
    const ProcessResult r = run_process(args, "", 120);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("11 expectations: 11 met, 0 failed"), std::string::npos) << r.err;

    const std::string log = slurp(dir / "log.csv");
    EXPECT_NE(log.find(",reading,1,10FF8AADF8B73716,3,old,,Chyba,"), std::string::npos) << log;
    EXPECT_NE(log.find(",reading,4,013EE6DB3514D6A6,4,id,,Chyba,"), std::string::npos) << log;
    EXPECT_NE(log.find(",supply,21.5000,21.50,12,"), std::string::npos) << log;
    EXPECT_NE(log.find(",fault,2,289D3080237D64F3,1,supply,"), std::string::npos) << log;

    const std::string trace = slurp(dir / "trace.txt");
    EXPECT_NE(trace.find("10FF8AADF8B73716 (old)"), std::string::npos) << "the search finds the DS18S20";
    EXPECT_NE(trace.find("CONVERT T"), std::string::npos);
    const std::string vcd = slurp(dir / "bus.vcd");
    for (const char *signal : {" supply $end", " return $end", " old $end", " id $end"})
        EXPECT_NE(vcd.find(signal), std::string::npos) << signal;

    args = p.head;
    for (const char *a : {"--scenario", KESTREL_EXAMPLES_DIR "/mixed-bus.toml", "--fast", "-q",
                          "--trace-format", "json", "--trace"})
        args.push_back(a);
    const ProcessResult j = run_process(args, "", 120);
    EXPECT_EQ(j.exit_code, 0) << j.err;
    EXPECT_NE(j.err.find("\"function\":\"READ SCRATCHPAD\""), std::string::npos);
    EXPECT_NE(j.err.find("\"rom_name\":\"old\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Programs, MixedBusExample,
                         ::testing::Values(Program{"sim", {KESTREL_SIM_PATH}},
                                           Program{"emu", {KESTREL_EMU_PATH, KESTREL_ELF_PATH}}),
                         [](const auto &info) { return std::string(info.param.name); });

/* A transaction as the recorder closes it: MATCH ROM of `rom`, then `function` and its bytes. */
sim::Transaction addressed(const sim::RomCode &rom, std::uint8_t function, std::vector<std::uint8_t> written,
                           std::vector<std::uint8_t> read) {
    sim::Transaction tx;
    tx.rom_command = sim::ow::kMatchRom;
    tx.rom = rom;
    tx.function_command = function;
    tx.data_written = std::move(written);
    tx.data_read = std::move(read);
    return tx;
}

TEST(FamilyTrace, EachFamilysCommandsAreNamedByItsOwnTable) {
    struct Case {
        std::uint8_t family, command;
        std::vector<std::uint8_t> written, read;
        const char *text;  // in the text trace
        const char *name;  // in the JSON trace
    };
    const Case cases[] = {
        // 0xAA is READ SCRATCHPAD to a DS2431; to a DS18B20 it is no command.
        {sim::ow::kFamilyDs2431, 0xAA, {}, {1, 2, 3}, "READ SCRATCHPAD <- 01 02 03", "READ SCRATCHPAD"},
        {sim::ow::kFamilyDs18b20, 0xAA, {}, {}, "function command AA (unknown)", nullptr},
        // A DS18S20's scratchpad in half degrees, its settings TH and TL only.
        {sim::ow::kFamilyDs18s20,
         sim::ow::kReadScratchpad,
         {},
         {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, 0x6B},
         "CRC ok: 25.0 C in half degrees (25.0000 C by its counts), TH 75, TL 70",
         "READ SCRATCHPAD"},
        {sim::ow::kFamilyDs18s20,
         sim::ow::kWriteScratchpad,
         {0x64, 0x00},
         {},
         "-> 64 00: TH 100, TL 0",
         "WRITE SCRATCHPAD"},
        {0x22,
         sim::ow::kReadScratchpad,
         {},
         {0x58, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, 0xC2},
         "21.5000 C, 12-bit",
         "READ SCRATCHPAD"},  // a DS1822: the DS18B20's format
    };
    tools::TraceFormatter f;
    for (const Case &c : cases) {
        const sim::Transaction tx = addressed(sim::rom_from_seed(1, c.family), c.command, c.written, c.read);
        const std::string text = f.transaction(tx);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        const char *n = tools::TraceFormatter::function_command_name(tx);
        if (c.name)
            EXPECT_STREQ(n, c.name);
        else
            EXPECT_EQ(n, nullptr);
    }
}

}  // namespace
}  // namespace kestrel::test
