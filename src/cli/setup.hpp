#pragma once
// The part of a command's road between option parsing and the handler: configuration,
// environment, memory budget, state directory, registry, progress, remote scope and due
// deletions; then the handler, the recorded outcome and the closing event.
//
// Each step is one function on the runtime. A command without a handler in this build
// passes the whole set-up, so configuration and state errors come first, and then fails
// with "cli: <command> is not available in this build yet".

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/commands.hpp"
#include "cli/runtime.hpp"

namespace kelmor::cli {

// Release operations run in reverse order when the command ends, whatever its outcome.
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() { runAll(); }
  void add(std::function<void()> release) { stack_.push_back(std::move(release)); }
  void runAll() {
    while (!stack_.empty()) {
      auto fn = std::move(stack_.back());
      stack_.pop_back();
      if (fn) fn();
    }
  }

 private:
  std::vector<std::function<void()>> stack_;
};

// The configuration file from --config; --state-dir replaces [catalog] directory.
base::Status loadConfiguration(Runtime& rt);
// The environment file, the provider variables and the option overrides (validated).
base::Status applyEnvironment(Runtime& rt);
// The memory budget and worker counts; the soft memory limit; the budget in the context.
base::Status resolveBudget(Runtime& rt);
// The state root; at Full level also the legacy check, the shared state lock and the
// registry, whose release is added to releases.
base::Status openStateRoot(Runtime& rt, SetupLevel level, Releases& releases);
// Per-worker progress when --transfer-workers/-j/--jobs or --hash-workers was given.
bool workerDetails(const AppCmdEnv& env);
base::Status attachWorkerDetails(Runtime& rt);
// The transfer semaphore and the complete runtime.
base::Status completeRuntime(Runtime& rt);
// The progress renderer (none with --progress off or when the level hides progress);
// its closing is added to releases. closeRenderer reports the renderer's own error.
base::Status startRenderer(Runtime& rt, Releases& releases);
base::Status closeRenderer(Runtime& rt);
// "command=...; memory=...; hash-workers=...; transfer-workers=..." at debug level.
void logCommandLine(Runtime& rt);
// The remote scope of --from followed by --to.
base::Status selectScope(Runtime& rt);
// Trash deletions whose period has passed (nothing for delete and undelete).
base::Status finishDueDeletions(Runtime& rt);
// Records the outcome as the set's last operation result (commands with recordsResult).
void recordResult(Runtime& rt, const base::Status& outcome);

// Runs the command from the configuration on: the set-up its level asks for, the handler,
// the outcome record and the closing "result" event.
base::Status runCommand(Runtime& rt, const Command& cmd, const std::vector<std::string>& args);

}  // namespace kelmor::cli
