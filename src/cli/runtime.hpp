#pragma once
// The per-command run time and the output operations every handler uses.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "cli/options.hpp"

namespace kelmor::cli {

// The version of an event kind's data layout.
int eventVersion(std::string_view kind);
// One JSON event line: {"version":..,"kind":..,"data":..} and a newline.
std::string eventLine(std::string_view kind, const base::json::Value& data);

struct Runtime {
  // JSON events written to standard output so far.
  int emitted = 0;
  std::string command;
  // Set once the open set's writer lock is held.
  bool operationLocked = false;
  base::Context ctx;
  AppCmdEnv env;
  // Results; whether it is a console decides colours.
  base::Writer* out = nullptr;
  bool outTerminal = false;
  // Activity lines; standard error when unset.
  base::Writer* errOut = nullptr;
  // The ID of the set a handler opened, empty when none is open.
  std::string setID;
  // Later fields arrive with their modules: config, budget, registry, root, service,
  // remoteScope, catalogSync and the transfer semaphore limit.

  // JSON mode: the event, counted. Plain mode: text (when not empty) for humans.
  base::Status emitAtLevel(std::string_view kind, const base::json::Value& data,
                           std::string_view text, std::string_view level);
  base::Status emit(std::string_view kind, const base::json::Value& data, std::string_view text) {
    return emitAtLevel(kind, data, text, "info");
  }
  // Plain mode only: one line at level info.
  base::Status result(std::string_view text);
  // "No <noun> found."
  base::Status emptyResult(std::string_view noun);
  // The "result" event with state COMPLETED; text is the plain-mode line.
  base::Status completed(std::string_view path, std::string_view key, std::string_view text);
  // A progress line for humans on errOut, when progress is shown.
  base::Status activity(std::string_view text);
  // The help text for these help arguments ("help" event in JSON mode).
  base::Status help(const std::vector<std::string>& args);
};

// The operation result of a command (data of "result" and "no_changes").
base::json::Value operationResult(std::string_view command, std::string_view state,
                                  std::string_view set, std::string_view path,
                                  std::string_view key);

}  // namespace kelmor::cli
