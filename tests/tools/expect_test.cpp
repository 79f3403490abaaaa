// Expectations: how entries are read and checked, and how each kind is decided
// from the events of a run.
#include "frontend/expect.h"

#include <gtest/gtest.h>

#include "onewire/rom.h"
#include "support/test_name.h"

namespace kestrel::tools {
namespace {

using sim::kMs;
using sim::kSec;
using State = Verdict::State;

// Builds what most tests here start from. Entries are numbered from 1 as on a command line, and
// bus sensor n has the code of seed n, which lets a test name a sensor's code by its number. The
// powered flag is read through its pointer at each call, so a test can unplug and replug the
// sensors after construction; the flag must outlive the result, and null means that all are
// powered.
Expectations make(std::vector<std::string> fields, unsigned sensors = 2, const bool *powered = nullptr) {
    std::vector<ExpectSpec> specs;
    for (std::size_t i = 0; i < fields.size(); ++i)
        specs.push_back(parse_expect_option(fields[i], static_cast<unsigned>(i + 1)));
    ExpectBus bus;
    for (unsigned s = 0; s < sensors; ++s) bus.roms.push_back(sim::rom_from_seed(s + 1));
    bus.powered = [powered](unsigned) { return powered == nullptr || *powered; };
    return Expectations(std::move(specs), std::move(bus));
}

TEST(Expectations, ASensorTheBusLacksIsBadInputNotAFailedCheck) {
    // An empty string is the answer for no complaint. Sensor 2 is the highest number a bus of two
    // has.
    EXPECT_EQ(check_sensors({parse_expect_option("command = 'CONVERT T', sensor = 2", 1)}, 2), "");
    EXPECT_EQ(check_sensors({parse_expect_option("line = 'x'", 1),
                             parse_expect_option("sensor = 3, command = '0x44'", 2)},
                            2),
              "--expect 2: sensor: there is no sensor 3 (the bus has 2 sensors)");
    // The parser gets only the text and its number, not the bus, so the refusal has to come from
    // building the Expectations.
    EXPECT_THROW(make({"command = 'CONVERT T', sensor = 1"}, 0), ExpectError);
}

struct BadEntry {
    const char *fields;
    // It also names the case, so it must differ from the other rows' in its letters and digits,
    // not just in punctuation.
    const char *message;  // a part of the one-line error
};

class BadExpect : public ::testing::TestWithParam<BadEntry> {};

TEST_P(BadExpect, NamesTheOptionTheFieldAndWhy) {
    try {
        // The option number is 3 for each row, so the "--expect 3" looked for below comes from
        // this argument and not from the entry's text.
        parse_expect_option(GetParam().fields, 3);
        FAIL() << "accepted: " << GetParam().fields;
    } catch (const ExpectError &e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("--expect 3"), std::string::npos) << msg;
        EXPECT_NE(msg.find(GetParam().message), std::string::npos) << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadExpect,
    ::testing::Values(BadEntry{"", "says nothing to expect"},
                      BadEntry{"line = \"a\", regex = \"b\"", "give one of"},
                      BadEntry{"regex = \"(\"", "regex: '(' is not a regular expression"},
                      BadEntry{"line = \"a\", within = \"0s\"", "within: must be longer than 0"},
                      BadEntry{"line = \"a\", within = \"1s\", until = \"2s\"", "within or until"},
                      BadEntry{"line = \"a\", after = \"3s\", until = \"2s\"", "must be later than after"},
                      BadEntry{"line = \"a\", after_key = \"12\"", "expected one key"},
                      BadEntry{"line = \"a\", within = \"-1s\"", "within"},
                      BadEntry{"line = \"a\", witin = \"1s\"", "witin: unknown field"},
                      BadEntry{"command = \"CONVERT T\"", "sensor: missing"},
                      BadEntry{"command = \"FROB\", sensor = 1", "is not a 1-Wire command"},
                      BadEntry{"bus_clean = false", "the only value is true"},
                      BadEntry{"line = Hotovo", "is not TOML fields"}),
    [](const auto &info) { return ::kestrel::test::case_name(info.param.message); });

TEST(ExpectFile, ErrorsNameFileLineAndEntry) {
    const std::string text =
        "[[sensor]]\n\n[[expect]]\nline = \"x\"\n\n[[expect]]\nregex = \"ok\"\nwithin = \"soon\"\n";
    try {
        parse_expectations(text, "t.toml");
        FAIL();
    } catch (const ExpectError &e) {
        // The first 28 characters are exactly the place with its colon and space; the wording of
        // the reason after it is left free.
        EXPECT_EQ(std::string(e.what()).substr(0, 28), "t.toml:8: expect[2].within: ") << e.what();
    }
    const auto specs = parse_expectations("[[expect]]\nline = \"Hotovo\"\nafter_key = \"4\"\n", "t.toml");
    ASSERT_EQ(specs.size(), 1u);
    // An entry's origin is the line of its [[expect]] header, while an error points to the line of
    // the field.
    EXPECT_EQ(specs[0].origin, "t.toml:1");
    EXPECT_EQ(specs[0].after_key, std::optional<std::uint8_t>('4'));
}

// The second half of the pair is true for a command of the ROM layer, such as MATCH ROM (0x55) or
// 0xF0, and false for a function command such as CONVERT T (0x44). A code given in hex is sorted
// the same way as a name.
TEST(CommandNames, ByNameInAnyCaseOrByCode) {
    EXPECT_EQ(parse_command_name("CONVERT T"), std::make_pair(std::uint8_t{0x44}, false));
    EXPECT_EQ(parse_command_name("read_scratchpad"), std::make_pair(std::uint8_t{0xBE}, false));
    EXPECT_EQ(parse_command_name("Match ROM"), std::make_pair(std::uint8_t{0x55}, true));
    EXPECT_EQ(parse_command_name("0x48"), std::make_pair(std::uint8_t{0x48}, false));
    EXPECT_EQ(parse_command_name("0xF0"), std::make_pair(std::uint8_t{0xF0}, true));
    EXPECT_FALSE(parse_command_name("0xZZ"));
    // The start of a name is not enough; the whole name has to match.
    EXPECT_FALSE(parse_command_name("CONVERT"));
}

TEST(LineExpectations, MetInsideTheWindowFailedAfterIt) {
    auto e = make({"line = \"Hotovo\", after_key = \"4\", within = \"2s\"",
                   "regex = '^1\\.snimac: ', after = \"1s\", until = \"3s\""});
    e.on_line("Hotovo", 500 * kMs);  // before the key: does not count
    // Opens the first entry's window: from 1 s, with 2 s allowed, it closes at 3 s.
    e.on_key('4', 1 * kSec);
    e.on_line("1.snimac: 21.50 C", 1500 * kMs);
    EXPECT_EQ(e.verdict(1).state, State::Met);
    // Still 100 ms before the end, so the missing line is not yet a failure.
    e.advance(2900 * kMs);
    EXPECT_EQ(e.verdict(0).state, State::Pending);
    e.on_line("Hotovo", 3001 * kMs);  // the window closed at 3 s
    e.advance(3001 * kMs);
    EXPECT_EQ(e.verdict(0).state, State::Failed);
    // The verdict carries the moment the window closed, not the 3001 ms at which the call that
    // noticed it came.
    EXPECT_EQ(e.verdict(0).at, 3 * kSec);
    EXPECT_NE(e.verdict(0).reason.find("after key '4' at 1 s to 3 s"), std::string::npos)
        << e.verdict(0).reason;
    // The reason also quotes a line that did arrive in the window, to show what the console said
    // instead.
    EXPECT_NE(e.verdict(0).reason.find("'1.snimac: 21.50 C'"), std::string::npos) << e.verdict(0).reason;
    EXPECT_TRUE(e.all_decided());
    EXPECT_TRUE(e.any_failed());
}

TEST(Windows, BothEndsAreInside) {
    // A window opens at 1 s (a time, or a key typed then) and ends at 2 s: a line
    // exactly at either end counts, one a nanosecond outside does not.
    const std::string windows[] = {"after = '1s', until = '2s'", "after = '1s', within = '1s'",
                                   "after_key = '4', within = '1s'"};
    struct Case {
        sim::Nanos at;
        State line, no_line;
    };
    // The two columns are opposites in each row: the line that meets one entry is the line that
    // fails the other.
    const Case cases[] = {{1 * kSec - 1, State::Failed, State::Met},
                          {1 * kSec, State::Met, State::Failed},
                          {2 * kSec, State::Met, State::Failed},
                          {2 * kSec + 1, State::Failed, State::Met}};
    for (const std::string &w : windows) {
        for (const Case &c : cases) {
            SCOPED_TRACE(w + ", line at " + std::to_string(c.at) + " ns");
            Expectations e = make({"line = 'x', " + w, "no_line = 'x', " + w});
            // The key goes in first even for the row whose line came 1 ns before it, so the
            // verdict has to follow the time given with the line and not the order of the calls.
            // For the windows set by after the key makes no difference.
            e.on_key('4', 1 * kSec);
            e.on_line("x", c.at);
            // Past the end of each window, so that neither entry can still be pending when it is
            // compared.
            e.advance(3 * kSec);
            EXPECT_EQ(e.verdict(0).state, c.line);
            EXPECT_EQ(e.verdict(1).state, c.no_line);
        }
    }
}

TEST(NegativeExpectations, FailAtTheFirstMatchMetWhenTheWindowCloses) {
    auto e =
        make({"no_line = \"Chyba\", until = \"10s\"",
              "no_regex = \"Chyba\", after = \"20s\", within = \"5s\"", "bus_clean = true, until = \"4s\""});
    // 12 s is after the first entry's end at 10 s and before the second opens at 20 s, so it may
    // fail neither of them.
    e.on_line("Chyba", 12 * kSec);                                               // between the windows
    e.on_finding(sim::Finding{sim::Window::ResetHighShort, 1 * kSec, 0, 0, 0});  // a margin is no break
    // Closes the windows that end at 10 s and at 4 s; the one that opens at 20 s is left
    // undecided.
    e.advance(11 * kSec);
    EXPECT_EQ(e.verdict(0).state, State::Met);
    EXPECT_EQ(e.verdict(2).state, State::Met);
    e.on_line("Chyba", 21 * kSec);
    // No advance is needed: one match settles a negative entry on the spot, although its window
    // runs on to 25 s, which is 20 s plus the 5 s of within.
    EXPECT_EQ(e.verdict(1).state, State::Failed);
    EXPECT_NE(e.verdict(1).reason.find("'Chyba' at 21 s (window from 20 s to 25 s)"), std::string::npos)
        << e.verdict(1).reason;

    auto f = make({"bus_clean = true"});
    // With no end given the window lasts as long as the run, and a broken timing window fails it
    // at once.
    f.on_finding(sim::Finding{sim::Window::Write1Low, 2 * kSec, 20000, 1000, 15000});
    EXPECT_EQ(f.verdict(0).state, State::Failed);
    EXPECT_NE(f.verdict(0).reason.find("write-1 low"), std::string::npos) << f.verdict(0).reason;
}

TEST(CommandExpectations, MatchRomToTheSensorOrSkipRomWithItPresent) {
    bool powered = false;
    auto e = make(
        {"sensor = 2, command = \"CONVERT T\"", "sensor = 1, command = \"READ SCRATCHPAD\", until = \"1s\"",
         "sensor = 1, command = \"CONVERT T\""},
        2, &powered);  // (a sensor 3 would be bad input: ASensorTheBusLacksIsBadInputNotAFailedCheck)
    sim::Transaction tx;
    tx.start = 100 * kMs;
    tx.reset = sim::ResetRecord{};
    tx.reset->first_low_sample = 70000;
    // 0x55 is MATCH ROM, which addresses one sensor by its code, so tx.rom must be set with it.
    tx.rom_command = 0x55;
    tx.rom = sim::rom_from_seed(1);  // sensor 1's
    tx.function_command = 0x44;
    e.on_transaction(tx);  // sent to sensor 1's code while it is unplugged: nobody hears it
    EXPECT_EQ(e.verdict(2).state, State::Pending);
    // The Expectations look at this flag again for the next transaction, so the same record that
    // was ignored now counts.
    powered = true;
    e.on_transaction(tx);
    EXPECT_EQ(e.verdict(2).state, State::Met);
    // Sensor 2 is present too, but the code sent was that of sensor 1.
    EXPECT_EQ(e.verdict(0).state, State::Pending);
    tx.rom_command = 0xCC;  // SKIP ROM: every sensor present
    // SKIP ROM carries no code, so the one left from the transaction before has to go.
    tx.rom.reset();
    e.on_transaction(tx);
    EXPECT_EQ(e.verdict(0).state, State::Met);
    e.advance(2 * kSec);
    // No READ SCRATCHPAD was sent at all, and 2 s is past the end at 1 s.
    EXPECT_EQ(e.verdict(1).state, State::Failed);
}

TEST(RunEnd, DecidesWhatIsOpen) {
    auto e = make({"line = \"Hotovo\"", "no_line = \"Chyba\"", "line = \"x\", after_key = \"9\"",
                   "no_line = \"x\", until = \"30s\""});
    // Only the last entry has an end known in advance. Two run until the run ends, and the third
    // waits for a key, so its window has not even opened.
    EXPECT_EQ(e.pending_deadline(), std::optional<sim::Nanos>(30 * kSec));
    e.finish(10 * kSec);
    EXPECT_EQ(e.verdict(0).state, State::Failed);
    // With no end of its own the window closes together with the run, and silence up to then is
    // enough.
    EXPECT_EQ(e.verdict(1).state, State::Met);
    EXPECT_EQ(e.verdict(2).state, State::Failed);
    EXPECT_NE(e.verdict(2).reason.find("key '9' was never typed"), std::string::npos);
    EXPECT_EQ(e.verdict(3).state, State::Failed);  // the run ended inside its window
    EXPECT_NE(e.verdict(3).reason.find("the run ended at 10"), std::string::npos) << e.verdict(3).reason;

    // Of the four entries only the second is met, which gives the 1 and the 3 in the summary.
    const std::string report = e.report();
    EXPECT_NE(report.find("expectation failed: --expect 1: the line 'Hotovo': not seen"), std::string::npos)
        << report;
    EXPECT_NE(report.find("4 expectations: 1 met, 3 failed"), std::string::npos) << report;
    // One duration for each entry, in their order: the second entry's 1.5 comes back as its time
    // below. The "<" in the name checks that attribute values are escaped.
    const std::string xml = e.junit("a<b.toml", "kestrel-sim", {0.25, 1.5, 0.5, 2});
    EXPECT_NE(xml.find("<testsuite name=\"a&lt;b.toml\" tests=\"4\" failures=\"3\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"key '9'"), std::string::npos) << xml;
    // time: how long the case took (wall); the virtual time it was decided at is a property.
    EXPECT_NE(
        xml.find("name=\"--expect 2: " + e.spec(1).name +
                 "\" time=\"1.500000\">\n"
                 "      <properties><property name=\"decided_at_s\" value=\"10.000000\"/></properties>\n"),
        std::string::npos)
        << xml;
    // The suite's time is 2 s, the largest of the four durations, and not their sum of 4.25 s.
    EXPECT_NE(xml.find("failures=\"3\" errors=\"0\" skipped=\"0\" time=\"2.000000\">"), std::string::npos)
        << xml;
}

// What a run cannot check (a board's serial port does not see the bus, nor
// strike a fault) is neither met nor failed: counted, and skipped in JUnit.
TEST(NotChecked, IsCountedAndSkippedNeverMet) {
    auto e = make({"line = \"Hotovo\"", "bus_clean = true"});
    // The index counts from 0, so this is the entry that the report calls --expect 2.
    e.skip(1, "the bus is not seen");
    // Something that is no expectation but still has to be told: it adds a case to the JUnit file
    // without adding to the number of expectations.
    e.not_checked("fault[1]", "unplug sensor 1 at 3 s", "not struck");
    e.on_line("Hotovo", 1 * kSec);
    e.finish(2 * kSec);
    EXPECT_TRUE(e.all_decided());
    EXPECT_FALSE(e.any_failed());
    // The end of the run would have met a bus_clean entry without findings; one that was skipped
    // stays skipped.
    EXPECT_EQ(e.verdict(1).state, State::Skipped);
    const std::string report = e.report();
    EXPECT_NE(report.find("not checked: --expect 2: no timing window broken: the bus is not seen\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("not checked: fault[1]: unplug sensor 1 at 3 s: not struck\n"), std::string::npos)
        << report;
    // The two not checked are the skipped entry and the fault, while the 2 in front counts entries
    // only. JUnit counts all three as tests.
    EXPECT_NE(report.find("2 expectations: 1 met, 0 failed; 2 not checked (JUnit skipped)\n"),
              std::string::npos)
        << report;
    const std::string xml = e.junit("s", "kestrel-board");
    EXPECT_NE(xml.find("tests=\"3\" failures=\"0\" errors=\"0\" skipped=\"2\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"the bus is not seen\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"fault[1]: unplug sensor 1 at 3 s\" time=\"0.000000\">\n      <skipped "
                       "message=\"not struck\"/>"),
              std::string::npos)
        << xml;
}

}  // namespace
}  // namespace kestrel::tools
