#pragma once
// Set registration: create, configure and list.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/runtime.hpp"
#include "model/records.hpp"

namespace kelmor::cli {

base::Status createSet(Runtime& rt, const std::vector<std::string>& args);
base::Status configureSet(Runtime& rt, const std::vector<std::string>& args);
base::Status listSets(Runtime& rt, const std::vector<std::string>& args);

// "local", the ID of --catalog-to NAME, or the first destination (empty when none).
base::Result<std::string> catalogDestination(Runtime& rt, const std::vector<std::string>& ids);
// --root NAME=PATH bindings as roots: NAME a plain member name, PATH absolute and, when
// it exists, with its symbolic links resolved.
base::Result<std::vector<model::Root>> rootMappings(const std::map<std::string, std::string>& m);
// The --spool-max allowance in bytes, 0 when not given; `allowed`: the run or set is
// chunked (or a run is pending).
base::Result<std::int64_t> spoolOption(Runtime& rt, bool allowed);

}  // namespace kelmor::cli
