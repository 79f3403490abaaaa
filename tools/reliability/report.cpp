#include "report.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrel::reliability {

bool update_doc_section(const std::string &path, const std::string &name, const std::string &body,
                        std::string *error) {
    std::string text;
    {
        std::ifstream in(path);
        if (!in) {
            if (error) *error = "cannot read " + path;
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    const std::string begin = "<!-- " + name + ":begin -->", end = "<!-- " + name + ":end -->";
    const std::string block = begin + "\n" + body + end;
    const std::size_t b = text.find(begin);
    const std::size_t e = b == std::string::npos ? std::string::npos : text.find(end, b);
    if (b == std::string::npos || e == std::string::npos) {
        if (!text.empty() && text.back() != '\n') text += "\n";
        text += "\n" + block + "\n";
    } else {
        text.replace(b, e + end.size() - b, block);
    }
    std::ofstream out(path);
    out << text;
    if (!out) {
        if (error) *error = "cannot write " + path;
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
    return "`" + command + "`\n\n" + soak_report(r) +
           (r.ok() ? "- verdict: every pass accounted for\n" : "- verdict: NOT every pass accounted for\n");
}

}  // namespace kestrel::reliability
