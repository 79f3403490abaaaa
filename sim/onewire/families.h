/*
 * The factory of parts: a model of each family the simulation has, made from
 * a PartConfig by its family code, and found by the name scenario files give
 * it ("ds18b20", "ds18s20", "ds1822", "ds2401"). The table of families is
 * families.cpp; a new family is a row there and its model.
 */
#ifndef KESTREL_SIM_ONEWIRE_FAMILIES_H
#define KESTREL_SIM_ONEWIRE_FAMILIES_H

#include <memory>
#include <string>
#include <string_view>

#include "onewire/part.h"
#include "onewire/protocol.h"

namespace kestrel::sim {

/* The family with a model whose scenario name is `part` (nullptr if none). */
const ow::Family *part_family(std::string_view part);
/* "ds18b20, ds18s20, ds1822, ds2401": the names part_family() takes, for messages. */
std::string part_names();
/* A part of config.family (std::invalid_argument for a family without a model). */
std::unique_ptr<Part> make_part(Scheduler &clock, const PartConfig &config);

}  // namespace kestrel::sim

#endif
