// The value syntaxes shared by the command line and scenario files.
#include "frontend/values.h"

#include <gtest/gtest.h>

#include "frontend/rig.h"
#include "support/test_name.h"

namespace kestrel::tools {
namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;

// A text and the time it stands for; nullopt means that the parser must refuse it.
struct TimeCase {
    const char *text;
    std::optional<sim::Nanos> expect;
};

// googletest finds this overload by the argument's type and uses it in failure messages; the
// quotes make an empty text or outer blanks visible.
void PrintTo(const TimeCase &c, std::ostream *os) {
    *os << '"' << c.text << '"';
}

class TimeSyntax : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeSyntax, ParsesOrSaysWhy) {
    const auto &c = GetParam();
    const auto t = parse_time(c.text);
    if (c.expect) {
        // ASSERT, because the next line reads the value, which is there only on success.
        ASSERT_TRUE(t) << t.error;
        EXPECT_EQ(*t, *c.expect);
    } else {
        EXPECT_FALSE(t);
        EXPECT_NE(t.error.find(c.text), std::string::npos) << t.error;  // the reason quotes the text
        EXPECT_EQ(t.error.find('\n'), std::string::npos);
    }
}

// A number without a unit is in seconds, so "0.000001" is 1 us, and blanks around number and unit
// are allowed. Negative, hexadecimal and non-finite numbers are refused, and so is "25h".
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeSyntax,
    ::testing::Values(TimeCase{"1.5s", 1500 * kMs}, TimeCase{"250ms", 250 * kMs}, TimeCase{"40us", 40 * kUs},
                      TimeCase{"40\xC2\xB5s", 40 * kUs}, TimeCase{"100ns", 100}, TimeCase{"2min", 120 * kSec},
                      TimeCase{"3", 3 * kSec}, TimeCase{"0.000001", 1 * kUs}, TimeCase{" 5 s ", 5 * kSec},
                      TimeCase{"0", 0}, TimeCase{"-1s", std::nullopt}, TimeCase{"5x", std::nullopt},
                      TimeCase{"s", std::nullopt}, TimeCase{"", std::nullopt}, TimeCase{"nan", std::nullopt},
                      TimeCase{"1e30s", std::nullopt}, TimeCase{"25h", std::nullopt},
                      TimeCase{"0x10s", std::nullopt}),
    [](const auto &info) { return "text_" + ::kestrel::test::case_name(info.param.text); });

TEST(KeyScript, CharactersPausesAndEscapes) {
    const auto s = parse_key_script("4{1.5s}1\\n\\x1d\\{{250ms}{250ms}2");
    ASSERT_TRUE(s) << s.error;
    // A pause is stored as the gap before the next key, and pauses in a row add up: 250 ms + 250
    // ms gives '2' a gap of 500 ms. An escaped brace is a plain key and opens no pause.
    const std::vector<ScriptKey> want = {
        {'4', 0}, {'1', 1500 * kMs}, {'\n', 0}, {0x1D, 0}, {'{', 0}, {'2', 500 * kMs},
    };
    EXPECT_EQ(*s, want);
}

// With no key left to carry the gap, the pause gets an entry of its own, so "2{3s}" gives two
// entries.
TEST(KeyScript, TrailingPauseIsKeptWithoutAKey) {
    const auto s = parse_key_script("2{3s}");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->size(), 2u);
    EXPECT_TRUE((*s)[1].pause_only);
    EXPECT_EQ((*s)[1].gap, 3 * kSec);
}

TEST(KeyScript, BrokenScriptsSayWhere) {
    // In turn: a pause not closed, a pause that is no time, an unknown escape, a hex escape one
    // digit short, and a backslash with nothing after it.
    for (const char *bad : {"4{1s", "4{soon}", "\\q", "\\x4", "abc\\"}) {
        const auto s = parse_key_script(bad);
        EXPECT_FALSE(s) << bad;
        EXPECT_FALSE(s.error.empty()) << bad;
    }
}

// For a text that must be refused, expect is left empty and never compared.
struct FaultCase {
    const char *text;
    bool ok;
    FaultSpec expect;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.text;
}

class FaultSyntax : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSyntax, Parses) {
    const auto &c = GetParam();
    const auto f = parse_fault(c.text);
    EXPECT_EQ(static_cast<bool>(f), c.ok) << c.text << ": " << f.error;
    // EXPECT_EQ above does not stop the test, so f is checked again before it is read.
    if (c.ok && f) {
        EXPECT_EQ(*f, c.expect);
    }
    if (!c.ok) {
        EXPECT_FALSE(f.error.empty());
    }
}

// Sensors are numbered from 1: a fault without a number gets 0, while a written ":0" is refused. A
// short concerns the whole line, so "short@5s:1" is refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSyntax,
    ::testing::Values(FaultCase{"unplug@5s:2", true, {FaultKind::Unplug, 5 * kSec, 2, 0}},
                      FaultCase{"short@10s", true, {FaultKind::Short, 10 * kSec, 0, 0}},
                      FaultCase{"unshort@12s", true, {FaultKind::Unshort, 12 * kSec, 0, 0}},
                      FaultCase{"stuck@3s:1", true, {FaultKind::Stuck, 3 * kSec, 1, 0}},
                      FaultCase{"flip@2s:1", true, {FaultKind::Flip, 2 * kSec, 1, 0}},
                      FaultCase{"por@8s:3", true, {FaultKind::PowerOnReset, 8 * kSec, 3, 0}},
                      FaultCase{"replug@9s:2", true, {FaultKind::Replug, 9 * kSec, 2, 0}},
                      FaultCase{"unplug@1.5", true, {FaultKind::Unplug, 1500 * kMs, 0, 0}},
                      FaultCase{"unplug", false, {}}, FaultCase{"melt@5s", false, {}},
                      FaultCase{"unplug@soon", false, {}}, FaultCase{"unplug@5s:0", false, {}},
                      FaultCase{"unplug@5s:x", false, {}}, FaultCase{"short@5s:1", false, {}},
                      FaultCase{"@5s", false, {}}),
    ::kestrel::test::PrintedName());

// The whole text must be the number: "12.5C" fails on its unit, and "3.0" is no integer even
// though its value is whole.
TEST(Numbers, WholeTextOnly) {
    EXPECT_TRUE(parse_number("-12.5"));
    EXPECT_FALSE(parse_number("12.5C"));
    EXPECT_FALSE(parse_number("inf"));
    EXPECT_TRUE(parse_integer("64", 0, 128));
    EXPECT_FALSE(parse_integer("129", 0, 128));
    EXPECT_FALSE(parse_integer("-1", 0, 128));
    EXPECT_FALSE(parse_integer("3.0", 0, 128));
}

}  // namespace
}  // namespace kestrel::tools
