// The terminal's escape keys: what each sequence after Ctrl-] does, and that
// nothing of a command reaches the board.
#include "frontend/escape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace kestrel::tools {
namespace {

using Kind = EscapeAction::Kind;

/* The actions of a key sequence, the plain keys and echoes dropped. */
std::vector<EscapeAction> commands(EscapeKeys &k, const std::string &keys) {
    std::vector<EscapeAction> out;
    for (char c : keys) {
        EscapeAction a = k.feed(static_cast<std::uint8_t>(c));
        // Kind::Key is kept: a byte of a command that went through to the board would show up here
        // as one more action and break the count of one that the table test asks for.
        if (a.kind != Kind::Echo && a.kind != Kind::None) out.push_back(a);
    }
    return out;
}

struct Sequence {
    const char *keys;
    Kind kind;
    // Compared only when kind is Fault, as is sensor; the other rows fill both with placeholders.
    FaultKind fault;
    unsigned sensor;
};

class EscapeSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(EscapeSequences, DoWhatTheListSays) {
    // Three sensors: the table uses 3 as the highest number accepted and 4 as the first one
    // refused, which brings up the help.
    EscapeKeys k(3);
    const auto acts = commands(k, GetParam().keys);
    ASSERT_EQ(acts.size(), 1u) << GetParam().keys;
    EXPECT_EQ(acts[0].kind, GetParam().kind);
    if (GetParam().kind == Kind::Fault) {
        EXPECT_EQ(acts[0].fault, GetParam().fault);
        EXPECT_EQ(acts[0].sensor, GetParam().sensor);
    }
    // Afterwards keys go to the board again.
    EXPECT_EQ(k.feed('1').kind, Kind::Key);
}

// In "\x1dr13\x7f\r" the DEL byte rubs out the 3, which leaves sensor 1, and no number at all
// means sensor 0. A hex escape in C++ swallows every hex digit after it, so a new command letter
// from a to f needs the string split after \x1d.
INSTANTIATE_TEST_SUITE_P(Table, EscapeSequences,
                         ::testing::Values(Sequence{"\x1dq", Kind::Quit, {}, 0},
                                           Sequence{"\x1d\x1d", Kind::Quit, {}, 0},
                                           Sequence{"\x1du2\r", Kind::Fault, FaultKind::Unplug, 2},
                                           Sequence{"\x1du\r", Kind::Fault, FaultKind::Unplug, 0},
                                           Sequence{"\x1dr13\x7f\r", Kind::Fault, FaultKind::Replug, 1},
                                           Sequence{"\x1dp3\n", Kind::Fault, FaultKind::PowerOnReset, 3},
                                           Sequence{"\x1ds", Kind::Fault, FaultKind::Short, 0},
                                           Sequence{"\x1do", Kind::Fault, FaultKind::Unshort, 0},
                                           Sequence{"\x1d?", Kind::Help, {}, 0},
                                           Sequence{"\x1dx", Kind::Help, {}, 0},
                                           Sequence{"\x1du4\r", Kind::Help, {}, 0},  // no sensor 4
                                           Sequence{"\x1du1x", Kind::Help, {}, 0}),  // not a number
                         [](const auto &info) {
                             // Ctrl-] and the other control bytes spelt in hex.
                             std::string n;
                             for (char ch : std::string(info.param.keys)) {
                                 const auto b = static_cast<unsigned char>(ch);
                                 char hex[8];
                                 // "\x1d?" becomes x1dx3f. Two hex digits, the x and the
                                 // terminator take 4 of the 8 bytes.
                                 std::snprintf(hex, sizeof hex, "x%02x", b);
                                 n += std::isalnum(b) ? std::string(1, ch) : std::string(hex);
                             }
                             return n;
                         });

TEST(EscapeKeys, PlainKeysPassAndACancelledCommandSendsNothing) {
    EscapeKeys k(1);
    // Ctrl-C and Esc are in the list because outside a command they belong to the board like any
    // letter.
    for (std::uint8_t b : {std::uint8_t{'m'}, std::uint8_t{'4'}, std::uint8_t{0x03}, std::uint8_t{0x1B}}) {
        const EscapeAction a = k.feed(b);
        EXPECT_EQ(a.kind, Kind::Key);
        EXPECT_EQ(a.key, b);
    }
    EXPECT_EQ(k.feed(0x1D).kind, Kind::Echo);
    EXPECT_EQ(k.feed('u').kind, Kind::Echo);
    EXPECT_EQ(k.feed('1').kind, Kind::Echo);
    // The same Esc byte that passed as a key above now ends the command, because Ctrl-] opened
    // one.
    const EscapeAction esc = k.feed(0x1B);
    EXPECT_EQ(esc.kind, Kind::Echo);
    EXPECT_NE(esc.message.find("cancelled"), std::string::npos);
    EXPECT_EQ(k.feed('\r').kind, Kind::Key);  // the command is gone: Enter is a key again
    EXPECT_NE(EscapeKeys::help().find("q or Ctrl-]"), std::string::npos);
}

}  // namespace
}  // namespace kestrel::tools
