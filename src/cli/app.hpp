#pragma once
// The spine of the command line: one process runs one command.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/commands.hpp"
#include "cli/runtime.hpp"

namespace kelmor::cli {

inline constexpr const char* kVersion = "0.5.3";
inline constexpr const char* kRevision = "23909c25";

// Runs one command: resolution, options, help and version, set-up, handler, outcome.
base::Status Execute(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::string& version, const std::string& revision);
// Reports a failed command on standard error (a JSON error object with --format json).
void PrintError(const std::vector<std::string>& args, const base::Error& err);
// 130 cancelled, 4 catalog conflict, 3 operation pending, 2 usage or not found, else 1.
int ExitCode(const base::Error& err);
// The "code" of the JSON error object.
std::string errorCode(const base::Error& err);
// The JSON error object's data: code, message, exit_code.
base::json::Value errorObject(const base::Error& err);

struct ResolvedCommand {
  std::string name;  // empty when no command word was found
  std::vector<std::string> args;  // the arguments without the command word
};
base::Result<ResolvedCommand> resolveCommand(const std::vector<std::string>& args);

// Whether the last --format given on this command line is "json", even when the
// command line does not parse.
bool requestedJSON(const std::vector<std::string>& args);

// Help and version, answered before any configuration is read. True when handled.
base::Result<bool> showInformation(Runtime& rt, const Command* cmd,
                                   const std::vector<std::string>& args,
                                   const std::string& version, const std::string& revision);
// catalog needs one of its actions as the first argument.
base::Status checkAction(const Command* cmd, const std::vector<std::string>& args);
// Exactly n positional arguments.
base::Status count(const std::vector<std::string>& args, std::size_t n);

}  // namespace kelmor::cli
