// The programs under hostile input, one row per case: what is run, the exit
// status and the message it must give, and the memory it may take on the way.
// Pipe and pseudo-terminal floods are in flood.py.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

// A new program needs a case in program_path too, and the test treats Reliability and Emu
// specially.
enum class Program { Sim, Emu, Reliability, RecordBus, Bench };

/* What some rows add: a signal during the run, a file the run must leave. */
struct Extra {
    // Each default here switches its check off, so a row names only what it needs. 0 stands for no
    // signal.
    int signal = 0;  // sent once, `signal_after` wall seconds into the run
    double signal_after = 0;
    bool stdout_unread = false;  // stdout a pipe nobody reads: it fills
    // The path is relative to the fixture's folder, and the file is read after the program has
    // ended. An empty name skips the check.
    const char *file = "";       // under {dir}: after the run it holds `file_has`
    const char *file_has = "";
    // An upper bound, for programs that print a report besides the reason. Rows of the reliability
    // tool ignore it, since the test allows those two lines.
    std::size_t err_lines = 1;   // lines on stderr at most when `err` is given
    // Empty means no check, and the test has to ask for that: an empty string is found in any
    // text, so the comparison would otherwise fail for each row.
    const char *out_lacks = "";  // never in stdout
    const char *err_lacks = "";  // never in stderr
};

// Rows fill this by position, so the order of the fields is part of the table: a field added in
// the middle shifts the values of the rows that give more than the first five. The strings are
// bare pointers, so whatever they point to must live until the last test has run; literals do.
struct Hostile {
    const char *name;
    Program program;
    std::vector<std::string> args;  // "{dir}" is the fixture's folder, "{elf}" the firmware image
    int exit_code;
    // Empty also turns off the limit on the number of lines: stderr may then hold anything.
    const char *err;       // in the one line on stderr ("" for none expected)
    // Empty matches any output, as searching for an empty string succeeds at the start.
    const char *out = "";  // in stdout
    const char *stdout_path = "";
    std::size_t max_rss_mb = 400;  // far above a run's few tens of MB under ASan, far below a runaway's
    double limit_seconds = 30;
    // After the limits, so a row that redirects stderr has to spell out 400 and 30 to reach it.
    const char *stderr_path = "";
    Extra extra{};
};

// C++ does not let one initialiser mix values by position with values by name. This keeps the row
// positional and lets the extras be named, as in {.signal = SIGINT, .signal_after = 1}; the row is
// taken by value and handed back with them set.
Hostile with(Hostile h, Extra e) {
    h.extra = e;
    return h;
}

// GoogleTest finds this overload by the argument's namespace and prints the name in place of the
// struct's raw bytes.
void PrintTo(const Hostile &c, std::ostream *os) {
    *os << c.name;
}

/* "a.a.a...": a TOML key of `parts` dotted parts. */
std::string dotted_key(int parts) {
    // The first part is already here and the loop adds the other parts - 1: dotted_key(3) is
    // "a.a.a", and dotted_key(20000) is 39999 characters long.
    std::string key = "a";
    for (int i = 1; i < parts; ++i) key += ".a";
    return key;
}

/* Files of every wrong kind, made once for the whole table. */
class HostileFiles : public ::testing::Environment {
  public:
    // Worked out again at each call rather than stored, so the table, the tests and the clean-up
    // agree without sharing state. The process id keeps two runs side by side in different
    // folders.
    static fs::path dir() {
        return fs::temp_directory_path() / ("kestrel-hostile-" + std::to_string(::getpid()));
    }
    // Runs once, before the first test, and the rows only refer to these files by name. Within it
    // the order matters just where one file is made from another; a scenario may name a table that
    // is written further down, because nothing opens either before the tests start.
    void SetUp() override {
        const fs::path d = dir();
        // Makes the fixture's folder as well, being its parent, so this must come before the
        // files. The FIFO after it never gets a writer: a program that simply opened it for
        // reading would hang until the time limit instead of naming it.
        fs::create_directories(d / "subdir");
        ::mkfifo((d / "fifo").c_str(), 0600);
        write(d / "empty.csv", "");
        write(d / "bad-first-row.csv", "1x,20\n2s,21\n");
        write(d / "header.csv", "time,T1\n0s,20\n2s,21\n");
        // Each pair becomes a scenario of one sensor whose temperature comes from that file, so a
        // row can reach the CSV reader through the command line. "csv-zero" becomes csv-zero.toml,
        // which names /dev/zero.
        for (const auto &[name, file] :
             std::vector<std::pair<std::string, std::string>>{{"csv-zero", "/dev/zero"},
                                                              {"csv-fifo", "fifo"},
                                                              {"csv-dir", "subdir"},
                                                              {"csv-empty-path", ""},
                                                              {"csv-empty", "empty.csv"},
                                                              {"csv-bad-first-row", "bad-first-row.csv"},
                                                              {"csv-header", "header.csv"},
                                                              {"csv-huge", "huge.csv"}}) {
            write(d / (name + ".toml"),
                  "seconds = 1\n[[sensor]]\ntemperature = { kind = \"csv\", file = \"" + file + "\" }\n");
        }
        // Outputs over inputs: a copy of the image, a link to a scenario.
        if (fs::exists(KESTREL_ELF_PATH)) fs::copy_file(KESTREL_ELF_PATH, d / "copy.elf");
        // A second name for csv-header.toml: comparing paths as text would not show that writing
        // to link.toml overwrites the scenario.
        fs::create_symlink(d / "csv-header.toml", d / "link.toml");
        // --pty=PATH over links: a foreign one, one to a live pseudo-terminal, one an old run left.
        fs::create_symlink(d / "csv-header.toml", d / "foreign-link");
        // The master side stays open until TearDown, because the terminal's name is only valid,
        // and the link to it only live, while somebody holds it. O_NOCTTY keeps it from becoming
        // the test's own controlling terminal.
        live_pty_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The other side cannot be opened before it is granted and unlocked, so the link is made
        // only after both have worked.
        if (live_pty_ >= 0 && ::grantpt(live_pty_) == 0 && ::unlockpt(live_pty_) == 0)
            fs::create_symlink(::ptsname(live_pty_), d / "live-link");
        // A link may point to nothing. The number is far above the terminals a system normally has
        // open, which makes this look like what is left once a terminal has gone.
        fs::create_symlink("/dev/pts/999999", d / "stale-link");
        write(d / "doc.md", "# figures\n");
        // The same file under two names again: one row must refuse it as a second output, another
        // must write through it and leave the text in doc.md.
        fs::create_symlink(d / "doc.md", d / "doc-link.md");
        // Keys the TOML library would recurse on once per part; a regex that backtracks.
        std::string dotted = "a";
        // 40001 parts in about 80 kB: far below the 1 MiB a scenario may have, so the limit of 64
        // parts has to catch it and not the limit on size.
        for (int i = 0; i < 40000; ++i) dotted += ".a";
        write(d / "dotted.toml", dotted + " = 1\n");
        std::string header = "[a";
        // The same for a table header, which is a different place in the grammar: 50001 parts in
        // about 100 kB.
        for (int i = 0; i < 50000; ++i) header += ".a";
        write(d / "header-deep.toml", header + "]\n");
        // The expression stands in single quotes, which TOML takes literally, so a backslash in it
        // would need no doubling.
        write(d / "regex.toml",
              "seconds = 2\n[[key]]\nat = 0.5\nkeys = \"4\"\n[[expect]]\nregex = '(.+)+Z'\n");
        // A table of 16 MiB less a little, all commas.
        write(d / "commas.csv", "0s,20\n1s," + std::string((16u << 20) - 64, ',') + "\n");
        write(d / "csv-commas.toml",
              "seconds = 1\n[[sensor]]\ntemperature = { kind = \"csv\", file = \"commas.csv\" }\n");
        // Larger than the limits, without taking the room (sparse files).
        fs::resize_file(write(d / "huge.toml", "seconds = 1\n"), 2u << 20);
        // One MiB over the limit for a table, as the 2 MiB scenario is over its own of 1 MiB. The
        // size is all that is wrong with them, since their first lines are valid.
        fs::resize_file(write(d / "huge.csv", "0s,20\n"), 17u << 20);
    }
    void TearDown() override {
        if (live_pty_ >= 0) ::close(live_pty_);
        // The links are removed themselves and not followed, so the device and the terminal they
        // point to stay as they are.
        fs::remove_all(dir());
    }

  private:
    // Also what posix_openpt returns when it fails, so one test covers both never opened and could
    // not be opened.
    int live_pty_ = -1;
    static fs::path write(const fs::path &p, const std::string &text) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // caller may resize the file as soon as the path comes back.
        std::ofstream(p) << text;
        return p;
    }
};

// The variable exists only to make the call happen while the program is loading, before the tests
// are run. GoogleTest owns the environment and deletes it, so nothing here may.
const auto *const g_files = ::testing::AddGlobalTestEnvironment(new HostileFiles);

// Turns a row's text into the real argument or message: "--trace={dir}/one.out" gets the folder of
// this run. Other braces pass through, so the pauses in "{86400s}4" reach the program as written.
std::string expand(std::string arg) {
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"{dir}", HostileFiles::dir().string()}, {"{elf}", KESTREL_ELF_PATH}}) {
        // Searches from the start after each replacement, so a name may occur more than once. The
        // loop ends only because neither value contains its own placeholder.
        for (std::size_t at; (at = arg.find(key)) != std::string::npos;) arg.replace(at, key.size(), value);
    }
    return arg;
}

// An empty path is how a program that was not built is told to the test, which then skips the row.
std::string program_path(Program p) {
    switch (p) {
        case Program::Sim:
            return KESTREL_SIM_PATH;
        case Program::Emu:
            return KESTREL_EMU_PATH;
        case Program::Reliability:
            return KESTREL_RELIABILITY_PATH;
        case Program::RecordBus:
            return KESTREL_RECORD_BUS_PATH;
        case Program::Bench:
            return KESTREL_BENCH_PATH;
    }
    // Reached for no named program; it is there for a value outside the enumeration and gives the
    // same empty path.
    return {};
}

class HostileInput : public ::testing::TestWithParam<Hostile> {};

// The checks go from the crudest to the finest. A process stopped for its memory or its time has
// an exit code and output that say nothing, so those two end the test; the later checks all run,
// and one failure shows as much as possible.
TEST_P(HostileInput, ExitsWithTheReasonAndBoundedMemory) {
    const Hostile &c = GetParam();
    RunSpec spec;
    spec.argv = {program_path(c.program)};
    if (spec.argv[0].empty()) GTEST_SKIP() << "not built";
    // The emulator needs the firmware image even in rows about something else, and the other
    // programs do not. A skip leaves the test at once.
    if (c.program == Program::Emu && !fs::exists(KESTREL_ELF_PATH)) GTEST_SKIP() << "no " KESTREL_ELF_PATH;
    for (const std::string &a : c.args) spec.argv.push_back(expand(a));
    spec.stdout_path = c.stdout_path;
    spec.stderr_path = c.stderr_path;
    spec.limit_seconds = c.limit_seconds;
    // Megabytes to kilobytes: the usual 400 become 409600.
    spec.max_rss_kb = c.max_rss_mb << 10;
    spec.signal = c.extra.signal;
    spec.signal_after_seconds = c.extra.signal_after;
    spec.stdout_unread = c.extra.stdout_unread;
    const ProcessResult r = run_process(spec);
    ASSERT_FALSE(r.over_memory) << "passed " << c.max_rss_mb << " MB";
    ASSERT_FALSE(r.timed_out) << "still running after " << c.limit_seconds << " s";
    // A run ended by a signal is expected to give 128 plus its number, the shell's custom: 130 for
    // SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (*c.err != 0) {
        // The expected message goes through the same replacement as the arguments, since the
        // programs name the full path.
        EXPECT_NE(r.err.find(expand(c.err)), std::string::npos) << r.err;
        // One line, plus the reliability tool's pointer to --help.
        const std::size_t lines = static_cast<std::size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
        // At most, not exactly, as a flood of messages is the thing to catch. For the reliability
        // tool the row's own err_lines has no say.
        EXPECT_LE(lines, c.program == Program::Reliability ? 2u : c.extra.err_lines) << r.err;
        // The name turns up in the exception texts of the C++ library's file streams. Seeing it
        // would mean that a read went wrong inside the library and its wording reached the user
        // instead of a reason.
        EXPECT_EQ(r.err.find("basic_filebuf"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (*c.extra.out_lacks != 0) {
        EXPECT_EQ(r.out.find(c.extra.out_lacks), std::string::npos) << r.out;
    }
    if (*c.extra.err_lacks != 0) {
        EXPECT_EQ(r.err.find(c.extra.err_lacks), std::string::npos) << r.err;
    }
    if (*c.extra.file != 0) {
        // Opening follows links, which the row about the foreign link relies on: it still finds
        // "[[sensor]]" behind the name, so the link was left pointing to the scenario.
        std::ifstream in(HostileFiles::dir() / c.extra.file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.extra.file_has), std::string::npos) << c.extra.file << ":\n" << text;
    }
}

const std::vector<std::string> kFast = {"--fast", "--seconds", "2"};

// Puts the common options first: fast({"--baud", "1e-300"}) is --fast --seconds 2 --baud 1e-300.
// The row's own come last, so an image named at the end of the row also ends the command line.
// kFast is copied and stays unchanged.
std::vector<std::string> fast(std::vector<std::string> more) {
    std::vector<std::string> a = kFast;
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

using P = Program;

// Names must be unique and use only letters, digits and underscores. Refused input or unwritable
// output gives 2 here, a failed expectation 1, and the campaign that cannot print gives 3. Some
// rows tighten the limits because the limit is the check: the table of commas may use 150 MB,
// while about 16.8 million cells at only 16 bytes each would take some 256 MiB. The three pauses
// of 86400 s add up to 259200 s.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileInput,
    ::testing::Values(
        // Files that are no regular files, or too large: refused before reading, with the path.
        Hostile{"scenario_dev_zero", P::Sim, {"--scenario", "/dev/zero"}, 2, "/dev/zero: is a device"},
        Hostile{"scenario_fifo", P::Sim, {"--scenario", "{dir}/fifo"}, 2, "fifo: is a FIFO"},
        Hostile{"scenario_directory", P::Sim, {"--scenario", "{dir}"}, 2, ": is a directory, not a scenario"},
        Hostile{"scenario_huge", P::Sim, {"--scenario", "{dir}/huge.toml"}, 2, "larger than the 1 MiB"},
        Hostile{"scenario_empty_name", P::Sim, {"--scenario", ""}, 2, "--scenario: needs a file name"},
        Hostile{"csv_dev_zero",
                P::Sim,
                {"--scenario", "{dir}/csv-zero.toml"},
                2,
                "temperature.file: /dev/zero: is a device"},
        Hostile{"csv_fifo", P::Sim, {"--scenario", "{dir}/csv-fifo.toml"}, 2, "fifo: is a FIFO"},
        Hostile{"csv_directory",
                P::Sim,
                {"--scenario", "{dir}/csv-dir.toml"},
                2,
                "subdir: is a directory, not a CSV table"},
        Hostile{"csv_empty_path",
                P::Sim,
                {"--scenario", "{dir}/csv-empty-path.toml"},
                2,
                "temperature.file: empty"},
        Hostile{"csv_empty_file", P::Sim, {"--scenario", "{dir}/csv-empty.toml"}, 2, "empty.csv: is empty"},
        Hostile{"csv_bad_first_row",
                P::Sim,
                {"--scenario", "{dir}/csv-bad-first-row.toml"},
                2,
                "bad-first-row.csv:1: time: '1x'"},
        Hostile{"csv_header_row", P::Sim, {"--fast", "--scenario", "{dir}/csv-header.toml"}, 0, ""},
        Hostile{"csv_huge", P::Sim, {"--scenario", "{dir}/csv-huge.toml"}, 2, "larger than the 16 MiB"},
        Hostile{"elf_dev_zero", P::Emu, {"/dev/zero"}, 2, "/dev/zero: is a device"},
        Hostile{"elf_fifo", P::Emu, {"{dir}/fifo"}, 2, "fifo: is a FIFO"},
        Hostile{"elf_directory", P::Emu, {"{dir}"}, 2, ": is a directory, not an ELF image"},
        // Numbers out of their range, named with the option.
        Hostile{
            "baud_half", P::Sim, {"--baud", "0.5"}, 2, "--baud: '0.5' is not a bit rate from 1 to 10000000"},
        Hostile{"baud_tiny", P::Sim, fast({"--baud", "1e-300"}), 2, "--baud"},
        Hostile{"baud_nan", P::Sim, {"--baud", "nan"}, 2, "--baud"},
        Hostile{"emu_baud_tiny", P::Emu, fast({"--baud", "1e-300", "{elf}"}), 2, "--baud"},
        Hostile{"emu_gdb_port", P::Emu, {"--gdb", "65536", "{elf}"}, 2, "--gdb: '65536'"},
        Hostile{"seconds_inf", P::Sim, {"--seconds", "inf"}, 2, "--seconds: 'inf'"},
        Hostile{"seconds_too_long", P::Sim, {"--seconds", "1e300"}, 2, "--seconds"},
        Hostile{"soak_fault_gap_tiny",
                P::Reliability,
                {"soak", "--fault-gap", "1e-10"},
                2,
                "--fault-gap: '1e-10' is not a number from 0.001 to 86400 s"},
        Hostile{"soak_fault_gap_huge", P::Reliability, {"soak", "--fault-gap", "1e300"}, 2, "--fault-gap"},
        Hostile{"soak_hours_inf", P::Reliability, {"soak", "--hours", "inf"}, 2, "--hours: 'inf'"},
        Hostile{"soak_minutes_huge", P::Reliability, {"soak", "--minutes", "1e300"}, 2, "--minutes: '1e300'"},
        Hostile{"soak_minutes_tiny", P::Reliability, {"soak", "--minutes", "1e-12"}, 2, "--minutes"},
        Hostile{"soak_seed_negative", P::Reliability, {"soak", "--seed", "-1"}, 2, "--seed: '-1'"},
        Hostile{"soak_seed_too_big", P::Reliability, {"soak", "--seed", "18446744073709551616"}, 2, "--seed"},
        Hostile{"campaign_scale_nan", P::Reliability, {"campaign", "--scale", "nan"}, 2, "--scale: 'nan'"},
        Hostile{"campaign_points_fraction", P::Reliability, {"campaign", "--points", "2.5"}, 2, "--points"},
        Hostile{"campaign_jobs_huge", P::Reliability, {"campaign", "--jobs", "1e9"}, 2, "--jobs"},
        // Output that cannot be written ends the run with the reason, never with 0.
        Hostile{"stdout_full", P::Sim, fast({"--keys", "4"}), 2, "stdout: cannot write: No space left", "",
                "/dev/full"},
        Hostile{"trace_full", P::Sim, fast({"--keys", "4", "--trace=/dev/full"}), 2,
                "--trace: /dev/full: cannot write: No space left"},
        Hostile{"vcd_full", P::Sim, fast({"--vcd", "/dev/full"}), 2, "--vcd"},
        Hostile{"help_to_full", P::Sim, {"--help"}, 2, "stdout: cannot write", "", "/dev/full"},
        Hostile{"emu_stdout_full", P::Emu, fast({"--keys", "4", "-q", "{elf}"}), 2, "stdout: cannot write",
                "", "/dev/full"},
        Hostile{"emu_trace_full", P::Emu, fast({"--keys", "4", "-q", "--trace=/dev/full", "{elf}"}), 2,
                "--trace: /dev/full: cannot write"},
        // What goes to stderr is output too: a report or a table that cannot be written is no success.
        Hostile{"stderr_full", P::Sim, fast({"--keys", "4", "-v"}), 2, "", "", "", 400, 30, "/dev/full"},
        Hostile{"emu_report_to_full_stderr", P::Emu, fast({"--keys", "4", "{elf}"}), 2, "", "", "", 400, 30,
                "/dev/full"},
        Hostile{"emu_timing_table_to_full_stderr", P::Emu,
                fast({"--keys", "4", "-q", "--timing-table", "--timing-table-format", "json", "{elf}"}), 2,
                "", "", "", 400, 30, "/dev/full"},
        Hostile{"reliability_stdout_full",
                P::Reliability,
                {"campaign", "--points", "1", "--command", "1"},
                3,
                "stdout: cannot write",
                "",
                "/dev/full",
                400,
                120},
        // Keys wait for the firmware to be idle, however long the search before them takes: none lost.
        Hostile{"expect_after_search_of_10",
                P::Sim,
                {"--sensors", "10", "--keys", "462", "--expect", "line = 'Opakovany vypis - ON'"},
                0,
                "1 met, 0 failed"},
        Hostile{
            "emu_expect_after_search_of_10",
            P::Emu,
            {"--sensors", "10", "--keys", "462", "--expect", "line = 'Opakovany vypis - ON'", "-q", "{elf}"},
            0,
            "1 met, 0 failed"},
        // No output over an input or over another output (same inode, or same path before it exists).
        Hostile{"vcd_over_scenario",
                P::Sim,
                {"--scenario", "{dir}/csv-header.toml", "--vcd", "{dir}/csv-header.toml"},
                2,
                "csv-header.toml' is the same file as the scenario"},
        Hostile{"log_over_csv_table",
                P::Sim,
                {"--scenario", "{dir}/csv-header.toml", "--log", "{dir}/header.csv"},
                2,
                "is the same file as sensor[1]'s CSV table"},
        Hostile{"junit_over_scenario_by_link",
                P::Sim,
                {"--scenario", "{dir}/csv-header.toml", "--keys", "4", "--expect", "line = 'Hotovo'",
                 "--junit", "{dir}/link.toml"},
                2,
                "link.toml' is the same file as the scenario"},
        Hostile{"log_and_vcd_one_new_file", P::Sim,
                fast({"--vcd", "{dir}/new.out", "--log", "{dir}/./new.out"}), 2,
                "--log: '"
                "{dir}/./new.out' is the same file as --vcd"},
        Hostile{"emu_trace_over_image",
                P::Emu,
                {"{dir}/copy.elf", "--trace={dir}/copy.elf"},
                2,
                "is the same file as the image"},
        Hostile{"emu_log_and_trace_one_file", P::Emu,
                fast({"--trace={dir}/one.out", "--log", "{dir}/one.out", "{elf}"}), 2,
                "--log: '"
                "{dir}/one.out' is the same file as --trace"},
        Hostile{"record_bus_over_image",
                P::RecordBus,
                {"--image", "{dir}/copy.elf", "{dir}/copy.elf"},
                2,
                "is the same file as --image"},
        // An interrupted run: what was not decided is not met, and the JUnit file says why.
        with(Hostile{"interrupted_junit",
                     P::Sim,
                     {"--fast", "--seconds", "86400", "--keys", "4", "--expect", "no_line = 'X'", "--expect",
                      "line = 'Y'", "--junit", "{dir}/interrupted-sim.xml"},
                     130,
                     "0 met, 2 failed (the run was interrupted by SIGINT)"},
             {.signal = SIGINT,
              .signal_after = 1,
              .file = "interrupted-sim.xml",
              .file_has = "<property name=\"interrupted\"",
              .err_lines = 3}),
        with(Hostile{"emu_interrupted_junit",
                     P::Emu,
                     {"--fast", "--seconds", "86400", "--keys", "4", "--expect", "no_line = 'X'", "--expect",
                      "line = 'Y'", "--junit", "{dir}/interrupted-emu.xml", "-q", "{elf}"},
                     130,
                     "0 met, 2 failed (the run was interrupted by SIGINT)"},
             {.signal = SIGINT,
              .signal_after = 1,
              .file = "interrupted-emu.xml",
              .file_has = "<property name=\"interrupted\"",
              .err_lines = 3}),
        // --log - makes stdout the log's alone.
        with(Hostile{"log_to_stdout_alone",
                     P::Sim,
                     {"--fast", "--keys", "41", "--log", "-"},
                     0,
                     "",
                     "time_s,kind"},
             {.out_lacks = "MENU"}),
        with(Hostile{"emu_log_to_stdout_alone",
                     P::Emu,
                     {"--fast", "--keys", "41", "--log", "-", "-q", "{elf}"},
                     0,
                     "",
                     "time_s,kind"},
             {.out_lacks = "MENU"}),
        // kestrel-bench's figures that cannot be written are no success.
        with(Hostile{"bench_stdout_full",
                     P::Bench,
                     {"--benchmark_filter=Host_IdleConsole", "--benchmark_min_time=0.01"},
                     2,
                     "kestrel-bench: stdout: cannot write",
                     "",
                     "/dev/full"},
             {.err_lines = 30}),
        with(Hostile{"bench_out_full",
                     P::Bench,
                     {"--benchmark_filter=Host_IdleConsole", "--benchmark_min_time=0.01",
                      "--benchmark_out=/dev/full"},
                     2,
                     "--benchmark_out: cannot write /dev/full"},
             {.err_lines = 30}),
        // Every output's folder is looked at before the run.
        Hostile{"junit_in_missing_folder",
                P::Sim,
                {"--keys", "4", "--expect", "line = 'Hotovo'", "--junit", "{dir}/missing/v.xml"},
                2,
                "--junit: cannot write "
                "{dir}/missing/v.xml: the folder "
                "{dir}/missing does not exist"},
        Hostile{"emu_junit_in_missing_folder",
                P::Emu,
                {"--keys", "4", "--expect", "line = 'Hotovo'", "--junit", "{dir}/missing/v.xml", "{elf}"},
                2,
                "the folder "
                "{dir}/missing does not exist"},
        Hostile{"log_onto_folder", P::Sim, fast({"--log", "{dir}/subdir"}), 2,
                "--log: "
                "{dir}/subdir is a directory"},
        // kestrel-reliability's files are looked at before the run, never read without bound or replaced
        // unless regular; a link is written through.
        Hostile{"reliability_doc_device",
                P::Reliability,
                {"soak", "--minutes", "1", "--doc", "/dev/zero"},
                2,
                "--doc: /dev/zero: is a device",
                "",
                "",
                400,
                10},
        Hostile{"reliability_doc_fifo",
                P::Reliability,
                {"campaign", "--points", "1", "--doc", "{dir}/fifo"},
                2,
                "--doc: "
                "{dir}/fifo: is a FIFO",
                "",
                "",
                400,
                10},
        Hostile{"reliability_doc_missing",
                P::Reliability,
                {"soak", "--minutes", "1", "--doc", "{dir}/none.md"},
                2,
                "--doc: "
                "{dir}/none.md: cannot read",
                "",
                "",
                400,
                10},
        Hostile{"reliability_csv_device",
                P::Reliability,
                {"soak", "--minutes", "1", "--csv", "/dev/null"},
                2,
                "--csv: /dev/null: is not a regular file",
                "",
                "",
                400,
                10},
        Hostile{"reliability_csv_fifo",
                P::Reliability,
                {"soak", "--minutes", "1", "--csv", "{dir}/fifo"},
                2,
                "--csv: "
                "{dir}/fifo: is not a regular file",
                "",
                "",
                400,
                10},
        Hostile{"reliability_csv_missing_folder",
                P::Reliability,
                {"soak", "--minutes", "1", "--csv", "{dir}/missing/f.csv"},
                2,
                "the folder "
                "{dir}/missing does not exist",
                "",
                "",
                400,
                10},
        Hostile{"reliability_doc_and_csv_one_file",
                P::Reliability,
                {"soak", "--minutes", "1", "--doc", "{dir}/doc.md", "--csv", "{dir}/doc-link.md"},
                2,
                "--csv: '"
                "{dir}/doc-link.md' is the same file as --doc",
                "",
                "",
                400,
                10},
        with(Hostile{"reliability_doc_through_link",
                     P::Reliability,
                     {"soak", "--minutes", "1", "--no-faults", "--doc", "{dir}/doc-link.md"},
                     0,
                     "",
                     "",
                     "",
                     400,
                     120},
             {.file = "doc.md", .file_has = "<!-- soak"}),
        // --pty=PATH replaces only a link an earlier run left.
        with(Hostile{"pty_link_foreign",
                     P::Sim,
                     {"--pty={dir}/foreign-link", "--seconds", "0.3"},
                     2,
                     "not a console link of an earlier run: not replaced"},
             {.file = "foreign-link", .file_has = "[[sensor]]"}),
        Hostile{"pty_link_live",
                P::Sim,
                {"--pty={dir}/live-link", "--seconds", "0.3"},
                2,
                "a pseudo-terminal in use"},
        Hostile{"emu_pty_link_live",
                P::Emu,
                {"--pty={dir}/live-link", "--seconds", "0.3", "{elf}"},
                2,
                "a pseudo-terminal in use"},
        with(
            Hostile{
                "pty_link_stale", P::Sim, {"--pty={dir}/stale-link", "--seconds", "0.3"}, 0, "linked from"},
            {.err_lines = 2}),
        // Regexes that backtrack take a time linear in the line; a deep one is refused by its size.
        with(Hostile{"regex_backtracking",
                     P::Sim,
                     {"--keys", "4", "--expect", "regex = '(.*)*X'"},
                     1,
                     "0 met, 1 failed",
                     "",
                     "",
                     400,
                     20},
             {.err_lines = 2}),
        with(Hostile{"regex_backtracking_class",
                     P::Sim,
                     {"--keys", "4m", "--expect", "regex = '([a-z ]+)*[0-9]Q'"},
                     1,
                     "0 met, 1 failed",
                     "",
                     "",
                     400,
                     20},
             {.err_lines = 2}),
        with(Hostile{"scenario_regex_backtracking",
                     P::Sim,
                     {"--scenario", "{dir}/regex.toml"},
                     1,
                     "0 met, 1 failed",
                     "",
                     "",
                     400,
                     20},
             {.err_lines = 2}),
        with(Hostile{"emu_regex_backtracking",
                     P::Emu,
                     {"--keys", "4", "--expect", "regex = '(.+)+Z'", "-q", "{elf}"},
                     1,
                     "0 met, 1 failed",
                     "",
                     "",
                     400,
                     20},
             {.err_lines = 2}),
        Hostile{"regex_nested_deep",
                P::Sim,
                {"--expect", "regex = '" + std::string(10000, '(') + std::string(10000, ')') + "'"},
                2,
                "--expect 1: regex: longer than 1024 characters"},
        Hostile{"emu_regex_nested_deep",
                P::Emu,
                {"--expect", "regex = '" + std::string(10000, '(') + std::string(10000, ')') + "'", "{elf}"},
                2,
                "--expect 1: regex: longer than 1024 characters"},
        // Keys of thousands of dotted parts: refused before the TOML library recurses on them.
        Hostile{"scenario_dotted_key",
                P::Sim,
                {"--scenario", "{dir}/dotted.toml"},
                2,
                "dotted.toml:1: a key of more than 64 dotted parts"},
        Hostile{"scenario_deep_header",
                P::Sim,
                {"--scenario", "{dir}/header-deep.toml"},
                2,
                "header-deep.toml:1: a key of more than 64 dotted parts"},
        Hostile{"emu_scenario_dotted_key",
                P::Emu,
                {"--scenario", "{dir}/dotted.toml", "{elf}"},
                2,
                "dotted.toml:1: a key of more than 64 dotted parts"},
        Hostile{"expect_dotted_key",
                P::Sim,
                {"--expect", "line = 'x', " + dotted_key(20000) + " = 1"},
                2,
                "--expect 1: a key of more than 64 dotted parts"},
        // A run's length is bounded; a table of commas is refused before it is split.
        Hostile{"keys_pauses_of_three_days",
                P::Sim,
                {"--keys", "{86400s}{86400s}{86400s}4"},
                2,
                "--keys: the pauses add up to"},
        Hostile{"emu_keys_pauses_of_three_days",
                P::Emu,
                {"--keys", "{86400s}{86400s}{86400s}4", "{elf}"},
                2,
                "--keys: the pauses add up to"},
        Hostile{"csv_of_commas",
                P::Sim,
                {"--scenario", "{dir}/csv-commas.toml"},
                2,
                "commas.csv:2: expected two columns, time and temperature, found",
                "",
                "",
                150},
        Hostile{"emu_csv_of_commas",
                P::Emu,
                {"--scenario", "{dir}/csv-commas.toml", "{elf}"},
                2,
                "commas.csv:2: expected two columns",
                "",
                "",
                150},
        // Stopped while stdout is a full pipe nobody reads (400 menus fill it): the signal is obeyed at once.
        with(Hostile{"sigterm_with_stdout_full_pipe",
                     P::Sim,
                     {"--fast", "--keys", std::string(400, 'm')},
                     143,
                     "",
                     "",
                     "",
                     400,
                     15},
             {.signal = SIGTERM, .signal_after = 2, .stdout_unread = true}),
        with(Hostile{"emu_sigterm_with_stdout_full_pipe",
                     P::Emu,
                     {"--fast", "--keys", std::string(400, 'm'), "-q", "{elf}"},
                     143,
                     "",
                     "",
                     "",
                     400,
                     15},
             {.signal = SIGTERM, .signal_after = 2, .stdout_unread = true}),
        // --timing-table's recording stops after a while: a long run takes no more memory.
        with(Hostile{"emu_timing_table_of_a_long_run",
                     P::Emu,
                     {"--fast", "--seconds", "90", "--keys", "42", "--timing-table", "-q", "{elf}"},
                     0,
                     "--timing-table: the bus of the first 20 s of the run",
                     "",
                     "",
                     250,
                     60},
             {.err_lines = 40}),
        // A run ends when the firmware is idle, not when it is quiet: the long search completes.
        // ... and not 10 min of virtual time later, as a firmware that stays busy.
        with(Hostile{"search_of_99_sensors",
                     P::Sim,
                     {"--sensors", "99", "--keys", "4", "--fast"},
                     0,
                     "",
                     "Hotovo\r\n"},
             {.err_lacks = "still busy"}),
        with(Hostile{"emu_search_of_99_sensors",
                     P::Emu,
                     {"--sensors", "99", "--keys", "4", "--fast", "-q", "{elf}"},
                     0,
                     "",
                     "Hotovo\r\n"},
             {.err_lacks = "still busy"})),
    [](const auto &info) { return std::string(info.param.name); });

// Keys wait for the firmware to be idle, however long the search before them
// takes: search, every sensor, repeated mode on and off, each answer in order.
std::vector<Hostile> keys_after_search() {
    // Builds two rows for each number of sensors, one for each program, with the same keys and the
    // same answers, which makes eight. The counts go from 5 to 128 so that the search before the
    // later keys grows longer and longer.
    std::vector<Hostile> rows;
    static const std::vector<std::string> kNames = {"5", "10", "50", "128"};
    for (const std::string &n : kNames) {
        // A deque, because adding to its end does not move the strings already in it. In a vector
        // a growing table would move them, and the c_str() pointers held by earlier rows would
        // dangle. Being static it also outlives this function, whose rows carry only pointers.
        static std::deque<std::string> names;  // the rows' names live as long as the table
        names.push_back("keys_after_search_of_" + n);
        names.push_back("emu_keys_after_search_of_" + n);
        // One search for both lines together, so they must come in this order with nothing in
        // between; a key lost or answered late would separate them.
        const char *answers = "Mod - vsechny snimac\r\nOpakovany vypis - ON\r\n";
        // Both names are added before either row is made, so the first is the last but one and the
        // second is the last.
        rows.push_back(Hostile{names[names.size() - 2].c_str(),
                               P::Sim,
                               {"--sensors", n, "--keys", "4622", "--fast"},
                               0,
                               "",
                               answers});
        rows.push_back(Hostile{names.back().c_str(),
                               P::Emu,
                               {"--sensors", n, "--keys", "4622", "--fast", "-q", "{elf}"},
                               0,
                               "",
                               answers});
    }
    return rows;
}

// A second table for the same test: the prefix Keys keeps its cases apart from those under Table,
// and each row goes through the same checks. The generator copies the vector's rows, but the names
// they point to stay in the static deque.
INSTANTIATE_TEST_SUITE_P(Keys, HostileInput, ::testing::ValuesIn(keys_after_search()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::test
