/*
 * Turns one shard's figures into JSON text and back. On the way out the two to_json functions nest
 * small writers for identity, memory, cases and the soak's accounting; on the way in parse_results
 * checks the format and the shard, then takes the campaign or the soak branch by the kind named at
 * the top. The reading code must use the same keys as the writers, because it fetches them with
 * at(), which throws when a key is absent. Errors in the JSON or its content leave parse_results
 * as std::runtime_error with the path in front.
 */
#include "results.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace kestrel::reliability {

using nlohmann::json;

namespace {

// Both to_json functions write this number and parse_results compares it for equality, so a lower
// number is refused as well as a higher one: a file with 2 gives "format 2, this build reads 1".
constexpr int kFormat = 1;

// The shard sits beside the identity in "run" but is no part of RunIdentity: the shards of one run
// differ in k, and their identities must still compare equal.
json identity_json(const RunIdentity &id, const Shard &s) {
    return json{{"build", id.build},     {"image", id.image}, {"heading", id.heading},
                {"section", id.section}, {"shard", s.k},      {"shards", s.n}};
}

// The known flags travel with the figures, since a 0 in stack_used or heap_used means something
// only when its flag is true; Memory::within() skips a figure that is not known.
json memory_json(const Memory &m) {
    return json{{"stack_known", m.stack_known},       {"stack_used", m.stack_used},
                {"stack_reserved", m.stack_reserved}, {"heap_known", m.heap_known},
                {"heap_used", m.heap_used},           {"heap_reserved", m.heap_reserved}};
}

// The inverse of memory_json. All six keys are required, the figures too when their flag is false.
Memory memory_of(const json &j) {
    Memory m;
    m.stack_known = j.at("stack_known").get<bool>();
    m.stack_used = j.at("stack_used").get<std::uint32_t>();
    m.stack_reserved = j.at("stack_reserved").get<std::uint32_t>();
    m.heap_known = j.at("heap_known").get<bool>();
    m.heap_used = j.at("heap_used").get<std::uint32_t>();
    m.heap_reserved = j.at("heap_reserved").get<std::uint32_t>();
    return m;
}

// The spelling used inside the file, which platform_of must be able to read back; a platform added
// to the enum needs a name in both, as everything but Emu is written as "host" here.
const char *platform_name(Platform p) {
    return p == Platform::Emu ? "emu" : "host";
}

// Throws on an unknown name instead of falling back to a platform; parse_results puts the file's
// path in front of the message.
Platform platform_of(const json &j) {
    const std::string name = j.get<std::string>();
    if (name == "emu") return Platform::Emu;
    if (name == "host") return Platform::Host;
    throw std::runtime_error("no platform '" + name + "'");
}

// Commands are stored by key label, not by enum value, so reordering the enum does not change what
// a file means. The labels have to stay distinct, as the first match wins.
ConsoleCommand command_of(const std::string &key) {
    for (ConsoleCommand c : kConsoleCommands) {
        if (key == key_label(c)) return c;
    }
    throw std::runtime_error("no command with key '" + key + "'");
}

// Copies the whole fault out of this build's kFaults; the file holds only the label, so a fault
// renamed or dropped since then is an error here.
CampaignFault fault_of(const std::string &label) {
    for (const CampaignFault &f : kFaults) {
        if (label == f.label) return f;
    }
    throw std::runtime_error("no campaign fault '" + label + "'");
}

// Tries each value from 0 to kOutcomes - 1 through to_string, which relies on the outcomes being
// numbered without gaps from 0.
Outcome outcome_of(const std::string &name) {
    for (std::size_t o = 0; o < kOutcomes; o++) {
        if (name == to_string(Outcome(o))) return Outcome(o);
    }
    throw std::runtime_error("no outcome '" + name + "'");
}

// The command, fault and outcome go out as text and come back through command_of, fault_of and
// outcome_of; the other fields are plain values.
json case_json(const CaseResult &c) {
    return json{{"command", key_label(c.command)},
                {"fault", c.fault.label},
                {"point", c.point},
                {"edge", c.edge},
                {"offset_ns", c.offset},
                {"edge_kind", c.edge_kind},
                {"outcome", to_string(c.outcome)},
                {"detail", c.detail}};
}

// Any missing key or unknown name throws, so a case is read completely or the whole file is
// refused.
CaseResult case_of(const json &j) {
    CaseResult c{};
    c.command = command_of(j.at("command").get<std::string>());
    c.fault = fault_of(j.at("fault").get<std::string>());
    c.point = j.at("point").get<unsigned>();
    c.edge = j.at("edge").get<std::size_t>();
    c.offset = j.at("offset_ns").get<sim::Nanos>();
    c.edge_kind = j.at("edge_kind").get<std::string>();
    c.outcome = outcome_of(j.at("outcome").get<std::string>());
    c.detail = j.at("detail").get<std::string>();
    return c;
}

/* Every SoakResult figure (a new one belongs here too: the round trip in
 * tests/reliability compares the reports). */
json soak_json(const SoakResult &r) {
    // Made an array from the start, so that a soak without memory marks writes [] and not null.
    json memory = json::array();
    for (const MemoryMark &m : r.memory)
        memory.push_back(json{{"at_ns", m.at}, {"memory", memory_json(m.memory)}});
    return json{{"platform", platform_name(r.platform)},
                {"virtual_ns", r.virtual_time},
                {"wall_seconds", r.wall_seconds},
                {"measurements", r.measurements},
                {"measurements_shown", r.measurements_shown},
                {"shown", r.shown},
                {"passes", r.passes},
                {"correct", r.correct},
                {"silent_in_fault", r.silent_in_fault},
                {"silent_in_short", r.silent_in_short},
                {"power_on_in_fault", r.power_on_in_fault},
                {"unaccounted", r.unaccounted},
                {"wrong", r.wrong},
                {"stale", r.stale},
                {"faults", r.faults},
                {"clean_passes", r.clean_passes},
                {"period_min_ns", r.period_min},
                {"period_max_ns", r.period_max},
                {"period_mean_ns", r.period_mean_ns},
                {"bus_min_ns", r.bus_min},
                {"bus_max_ns", r.bus_max},
                {"bus_mean_ns", r.bus_mean_ns},
                {"first_hour_mean_ns", r.first_hour_mean_ns},
                {"last_hour_mean_ns", r.last_hour_mean_ns},
                {"timing_violations", r.timing_violations},
                {"memory", memory},
                {"memory_grew", r.memory_grew},
                {"problems", r.problems}};
}

// Reads the keys of soak_json one by one; a figure added there but not here would be lost on
// reading without an error.
SoakResult soak_of(const json &j) {
    SoakResult r;
    r.platform = platform_of(j.at("platform"));
    r.virtual_time = j.at("virtual_ns").get<sim::Nanos>();
    r.wall_seconds = j.at("wall_seconds").get<double>();
    r.measurements = j.at("measurements").get<std::uint64_t>();
    r.measurements_shown = j.at("measurements_shown").get<std::uint64_t>();
    r.shown = j.at("shown").get<std::uint64_t>();
    r.passes = j.at("passes").get<std::uint64_t>();
    r.correct = j.at("correct").get<std::uint64_t>();
    r.silent_in_fault = j.at("silent_in_fault").get<std::uint64_t>();
    r.silent_in_short = j.at("silent_in_short").get<std::uint64_t>();
    r.power_on_in_fault = j.at("power_on_in_fault").get<std::uint64_t>();
    r.unaccounted = j.at("unaccounted").get<std::uint64_t>();
    r.wrong = j.at("wrong").get<std::uint64_t>();
    r.stale = j.at("stale").get<std::uint64_t>();
    // Read into a vector first, because r.faults has this build's size and is not resized: the
    // count must match before the copy, or a longer list would run past its end. The counts are
    // stored by position, without names, so a reordering of the fault kinds would go unnoticed by
    // this check.
    const auto faults = j.at("faults").get<std::vector<std::uint64_t>>();
    if (faults.size() != r.faults.size())
        throw std::runtime_error("faults: " + std::to_string(faults.size()) + " kinds, this build has " +
                                 std::to_string(r.faults.size()));
    std::copy(faults.begin(), faults.end(), r.faults.begin());
    r.clean_passes = j.at("clean_passes").get<std::uint64_t>();
    r.period_min = j.at("period_min_ns").get<sim::Nanos>();
    r.period_max = j.at("period_max_ns").get<sim::Nanos>();
    r.period_mean_ns = j.at("period_mean_ns").get<double>();
    r.bus_min = j.at("bus_min_ns").get<sim::Nanos>();
    r.bus_max = j.at("bus_max_ns").get<sim::Nanos>();
    r.bus_mean_ns = j.at("bus_mean_ns").get<double>();
    r.first_hour_mean_ns = j.at("first_hour_mean_ns").get<double>();
    r.last_hour_mean_ns = j.at("last_hour_mean_ns").get<double>();
    r.timing_violations = j.at("timing_violations").get<std::uint64_t>();
    // The marks keep the order in which they were written.
    for (const json &m : j.at("memory"))
        r.memory.push_back(MemoryMark{m.at("at_ns").get<sim::Nanos>(), memory_of(m.at("memory"))});
    r.memory_grew = j.at("memory_grew").get<bool>();
    r.problems = j.at("problems").get<std::vector<std::string>>();
    return r;
}

std::uint64_t fnv1a(const std::string &bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// The image is read whole and in binary mode, so that both its size and its hash cover the bytes
// exactly as they are on disk.
std::string image_identity(Platform platform) {
    if (platform != Platform::Emu) return "";
    std::ifstream in(image_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    // Room enough for the longest text: 20 digits of a 64-bit size, 15 characters between, 16 hex
    // digits and the terminator make 52. The hash is padded with zeros to a fixed width.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu bytes, FNV-1a %016llx", bytes.size(),
                  (unsigned long long)fnv1a(bytes));
    return buf;
}

// Each part is written on its own with its index among all parts, not merged into one sum, so that
// the parts of several shards can be put back into the campaign's order.
std::string to_json(const CampaignShardResults &r) {
    // A shard can be left without parts, for instance when there are more shards than parts; it
    // then writes an empty array.
    json parts = json::array();
    for (const auto &[index, p] : r.parts) {
        json cases = json::array();
        for (const CaseResult &c : p.cases) cases.push_back(case_json(c));
        parts.push_back(json{{"index", index},
                             {"points", p.points},
                             {"virtual_ns", p.virtual_time},
                             {"wall_seconds", p.wall_seconds},
                             {"worst", memory_json(p.worst)},
                             {"cases", cases}});
    }
    // A braced list whose elements are all pairs beginning with a string becomes a JSON object.
    // The "kestrel-reliability" key doubles as the file's mark and as the kind that parse_results
    // branches on.
    json j{
        {"kestrel-reliability", "campaign"},     {"format", kFormat},  {"run", identity_json(r.id, r.shard)},
        {"platform", platform_name(r.platform)}, {"points", r.points}, {"scale", r.scale},
        {"parts_total", r.parts_total},          {"parts", parts}};
    return j.dump(1) + "\n";
}

// The seed stands outside "run", because every shard of a soak has its own while the identity must
// be equal in all of them.
std::string to_json(const SoakShardResults &r) {
    json j{{"kestrel-reliability", "soak"},
           {"format", kFormat},
           {"run", identity_json(r.id, r.shard)},
           {"seed", r.seed},
           {"result", soak_json(r.result)}};
    return j.dump(1) + "\n";
}

// Fills exactly one of campaign and soak, or throws. The result is moved into f only after its
// branch has read everything, so no half-read file is returned.
ResultsFile parse_results(const std::string &text, const std::string &path) {
    ResultsFile f;
    f.path = path;
    try {
        const json j = json::parse(text);
        // Read first: JSON that is not an object or lacks this key fails here and is reported as
        // not being a results file.
        const std::string kind = j.at("kestrel-reliability").get<std::string>();
        if (j.at("format").get<int>() != kFormat)
            throw std::runtime_error("format " + std::to_string(j.at("format").get<int>()) +
                                     ", this build reads " + std::to_string(kFormat));
        const json &run = j.at("run");
        RunIdentity id{run.at("build").get<std::string>(), run.at("image").get<std::string>(),
                       run.at("heading").get<std::string>(), run.at("section").get<std::string>()};
        Shard s;
        s.k = run.at("shard").get<unsigned>();
        s.n = run.at("shards").get<unsigned>();
        // Keeps to 1 <= K <= N, the range parse_shard accepts too; 3/2 and 0/4 are refused.
        if (s.n == 0 || s.k == 0 || s.k > s.n) throw std::runtime_error("shard " + s.text() + " is no shard");
        if (kind == "campaign") {
            CampaignShardResults c;
            c.id = id;
            c.shard = s;
            c.platform = platform_of(j.at("platform"));
            c.points = j.at("points").get<unsigned>();
            c.scale = j.at("scale").get<double>();
            c.parts_total = j.at("parts_total").get<std::size_t>();
            for (const json &p : j.at("parts")) {
                CampaignResult part;
                // The platform is stored once for the file and copied into each part.
                part.platform = c.platform;
                part.points = p.at("points").get<unsigned>();
                part.virtual_time = p.at("virtual_ns").get<sim::Nanos>();
                part.wall_seconds = p.at("wall_seconds").get<double>();
                part.worst = memory_of(p.at("worst"));
                for (const json &k : p.at("cases")) part.cases.push_back(case_of(k));
                // Indexes count from 0 over the whole campaign, not over this shard: with
                // parts_total 20, index 19 passes and 20 is refused.
                const auto index = p.at("index").get<std::size_t>();
                if (index >= c.parts_total)
                    throw std::runtime_error("part " + std::to_string(index) + " of " +
                                             std::to_string(c.parts_total));
                c.parts.emplace_back(index, std::move(part));
            }
            f.campaign = std::move(c);
        } else if (kind == "soak") {
            SoakShardResults r;
            r.id = id;
            r.shard = s;
            r.seed = j.at("seed").get<std::uint64_t>();
            r.result = soak_of(j.at("result"));
            f.soak = std::move(r);
        } else {
            throw std::runtime_error("results of '" + kind + "', not of a campaign or a soak");
        }
    } catch (const json::exception &e) {
        // The library's exceptions do not derive from std::runtime_error, so they need this
        // handler of their own; syntax errors, missing keys and wrong types arrive here.
        throw std::runtime_error(path + ": not a results file of kestrel-reliability (" + e.what() + ")");
    } catch (const std::runtime_error &e) {
        // The checks above throw without the path, which is added here once.
        throw std::runtime_error(path + ": " + e.what());
    }
    return f;
}

// Only opening the file is checked here; an empty file goes on to parse_results and fails there as
// invalid JSON.
ResultsFile read_results(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_results(ss.str(), path);
}

}  // namespace kestrel::reliability
