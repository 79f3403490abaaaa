// Progress of long runs: the redrawn line and the heartbeat on a clock the
// test moves, and the three programs' stderr in a pipe, with and without -q.
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "subprocess.h"
#include "support/test_name.h"

namespace kestrel::tools {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressMeter::Clock;

/* A meter writing into a temporary file, on a clock the test sets. */
class Meter : public ::testing::Test {
  protected:
    // The meter reads the time through the lambda, so moving now_ moves its clock and no test has
    // to wait. The interval is 60 s in every mode. Call this first, because update() uses meter_
    // unchecked.
    void make(ProgressMode mode) {
        meter_ = std::make_unique<ProgressMeter>("prog", mode, file_, 60s, [this] { return now_; });
    }
    // Returns everything written since the start, not just what is new. Reading on to EOF leaves
    // the position at the end, so the meter's next output is appended, and C allows a write
    // straight after a read only if that read met the end of the file.
    std::string written() {
        std::fflush(file_);
        std::rewind(file_);
        std::string s;
        // c is an int so that EOF stays distinct from a byte of value 0xFF.
        for (int c; (c = std::fgetc(file_)) != EOF;) s += static_cast<char>(c);
        return s;
    }
    // asked_ counts how often the meter wanted the text, which lets a test show that an update
    // that is not due costs no formatting.
    void update(double share) {
        meter_->update(share, [&] {
            ++asked_;
            return "where";
        });
    }
    ~Meter() override { std::fclose(file_); }

    std::FILE *file_ = std::tmpfile();
    // Starts at the clock's epoch. Only differences matter to the tests.
    Clock::time_point now_{};
    std::unique_ptr<ProgressMeter> meter_;
    int asked_ = 0;
};

TEST_F(Meter, HeartbeatIsALineEveryIntervalOfWallTimeAndNothingBetween) {
    make(ProgressMode::Heartbeat);
    // A hundred steps of 500 ms make 50 s, which is still short of the 60 s interval.
    for (int i = 0; i < 100; ++i) {
        now_ += 500ms;  // 50 s
        update(0.1);
    }
    EXPECT_EQ(written(), "");
    EXPECT_EQ(asked_, 0);  // nothing due: the text is not even made
    now_ += 10s;           // 60 s
    update(0.25);
    // A quarter done in 60 s means 240 s in all, which leaves 180 s, or 3 min.
    EXPECT_EQ(written(), "prog: where (25 %), 1 min 0 s elapsed, about 3 min 0 s left\n");
    now_ += 59s;
    update(0.5);
    // The clock stands at 119 s, one second before the second beat, so the text has still been
    // made only once.
    EXPECT_EQ(asked_, 1);
    now_ += 1s;  // two minutes
    update(0.5);
    meter_->finish();
    now_ += 10min;
    update(0.9);  // after the end: nothing
    EXPECT_EQ(written(),
              "prog: where (25 %), 1 min 0 s elapsed, about 3 min 0 s left\n"
              "prog: where (50 %), 2 min 0 s elapsed, about 2 min 0 s left\n");
}

TEST_F(Meter, TerminalLineIsRedrawnInPlaceAndErasedForOtherOutputAndAtTheEnd) {
    make(ProgressMode::Terminal);
    now_ += 100ms;
    update(0.1);
    EXPECT_EQ(written(), "");  // not yet: at most four times a second
    now_ += 150ms;
    update(0.1);
    // The carriage return goes back to the start of the line, and the escape sequence after the
    // text clears what a longer earlier line left behind. After 250 ms at 10 %, 2.25 s remain,
    // shown as 2 s.
    const std::string line = "\rprog: where (10 %), 0 s elapsed, about 2 s left\033[K";
    EXPECT_EQ(written(), line);
    meter_->interrupt();
    meter_->interrupt();  // erased once
    // The line is already erased, so the note is written without another erase, and finish() then
    // finds nothing to clear either.
    meter_->note("checkpoint");
    meter_->finish();
    EXPECT_EQ(written(), line + "\r\033[K" + "prog: checkpoint\n");
}

TEST_F(Meter, QuietWritesNothing) {
    make(ProgressMode::Off);
    // An hour is far past any interval, so the silence comes from the mode and not from the clock.
    now_ += 1h;
    update(0.5);
    meter_->note("checkpoint");
    meter_->finish();
    EXPECT_EQ(written(), "");
    EXPECT_EQ(asked_, 0);
}

TEST(ProgressText, ShareElapsedAndTimeLeft) {
    // With a share of 0 there is no rate to work out the remaining time from.
    EXPECT_EQ(progress_text("w", 0.0, 5), "w (0 %), 5 s elapsed, time left unknown yet");
    // The percentage is cut, not rounded, so 100 % does not appear early. The time left is 3600 *
    // 0.001 / 0.999, about 3.6 s, and is rounded to 4 s.
    EXPECT_EQ(progress_text("w", 0.999, 3600), "w (99 %), 1 h 0 min elapsed, about 4 s left");
    EXPECT_EQ(progress_text("w", 1.5, 10), "w (100 %), 10 s elapsed, about 0 s left");  // clamped
    // Rounding to 120 s has to come before the split into minutes, or this would read "1 min 60
    // s".
    EXPECT_EQ(length_text(119.6), "2 min 0 s");
}

/* The programs as a CI runs them: stderr a pipe. */
struct ProgramCase {
    const char *name;
    // The program's path comes first. At least one argument must follow, because the test looks at
    // args[1].
    std::vector<std::string> args;
    const char *program;  // as each line names it
};

void PrintTo(const ProgramCase &c, std::ostream *os) {
    *os << c.name;
}

class Heartbeat : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Heartbeat, LinesInAPipeUnlessQuiet) {
    const ProgramCase &c = GetParam();
    // Only the emulator's row has the firmware as args[1], so a build without it skips that row
    // and still runs the others.
    if (c.args[1] == KESTREL_ELF_PATH && !std::filesystem::exists(KESTREL_ELF_PATH))
        GTEST_SKIP() << "no " KESTREL_ELF_PATH;
    // The dot does not match a newline, so the match stays within one line, and the newline at the
    // end requires that line to be complete.
    const std::regex line(std::string("(^|\n)") + c.program +
                          ": .* \\([0-9]+ %\\), [0-9].* elapsed, (about .* left|time left unknown yet)\n");
    std::vector<std::string> args = c.args;
    // The interval is very short so that even a --fast run lasts for at least one beat.
    args.insert(args.end(), {"--heartbeat", "0.02"});
    const test::ProcessResult shown = test::run_process(args, "", 120);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(std::regex_search(shown.err, line)) << shown.err;
    // A carriage return would mean that the program took the pipe for a terminal.
    EXPECT_EQ(shown.err.find('\r'), std::string::npos) << "no redrawing in a pipe";
    // -q is added to the same arguments, so it has to win over the --heartbeat that is still
    // there.
    args.push_back("-q");
    const test::ProcessResult quiet = test::run_process(args, "", 120);
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_FALSE(std::regex_search(quiet.err, line)) << quiet.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, Heartbeat,
                         ::testing::Values(ProgramCase{"kestrel_sim",
                                                       {KESTREL_SIM_PATH, "--fast", "--seconds", "60",
                                                        "--keys", "462"},
                                                       "kestrel-sim"},
                                           ProgramCase{"kestrel_emu",
                                                       {KESTREL_EMU_PATH, KESTREL_ELF_PATH, "--fast",
                                                        "--seconds", "20", "--keys", "462"},
                                                       "kestrel-emu"},
                                           ProgramCase{"kestrel_reliability_soak",
                                                       {KESTREL_RELIABILITY_PATH, "soak", "--minutes", "1"},
                                                       "kestrel-reliability"}),
                         ::kestrel::test::PrintedName());

}  // namespace
}  // namespace kestrel::tools
