/*
 * Turns campaign and soak results into Markdown sections and CSV text, and puts text into files.
 * The section and CSV builders only return strings; update_doc_section swaps one marked block
 * inside an existing document, while write_file writes a whole file. Both report failure by
 * returning false and filling the optional error string, so the caller decides what a failure
 * means. time_left stands apart and serves the progress lines.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kestrel::reliability {

bool update_doc_section(const std::string &path, const std::string &name, const std::string &body,
                        std::string *error) {
    std::string text;
    {
        std::ifstream in(path);
        // The document has to exist already; a wrong path is an error and creates no new page.
        if (!in) {
            if (error) *error = "cannot read " + path;
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    const std::string begin = "<!-- " + name + ":begin -->", end = "<!-- " + name + ":end -->";
    // The end marker follows the body directly, so the body must bring its own final newline for
    // the marker to stand on a line of its own.
    const std::string block = begin + "\n" + body + end;
    const std::size_t b = text.find(begin);
    // Searched from the begin marker on, so an end marker earlier in the page is not paired with
    // it.
    const std::size_t e = b == std::string::npos ? std::string::npos : text.find(end, b);
    if (b == std::string::npos || e == std::string::npos) {
        // Without a complete pair of markers the block goes to the end of the page, on a new line
        // even if the page lacked a final newline.
        if (!text.empty() && text.back() != '\n') text += "\n";
        text += "\n" + block + "\n";
    } else {
        // The length runs from the start of one marker to the end of the other; block carries both
        // again, so the next run finds them.
        text.replace(b, e + end.size() - b, block);
    }
    // Written beside the page and renamed over it, so a full disk or a failed
    // close leaves the old page whole rather than a truncated one.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            // Saved at once, since building the message may change errno.
            const int why = errno;
            if (error)
                *error = "cannot write " + path + ": " + (why != 0 ? std::strerror(why) : "open failed");
            return false;
        }
        out << text;
        // Closed explicitly so that a failed flush shows in the stream's state before the rename;
        // the destructor would drop that error silently.
        out.close();
        if (!out) {
            const int why = errno;
            std::remove(temp.c_str());
            if (error)
                *error = "cannot write " + path + ": " + (why != 0 ? std::strerror(why) : "write failed");
            return false;
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int why = errno;
        std::remove(temp.c_str());
        if (error) *error = "cannot write " + path + ": " + std::strerror(why);
        return false;
    }
    return true;
}

std::string campaign_section(const CampaignResult &r, const CampaignConfig &cfg, const std::string &command) {
    char buf[512];
    std::string s = "`" + command + "`\n\n";
    std::snprintf(buf, sizeof buf,
                  "%zu cases on the %s (%u points per command and fault, five sensors, conversions at "
                  "%.0f %% of their maximum time): %.0f s of virtual time in %.0f s of wall time.",
                  r.cases.size(), r.platform == Platform::Emu ? "real image in the emulator" : "host build",
                  cfg.points, cfg.conversion_scale * 100.0, double(r.virtual_time) / 1e9, r.wall_seconds);
    s += buf;
    // Marks that were not measured are left out, and the comma before the heap figure appears only
    // when a stack figure precedes it.
    if (r.worst.stack_known || r.worst.heap_known) {
        s += " Highest marks:";
        if (r.worst.stack_known) {
            std::snprintf(buf, sizeof buf, " stack %u of %u bytes", r.worst.stack_used,
                          r.worst.stack_reserved);
            s += buf;
        }
        if (r.worst.heap_known) {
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
        s += std::to_string(bad) + " cases (in bold above) ended otherwise:\n\n" + campaign_findings(r, 30);
    }
    return s;
}

std::string soak_section(const SoakResult &r, const std::string &command) {
    // The same r.ok() sets the exit status and the "ok" row of the CSV, so the three agree.
    return "`" + command + "`\n\n" + soak_report(r) +
           (r.ok() ? "- verdict: every pass accounted for\n" : "- verdict: NOT every pass accounted for\n");
}

std::string campaign_csv(const CampaignResult &r) {
    std::string s = "key,command,fault,points";
    // One column per outcome in enum order; the counts in cell.n must keep that order for the rows
    // to match the heading.
    for (std::size_t o = 0; o < kOutcomes; o++) s += std::string(",") + to_string(static_cast<Outcome>(o));
    s += "\n";
    for (ConsoleCommand c : kConsoleCommands) {
        for (const CampaignFault &f : kFaults) {
            const CellCounts cell = r.count(c, f);
            // Pairs that were not run get no row, so a campaign limited by --command yields a
            // shorter table and no lines of zeros.
            if (cell.total() == 0) continue;
            // Key and fault label are quoted, so a comma in them would not split the field; the
            // command name is not, so it must not contain one.
            s += std::string("\"") + key_label(c) + "\"," + to_string(c) + ",\"" + f.label + "\"," +
                 std::to_string(cell.total());
            for (unsigned n : cell.n) s += "," + std::to_string(n);
            s += "\n";
        }
    }
    return s;
}

std::string soak_csv(const SoakResult &r) {
    std::string s = "figure,value\n";
    auto row = [&s](const std::string &name, double v) {
        char buf[64];
        // Nine significant digits keep counts up to 999999999 exact. The period and bus times are
        // held in ns and divided by 1e6 for the _ms rows.
        std::snprintf(buf, sizeof buf, "%.9g", v);
        s += name + "," + buf + "\n";
    };
    row("virtual_s", double(r.virtual_time) / 1e9);
    row("wall_s", r.wall_seconds);
    row("measurements", double(r.measurements));
    row("passes", double(r.passes));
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
    row("pass_mean_ms", r.period_mean_ns / 1e6);
    row("pass_min_ms", double(r.period_min) / 1e6);
    row("pass_max_ms", double(r.period_max) / 1e6);
    row("bus_mean_ms", r.bus_mean_ns / 1e6);
    row("bus_min_ms", double(r.bus_min) / 1e6);
    row("bus_max_ms", double(r.bus_max) / 1e6);
    row("timing_violations", double(r.timing_violations));
    row("ok", r.ok() ? 1 : 0);
    return s;
}

bool write_file(const std::string &path, const std::string &text, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may overwrite it. The file is closed even after a short write,
    // and a failed close counts as a failure because buffered data may reach the disk only then.
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(wrote ? errno : write_errno);
        return false;
    }
    return true;
}

// Assumes the rest runs at the pace so far: a quarter done after 60 s leaves 60 * 0.75 / 0.25 =
// 180 s, shown as "about 3 min 0 s left".
std::string time_left(double done_share, double elapsed_seconds) {
    // Also keeps the division below from dividing by zero.
    if (done_share <= 0) return "time left unknown yet";
    const double left = elapsed_seconds * (1.0 - done_share) / done_share;
    // Rounded to the nearest second before the units are chosen, so 59.6 s shows as 1 min 0 s and
    // not as 60 s.
    const long s = static_cast<long>(left + 0.5);
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "about %ld h %ld min left", s / 3600, (s % 3600) / 60);
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "about %ld min %ld s left", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "about %ld s left", s);
    return buf;
}

}  // namespace kestrel::reliability
