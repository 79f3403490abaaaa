// A fuzzer's own flags go between its name and the command line's arguments,
// so that the command line, read last, overrides them.
#include "own_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrel::fuzz::OwnFlags;

// Runs OwnFlags over a main()-style argument vector and returns the resulting line as strings.
// They are copied because given, whose buffers argv points into, goes when this returns.
std::vector<std::string> line_of(const char *flags, std::vector<std::string> given) {
    std::vector<char *> argv;
    for (std::string &a : given) argv.push_back(a.data());
    // main() gets a null after its last argument, so this list ends in one too; argc does not
    // count it.
    argv.push_back(nullptr);
    OwnFlags line(flags, static_cast<int>(given.size()), argv.data());
    std::vector<std::string> out;
    for (int i = 0; i < line.argc(); i++) out.emplace_back(line.argv()[i]);
    EXPECT_EQ(line.argv()[line.argc()], nullptr);
    return out;
}

TEST(OwnFlags, GoAfterTheNameAndBeforeTheCommandLine) {
    struct Case {
        const char *flags;
        std::vector<std::string> given, expect;
    };
    // Stray spaces make no empty arguments, a repeated -a keeps both entries in order, and without
    // a name the flags stand alone.
    const Case cases[] = {
        {"", {"fuzz", "-runs=5", "corpus"}, {"fuzz", "-runs=5", "corpus"}},
        {"-a=1", {"fuzz"}, {"fuzz", "-a=1"}},
        {"-a=1", {"fuzz", "-a=0", "corpus"}, {"fuzz", "-a=1", "-a=0", "corpus"}},
        {" -a=1  -b=2 ", {"fuzz", "crash-input"}, {"fuzz", "-a=1", "-b=2", "crash-input"}},
        {"-a=1", {}, {"-a=1"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(line_of(c.flags, c.given), c.expect) << "flags \"" << c.flags << "\"";
}

}  // namespace
