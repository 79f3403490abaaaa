/*
 * Scenario files: a bus described in TOML (docs/scenarios.md).
 *
 * TOML because a scenario is a small hand-written file: it takes comments,
 * reads like an INI file, has real arrays of tables for [[sensor]] and
 * [[fault]], and toml++ keeps the source line of every node, so that an error
 * can name file:line:field. The whole file is parsed and checked before a
 * RigSpec is returned: a file with any error yields no spec at all.
 */
#ifndef KESTREL_TOOLS_SCENARIO_H
#define KESTREL_TOOLS_SCENARIO_H

#include <stdexcept>
#include <string>
#include <string_view>

#include "rig.h"

namespace kestrel::tools {

/* "path:line: field: reason", one line. */
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/* Reads and checks a scenario file. CSV tables are read relative to the file's
 * folder. Throws ScenarioError. */
RigSpec load_scenario(const std::string &path);
/* The same from text; `path` names it in errors and anchors CSV file names. */
RigSpec parse_scenario(std::string_view text, const std::string &path);

}  // namespace kestrel::tools

#endif
