/*
 * Keeps one table of device families and answers lookups in it by family code, command code or
 * scenario name. Decoding can use a row that has only commands, while building a part also needs
 * the row's factory.
 */
#include "onewire/families.h"

#include <cstdio>
#include <stdexcept>

#include "onewire/ds18b20.h"
#include "onewire/ds18s20.h"
#include "onewire/ds2401.h"

namespace kestrel::sim {

namespace {

// Gives the models one function signature, so that the table can hold a plain pointer to each
// factory.
template <class Model>
std::unique_ptr<Part> make(Scheduler &clock, const PartConfig &config) {
    return std::make_unique<Model>(clock, config);
}

constexpr std::uint8_t kFamilyDs1822 = 0x22;

// One row a family: its code, its name in the log, its commands, and with a
// model its name in scenario files and its factory.
const ow::Family kFamilies[] = {
    {ow::kFamilyDs18b20, "DS18B20", ow::kDs18b20Functions, "ds18b20", make<Ds18b20>},
    {ow::kFamilyDs18s20, "DS18S20", ow::kDs18s20Functions, "ds18s20", make<Ds18s20>},
    {kFamilyDs1822, "DS1822", ow::kDs18b20Functions, "ds1822", make<Ds18b20>},  // the DS18B20's format
    {ow::kFamilyDs2401, "DS2401", ow::kDs2401Functions, "ds2401", make<Ds2401>},
    {ow::kFamilyDs2431, "DS2431", ow::kDs2431Functions},
};

// Compares names by their characters, not their pointers. The code is left out because the caller
// looked both commands up by the same one.
bool same_shape(const ow::Command &a, const ow::Command &b) {
    return std::string_view(a.name) == b.name && a.then == b.then && a.written == b.written &&
           a.read == b.read;
}

}  // namespace

namespace ow {

std::span<const Family> families() {
    return kFamilies;
}

const Family *family(std::uint8_t code) {
    for (const Family &f : kFamilies) {
        if (f.code == code) return &f;
    }
    return nullptr;
}

// Null covers both an unknown family and a command that the family doesn't have.
const Command *function_command(std::uint8_t family_code, std::uint8_t code) {
    const Family *f = family(family_code);
    return f ? find(f->functions, code) : nullptr;
}

// Finds how to read a command when the family isn't known. Several families may share the code: if
// their commands have the same shape, the first row in the table stands for them, otherwise the
// answer is null.
const Family *only_family_with(std::uint8_t code) {
    const Family *found = nullptr;
    for (const Family &f : kFamilies) {
        const Command *c = find(f.functions, code);
        if (!c) continue;
        if (!found) {
            // Set only after a successful lookup, so the second find() below has a result to
            // dereference. Comparing with this first match is enough, since equal shapes are all
            // equal to it.
            found = &f;
        } else if (!same_shape(*c, *find(found->functions, code))) {
            return nullptr;
        }
    }
    return found;
}

}  // namespace ow

const ow::Family *part_family(std::string_view part) {
    for (const ow::Family &f : kFamilies) {
        // The null test must come first: a row without a model has no name, and comparing with a
        // null pointer would read through it.
        if (f.part && part == f.part) return &f;
    }
    return nullptr;
}

// Names come in table order, separated by commas, and rows without a model are skipped.
std::string part_names() {
    std::string s;
    for (const ow::Family &f : kFamilies) {
        if (f.part) s += (s.empty() ? "" : ", ") + std::string(f.part);
    }
    return s;
}

std::unique_ptr<Part> make_part(Scheduler &clock, const PartConfig &config) {
    const ow::Family *f = ow::family(config.family);
    // A family that is known but has no factory is refused just like an unknown one; the message
    // gives its code as two hex digits.
    if (!f || !f->make) {
        char code[8];
        std::snprintf(code, sizeof code, "%02X", config.family);
        throw std::invalid_argument(std::string("no model of family ") + code +
                                    " (the models: " + part_names() + ")");
    }
    return f->make(clock, config);
}

}  // namespace kestrel::sim
