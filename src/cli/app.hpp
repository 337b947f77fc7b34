#pragma once
// The spine of the command line: one process runs one command.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelmor::cli {

inline constexpr const char* kVersion = "0.5.3";
inline constexpr const char* kRevision = "23909c25";

base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::string& version, const std::string& revision);
void PrintError(const std::vector<std::string>& args, const base::Error& err);
int ExitCode(const base::Error& err);

}  // namespace kelmor::cli
