// A small VCD reader for the tests: enough of the format to check what the
// writer produced (one scope, 1-bit wires, 0/1/x/z values).
#ifndef KESTREL_TEST_VCD_READER_H
#define KESTREL_TEST_VCD_READER_H

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::test {

struct VcdTrace {
    std::string timescale;                                                       // as declared, e.g. "1 us"
    std::vector<std::string> names;                                              // in declaration order
    std::map<std::string, std::vector<std::pair<std::uint64_t, char>>> changes;  // by name; dumpvars first
    std::vector<std::uint64_t> stamps;  // every #timestamp in file order
    std::uint64_t end = 0;

    const std::vector<std::pair<std::uint64_t, char>> &of(const std::string &name) const {
        auto it = changes.find(name);
        if (it == changes.end()) throw std::runtime_error("no signal " + name);
        return it->second;
    }
    bool has(const std::string &name) const { return changes.count(name) != 0; }
    /* The value at tick t (the last change at or before t). */
    char at(const std::string &name, std::uint64_t t) const {
        char v = 'x';
        for (const auto &[when, value] : of(name)) {
            if (when > t) break;
            v = value;
        }
        return v;
    }
};

inline VcdTrace read_vcd(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream all;
    all << in.rdbuf();
    VcdTrace trace;
    std::map<std::string, std::string> by_code;
    std::string tok;
    std::uint64_t now = 0;
    bool defs = true;
    while (all >> tok) {
        if (defs) {
            if (tok == "$timescale") {
                std::string part;
                while (all >> part && part != "$end")
                    trace.timescale += (trace.timescale.empty() ? "" : " ") + part;
            } else if (tok == "$var") {
                std::string type, width, code, name, end;
                all >> type >> width >> code >> name >> end;
                by_code[code] = name;
                trace.names.push_back(name);
                trace.changes[name];
            } else if (tok == "$enddefinitions") {
                defs = false;
            } else if (tok[0] == '$') {
                std::string part;  // $scope, $version, $comment, ...: skip to their $end
                while (all >> part && part != "$end") {
                }
            }
            continue;
        }
        if (tok[0] == '#') {
            now = std::stoull(tok.substr(1));
            trace.stamps.push_back(now);
            trace.end = now;
        } else if (tok[0] == '0' || tok[0] == '1' || tok[0] == 'x' || tok[0] == 'z') {
            auto it = by_code.find(tok.substr(1));
            if (it == by_code.end()) throw std::runtime_error("unknown code in " + tok);
            trace.changes[it->second].emplace_back(now, tok[0]);
        }
    }
    return trace;
}

}  // namespace kestrel::test

#endif
