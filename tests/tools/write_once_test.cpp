/*
 * Write-once streams across forked copies, as the emulator's reverse
 * execution makes them: the process writes a first way on, a copy made
 * earlier then runs again from there, the same way or, after
 * write_once_part(), another. A file holds the run as the copy made it, cut to
 * its length; a pipe, which cannot be rewritten, gets the other way's bytes
 * from the parting point after what it had.
 */
#include "frontend/write_once.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace kestrel::tools {
namespace {

struct Case {
    const char *what;
    bool quiet;         // the copy only looks (a reverse-continue's search)
    const char *again;  // the copy writes this, then
    bool part;          // parts (a debugger's write, the run's end), then
    const char *then;   // writes this and closes
    const char *file;   // what the file then holds
    const char *pipe;   // what a pipe has had
};

// Written before the copy is made: "one\n"; by the first way after it: "two\nthree\n".
const Case kCases[] = {
    {"the same way again", false, "two\nthree\n", false, "", "one\ntwo\nthree\n", "one\ntwo\nthree\n"},
    {"another way from the parting point", false, "two\n", true, "TWO\n", "one\ntwo\nTWO\n",
     "one\ntwo\nthree\nTWO\n"},
    {"a longer other way", false, "two\n", true, "2\n3\n4\n5\n", "one\ntwo\n2\n3\n4\n5\n",
     "one\ntwo\nthree\n2\n3\n4\n5\n"},
    {"ended sooner", false, "two\n", true, "", "one\ntwo\n", "one\ntwo\nthree\n"},
    {"a copy that only looks", true, "two\n", true, "TWO\n", "one\ntwo\nthree\n", "one\ntwo\nthree\n"},
};

bool g_copy_quiet = false;

/* Runs the case on a stream onto `to`: returns after the copy has ended. */
void run(const Case &c, std::FILE *to) {
    write_once_quiet([] { return g_copy_quiet; });
    std::FILE *f = write_once(to, true);
    ASSERT_NE(f, nullptr);
    std::fputs("one\n", f);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        // The copy, asleep until the first way is written.
        char byte;
        ::close(go[1]);
        if (::read(go[0], &byte, 1) != 1) ::_exit(2);
        g_copy_quiet = c.quiet;
        std::fputs(c.again, f);
        std::fflush(f);
        if (c.part) write_once_part();
        std::fputs(c.then, f);
        ::_exit(std::fclose(f) == 0 ? 0 : 1);
    }
    ::close(go[0]);
    std::fputs("two\nthree\n", f);
    std::fflush(f);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
    std::fclose(f);  // the way undone: it has nothing more to write
    write_once_quiet({});
}

TEST(WriteOnce, AFileHoldsTheRunAsTheCopyThatRanAgainMadeIt) {
    test::TempDir dir("write-once");
    for (const Case &c : kCases) {
        const std::string path = (dir / "out").string();
        run(c, std::fopen(path.c_str(), "w"));
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file) << c.what;
    }
}

TEST(WriteOnce, APipeGetsTheOtherWayFromThePartingPointAfterWhatItHad) {
    for (const Case &c : kCases) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        run(c, ::fdopen(p[1], "w"));
        std::string got;
        char buf[256];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        ::close(p[0]);
        EXPECT_EQ(got, c.pipe) << c.what;
    }
}

}  // namespace
}  // namespace kestrel::tools
