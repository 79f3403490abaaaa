/*
 * Turns the results of a campaign or a soak run into Markdown and CSV text, and delivers that text
 * to stdout, to a marked section of a document and to files. The section builders wrap the tables
 * and lists made by the smaller builders, and publish sends a finished section out, stopping with
 * an exception at the first failure. The builders only read the result they are given. The output
 * paths can be checked beforehand, but the document is looked at again when it is written, since
 * it may have changed during the run.
 */
#include "report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "frontend/files.h"

namespace kestrel::reliability {

// Replaces the text between the begin and end marks of `name`, or appends a new marked section.
// The body should end in a newline, as the section builders' text does, because the end mark is
// put straight after it. Returns false with the reason in *error, which may be null; messages name
// the path the caller gave, not the link's target.
bool update_doc_section(const std::string &path, const std::string &name, const std::string &body,
                        std::string *error) {
    // A link is written through: its target is the page (the link stays).
    std::error_code ec;
    const std::string page =
        std::filesystem::is_symlink(path, ec) ? std::filesystem::canonical(path, ec).string() : path;
    // Both filesystem calls report through ec. A link whose target does not exist ends here, since
    // canonical needs an existing file.
    if (ec) {
        if (error) *error = "cannot read " + path + ": " + ec.message();
        return false;
    }
    std::string text;
    if (const auto why = tools::read_regular_file(page, "a document", kDocLimit, text)) {
        if (error) *error = *why;
        return false;
    }
    const std::string begin = "<!-- " + name + ":begin -->", end = "<!-- " + name + ":end -->";
    const std::string block = begin + "\n" + body + end;
    const std::size_t b = text.find(begin);
    // The search starts at the begin mark, so an end mark standing earlier in the page is not
    // paired with it.
    const std::size_t e = b == std::string::npos ? std::string::npos : text.find(end, b);
    // Without a complete pair of marks nothing is replaced: the block goes to the end of the page,
    // with a blank line before it.
    if (b == std::string::npos || e == std::string::npos) {
        if (!text.empty() && text.back() != '\n') text += "\n";
        text += "\n" + block + "\n";
    } else {
        // The replaced span includes both marks, as the block brings its own. With b = 100, e =
        // 160 and an end mark of 20 characters, 80 characters go. Repeating the call with the same
        // body therefore leaves the page unchanged.
        text.replace(b, e + end.size() - b, block);
    }
    // Written beside the page and renamed over it, so a full disk or a failed
    // close leaves the old page whole rather than a truncated one.
    const std::string temp = page + ".tmp";
    {
        // The temporary file lies in the page's own directory, which keeps the later rename within
        // one filesystem.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            const int why = errno;
            if (error)
                *error = "cannot write " + path + ": " + (why != 0 ? std::strerror(why) : "open failed");
            return false;
        }
        out << text;
        // Closed by hand before the test, because buffered text may reach the disk only now. The
        // stream keeps its failed state, so one test covers both the write and the close.
        out.close();
        if (!out) {
            const int why = errno;
            std::remove(temp.c_str());
            if (error)
                *error = "cannot write " + path + ": " + (why != 0 ? std::strerror(why) : "write failed");
            return false;
        }
    }
    // Only a regular file is replaced (the check before the run may be old).
    struct stat st {};
    // lstat looks at the name itself. If the page has meanwhile become a link, the rename would
    // replace the link, so the update is given up and the temporary file removed.
    if (::lstat(page.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::remove(temp.c_str());
        if (error) *error = "cannot write " + path + ": it is no longer a regular file";
        return false;
    }
    if (std::rename(temp.c_str(), page.c_str()) != 0) {
        const int why = errno;
        std::remove(temp.c_str());
        if (error) *error = "cannot write " + path + ": " + std::strerror(why);
        return false;
    }
    return true;
}

// Builds one row per command and fault that has cases, in the order of the two constant lists
// rather than that of r.cases, so the rows do not depend on how the cases were gathered. The
// points column is the cell's total over its outcomes.
std::string campaign_table(const CampaignResult &r) {
    // The columns' order for the reader. It need not be the enum's order, since each count is
    // looked up by its outcome; the same list makes the heading and the cells, which keeps them
    // aligned.
    static const Outcome cols[] = {Outcome::Correct, Outcome::Chyba, Outcome::Fewer,     Outcome::NotApplied,
                                   Outcome::Wrong,   Outcome::Stale, Outcome::Duplicate, Outcome::PowerOn85,
                                   Outcome::Phantom, Outcome::Hang,  Outcome::NoAnswer,  Outcome::CoreFault,
                                   Outcome::Memory};
    std::string s = "| key | command | fault | points |";
    for (Outcome o : cols) s += std::string(" ") + to_string(o) + " |";
    s += "\n|---|---|---|---:|";
    for (std::size_t i = 0; i < std::size(cols); i++) s += "---:|";
    s += "\n";
    for (ConsoleCommand c : kConsoleCommands) {
        for (const CampaignFault &f : kFaults) {
            const CellCounts cell = r.count(c, f);
            // A pair that was not run gets no row, so a campaign limited to some commands or one
            // shard does not show empty lines.
            bool any = false;
            for (const auto &k : r.cases) any = any || (k.command == c && k.fault == f);
            if (!any) continue;
            s += std::string("| ") + key_label(c) + " | " + to_string(c) + " | " + to_string(f) + " | " +
                 std::to_string(cell.total()) + " |";
            for (Outcome o : cols) {
                const unsigned n = cell.n[static_cast<std::size_t>(o)];
                // A zero leaves the cell blank, and a count of an outcome that is not acceptable
                // is set in bold: 3 such cases appear as 3 between double asterisks. The closing
                // text of campaign_section refers to this bold.
                s +=
                    " " +
                    (n == 0 ? std::string("")
                            : (acceptable(o) ? "" : "**") + std::to_string(n) + (acceptable(o) ? "" : "**")) +
                    " |";
            }
            s += "\n";
        }
    }
    return s;
}

// Groups the unacceptable cases by command, fault and outcome, in the order each group first
// occurs. At most `limit` groups are listed, then one line says that there are more.
std::string campaign_findings(const CampaignResult &r, std::size_t limit) {
    // One line per command, fault and outcome, with the first case as the example.
    std::string s;
    std::size_t lines = 0;
    std::vector<bool> done(r.cases.size(), false);
    for (std::size_t i = 0; i < r.cases.size(); i++) {
        const CaseResult &c = r.cases[i];
        if (done[i] || acceptable(c.outcome)) continue;
        unsigned n = 0;
        // Counting can start at i: had an earlier case belonged to this group, it would have
        // marked case i as done.
        for (std::size_t j = i; j < r.cases.size(); j++) {
            const CaseResult &d = r.cases[j];
            if (d.command == c.command && d.fault == c.fault && d.outcome == c.outcome) {
                done[j] = true;
                n++;
            }
        }
        // The test comes after a further group has been found, so the closing line appears only if
        // something is left out. With a limit of 30, exactly 30 groups print without it and the
        // 31st brings it.
        if (lines++ == limit) {
            s += "- ... and more\n";
            break;
        }
        char at[96];
        // The offset is held in nanoseconds and shown in microseconds: 12000 prints as 12 us.
        std::snprintf(at, sizeof at, "edge %zu (%s) + %.0f us", c.edge, c.edge_kind.c_str(),
                      double(c.offset) / 1e3);
        s += std::string("- key ") + key_label(c.command) + ", " + to_string(c.fault) + ": " +
             std::to_string(n) + " x " + to_string(c.outcome) + "; first at " + at + ": " + c.detail + "\n";
    }
    return s;
}

// Writes the soak run's figures as a Markdown list, one item per subject, reusing one buffer that
// is appended after each snprintf. snprintf cuts what does not fit, so a longer sentence needs a
// look at the buffer's size.
std::string soak_report(const SoakResult &r) {
    char buf[512];
    std::string s;
    // Virtual time is in nanoseconds, hence 3600e9 for hours. 7.2e12 ns run in 10 s of wall time
    // prints as 2.00 h and 720x. The lower bound on the wall time keeps the division from meeting
    // zero.
    std::snprintf(buf, sizeof buf, "- %s: %.2f h of virtual time in %.0f s of wall time (%.0fx real time)\n",
                  to_string(r.platform), double(r.virtual_time) / 3600e9, r.wall_seconds,
                  double(r.virtual_time) / 1e9 / std::max(r.wall_seconds, 1e-9));
    s += buf;
    std::snprintf(
        buf, sizeof buf,
        "- %llu measurements in %llu passes of five sensors: %llu readings correct (their own conversion, "
        "within the drift), "
        "%llu left out while a fault touched the sensor (%llu of them while the line was held low), "
        "%llu power-on values (85.00 C) after a sensor lost its power, %llu unaccounted for\n",
        (unsigned long long)r.measurements, (unsigned long long)r.passes, (unsigned long long)r.correct,
        (unsigned long long)r.silent_in_fault, (unsigned long long)r.silent_in_short,
        (unsigned long long)r.power_on_in_fault, (unsigned long long)r.unaccounted);
    s += buf;
    // The factor that turns a count into a rate per 10^4 readings shown: with 40000 shown it is
    // 0.25, so 2 wrong ones give 0.50. With nothing shown the rates are 0 instead of a division by
    // zero.
    const double per = r.shown ? 1e4 / double(r.shown) : 0.0;
    std::snprintf(buf, sizeof buf,
                  "- %llu readings shown, by %.2f %% of the measurements; of them %llu wrong, bytes the part "
                  "never sent (%.2f per 10^4 readings shown), and %llu stale, from another conversion than "
                  "the one their measurement started (%.2f per 10^4 readings shown)\n",
                  (unsigned long long)r.shown,
                  r.measurements ? 100.0 * double(r.measurements_shown) / double(r.measurements) : 0.0,
                  (unsigned long long)r.wrong, double(r.wrong) * per, (unsigned long long)r.stale,
                  double(r.stale) * per);
    s += buf;
    std::string faults;
    // r.faults is counted by position in kSoakFaults, so the index joins each count to its label.
    // Kinds that never occurred are listed with 0.
    for (std::size_t i = 0; i < kSoakFaults.size(); i++) {
        if (!faults.empty()) faults += ", ";
        faults += std::to_string(r.faults[i]) + " " + kSoakFaults[i].label;
    }
    s += "- faults: " + faults + "\n";
    std::snprintf(
        buf, sizeof buf,
        "- pass of five sensors, over the %llu passes no fault touched: %.3f ms mean, %.3f..%.3f ms "
        "(with the characters its lines print); less the characters, %.3f ms mean, %.3f..%.3f ms; "
        "that in the first hour %.3f ms, in the last %.3f ms; %llu bus timing windows broken "
        "outside a short\n",
        (unsigned long long)r.clean_passes, r.period_mean_ns / 1e6, double(r.period_min) / 1e6,
        double(r.period_max) / 1e6, r.bus_mean_ns / 1e6, double(r.bus_min) / 1e6, double(r.bus_max) / 1e6,
        r.first_hour_mean_ns / 1e6, r.last_hour_mean_ns / 1e6, (unsigned long long)r.timing_violations);
    s += buf;
    // The first and last marks are compared. Whether stack and heap are known is asked of the last
    // mark alone, and the heap's text opens with a semicolon or a colon depending on whether the
    // stack's came before it.
    if (!r.memory.empty()) {
        const Memory &first = r.memory.front().memory, &last = r.memory.back().memory;
        std::string mem = "- memory";
        if (last.stack_known) {
            std::snprintf(buf, sizeof buf, ": stack %u of %u bytes at the first mark, %u at the end",
                          first.stack_used, first.stack_reserved, last.stack_used);
            mem += buf;
        }
        if (last.heap_known) {
            std::snprintf(buf, sizeof buf, "%s heap %u of %u bytes at the first mark, %u at the end",
                          last.stack_known ? ";" : ":", first.heap_used, first.heap_reserved, last.heap_used);
            mem += buf;
        }
        s += mem + (r.memory_grew ? " (grew)\n" : "; no growth\n");
    }
    for (const auto &p : r.problems) s += "- problem: " + p + "\n";
    return s;
}

// Puts together the campaign's whole section: the command, a summary, the highest memory marks if
// known, the table and the findings. `command` is shown as code at the head. The text ends in a
// newline, as update_doc_section needs.
std::string campaign_section(const CampaignResult &r, const CampaignConfig &cfg, const std::string &command) {
    char buf[512];
    std::string s = "`" + command + "`\n\n";
    std::snprintf(buf, sizeof buf,
                  "%zu cases on the %s (%u points per command and fault, five sensors, conversions at "
                  "%.0f %% of their maximum time): %.0f s of virtual time.",
                  r.cases.size(), r.platform == Platform::Emu ? "real image in the emulator" : "host build",
                  cfg.points, cfg.conversion_scale * 100.0, double(r.virtual_time) / 1e9);
    s += buf;
    if (r.worst.stack_known || r.worst.heap_known) {
        s += " Highest marks:";
        if (r.worst.stack_known) {
            std::snprintf(buf, sizeof buf, " stack %u of %u bytes", r.worst.stack_used,
                          r.worst.stack_reserved);
            s += buf;
        }
        if (r.worst.heap_known) {
            // The comma is needed only after a stack figure; with the heap alone, its text follows
            // the colon directly.
            std::snprintf(buf, sizeof buf, "%s heap %u of %u bytes", r.worst.stack_known ? "," : "",
                          r.worst.heap_used, r.worst.heap_reserved);
            s += buf;
        }
        s += ".";
    }
    s += "\n\n" + campaign_table(r) + "\n";
    const std::size_t bad = r.unacceptable();
    if (bad == 0) {
        s += "Every case ended in the truth or a clear failure.\n";
    } else {
        // At most 30 groups are listed, but the number before them counts every unacceptable case,
        // so the list may cover fewer.
        s += std::to_string(bad) + " cases (in bold above) ended otherwise:\n\n" + campaign_findings(r, 30);
    }
    return s;
}

std::string soak_section(const SoakResult &r, const std::string &command) {
    return "`" + command + "`\n\n" + soak_report(r) +
           (r.ok() ? "- verdict: every pass accounted for\n" : "- verdict: NOT every pass accounted for\n");
}

// The same cells as campaign_table for a program to read: zeros are written out and nothing is
// bold. The outcome columns follow the enum's numbering.
std::string campaign_csv(const CampaignResult &r) {
    std::string s = "key,command,fault,points";
    // An outcome's name may hold a comma ("Hotovo, not applied"): quoted, it stays one column.
    for (std::size_t o = 0; o < kOutcomes; o++)
        s += std::string(",\"") + to_string(static_cast<Outcome>(o)) + "\"";
    s += "\n";
    for (ConsoleCommand c : kConsoleCommands) {
        for (const CampaignFault &f : kFaults) {
            const CellCounts cell = r.count(c, f);
            if (cell.total() == 0) continue;
            s += std::string("\"") + key_label(c) + "\"," + to_string(c) + ",\"" + f.label + "\"," +
                 std::to_string(cell.total());
            // cell.n is indexed by outcome number, the order in which the heading was written, so
            // the counts fall under their own names.
            for (unsigned n : cell.n) s += "," + std::to_string(n);
            s += "\n";
        }
    }
    return s;
}

// Writes one figure per line as name and value, with times converted from nanoseconds to the unit
// in the name. A name holding a space or other punctuation is passed in already quoted, since row
// writes it as it is.
std::string soak_csv(const SoakResult &r) {
    std::string s = "figure,value\n";
    auto row = [&s](const std::string &name, double v) {
        char buf[64];
        // Nine significant digits: whole counts up to 999999999 come out exactly, and larger
        // values are rounded to an exponent form.
        std::snprintf(buf, sizeof buf, "%.9g", v);
        s += name + "," + buf + "\n";
    };
    row("virtual_s", double(r.virtual_time) / 1e9);
    row("wall_s", r.wall_seconds);
    row("measurements", double(r.measurements));
    row("passes", double(r.passes));
    row("shown", double(r.shown));
    row("measurements_shown", double(r.measurements_shown));
    row("correct", double(r.correct));
    row("silent_in_fault", double(r.silent_in_fault));
    row("silent_in_short", double(r.silent_in_short));
    row("power_on_in_fault", double(r.power_on_in_fault));
    row("unaccounted", double(r.unaccounted));
    row("wrong", double(r.wrong));
    row("stale", double(r.stale));
    for (std::size_t i = 0; i < kSoakFaults.size(); i++)
        row(std::string("\"faults: ") + kSoakFaults[i].label + "\"", double(r.faults[i]));
    row("clean_passes", double(r.clean_passes));
    // Without a clean pass there is no pass to measure: the figures are empty, not 0.
    auto pass = [&](const char *name, double v) {
        if (r.clean_passes == 0)
            s += std::string(name) + ",\n";
        else
            row(name, v);
    };
    pass("pass_mean_ms", r.period_mean_ns / 1e6);
    pass("pass_min_ms", double(r.period_min) / 1e6);
    pass("pass_max_ms", double(r.period_max) / 1e6);
    pass("bus_mean_ms", r.bus_mean_ns / 1e6);
    pass("bus_min_ms", double(r.bus_min) / 1e6);
    pass("bus_max_ms", double(r.bus_max) / 1e6);
    row("timing_violations", double(r.timing_violations));
    row("ok", r.ok() ? 1 : 0);
    return s;
}

// Looks at the run's files before anything is written and returns the reason they cannot be used.
// The final check gets inputs and outputs together, each with the option or description it belongs
// to. An empty name means the output was not asked for.
std::string check_report_files(const std::string &doc, const std::string &csv, const std::string &results,
                               const std::vector<std::string> &inputs) {
    std::vector<tools::RunFile> outputs, in;
    for (const std::string &f : inputs) in.push_back({"the results file", f});
    if (!doc.empty()) {
        std::string text;
        // The document must already be readable as a regular file within the limit. Its text is
        // dropped here; update_doc_section reads it afresh.
        if (const auto why = tools::read_regular_file(doc, "a document", kDocLimit, text))
            return "--doc: " + *why;
        outputs.push_back({"--doc", doc});
    }
    if (!csv.empty()) {
        struct stat st {};
        // A CSV path that stat cannot find passes, since write_file creates the file. What exists
        // must be a regular file or a link to one.
        if (::stat(csv.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return "--csv: " + csv + ": is not a regular file (the figures as CSV)";
        outputs.push_back({"--csv", csv});
    }
    if (!results.empty()) outputs.push_back({"--results", results});
    return tools::check_run_files(in, outputs);
}

// Writes the text straight over the file, unlike update_doc_section: opening empties it, so a
// failed write does not leave the old content.
bool write_file(const std::string &path, const std::string &text, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Kept before fclose, which may set errno itself. The message then gives the reason of the
    // step that failed first: this value for the write, the current errno for the close.
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(wrote ? errno : write_errno);
        return false;
    }
    return true;
}

/* The figures on stdout must have gone out: a full disk or a closed pipe is no success. */
static void check_stdout() {
    // Cleared so that an old error is not reported. ferror also catches a failure of an earlier
    // print whose flush now succeeds; errno may then still be 0, and EIO stands in for it.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
    throw std::runtime_error(std::string("stdout: cannot write: ") + std::strerror(errno != 0 ? errno : EIO));
}

// Delivers a section to stdout, then the document, then the CSV file. A failure throws and skips
// the later steps, so figures already printed are not lost with a document that cannot be written.
// csv_text is called only when a CSV file was asked for.
void publish(const std::string &section, const std::string &doc, const std::string &doc_section,
             const std::string &csv, const std::function<std::string()> &csv_text) {
    std::printf("%s", section.c_str());
    check_stdout();
    std::string error;
    if (!doc.empty() && !update_doc_section(doc, doc_section, section, &error))
        throw std::runtime_error(error);
    if (!csv.empty() && !write_file(csv, csv_text(), &error)) throw std::runtime_error("--csv: " + error);
}

}  // namespace kestrel::reliability
