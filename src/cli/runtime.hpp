#pragma once
// The per-command run time and the output operations every handler uses.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "cli/options.hpp"
#include "config/config.hpp"
#include "memory/budget.hpp"

namespace kelmor::backup {
class Service;
}
namespace kelmor::cloud::s3 {
class TransferSlots;
}
namespace kelmor::logger {
class ProgressRenderer;
}
namespace kelmor::repository {
class Registryor;
}

namespace kelmor::cli {

// The version of an event kind's data layout.
int eventVersion(std::string_view kind);
// One JSON event line: {"version":..,"kind":..,"data":..} and a newline.
std::string eventLine(std::string_view kind, const base::json::Value& data);

// The remotes named by --from and --to: names as typed (--from ones first) and their IDs.
struct RemoteScope {
  std::vector<std::string> names;
  std::set<std::string> ids;
};

struct Runtime {
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // JSON events written to standard output so far.
  int emitted = 0;
  std::string command;
  // Absent: every remote is allowed.
  std::optional<RemoteScope> remoteScope;
  // Set once the open set's writer lock is held.
  bool operationLocked = false;
  base::Context ctx;
  AppCmdEnv env;
  config::Config config;
  memory::Budget budget;
  // The open registry; null below the full set-up.
  repository::Registryor* registry = nullptr;
  // Absolute path of the state directory.
  std::string root;
  // The open set, once a handler opened one.
  std::unique_ptr<backup::Service> service;
  // Results; whether it is a console decides colours.
  base::Writer* out = nullptr;
  bool outTerminal = false;
  // Activity lines; standard error when unset.
  base::Writer* errOut = nullptr;
  // The ID of the set a handler opened, empty when none is open.
  std::string setID;
  // Transfer slots shared by every store this command builds.
  std::shared_ptr<cloud::s3::TransferSlots> limit;
  std::shared_ptr<logger::ProgressRenderer> renderer;
  // A passphrase read from standard input, which can be read only once per command.
  std::optional<base::SecretBuffer> stdinPassphrase;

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
