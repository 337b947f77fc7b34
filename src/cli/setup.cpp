#include "cli/setup.hpp"

#include "base/format.hpp"
#include "logger/logger.hpp"

namespace kelmor::cli {

using base::Status;

namespace {

Status notBuilt(std::string_view what) {
  return base::fail(base::Errorf("cli: %s is not available in this build yet", what));
}

}  // namespace

Status loadConfiguration(Runtime&) { return notBuilt("configuration"); }

Status applyEnvironment(Runtime&) { return notBuilt("the environment file"); }

Status resolveBudget(Runtime&) { return notBuilt("the memory budget"); }

Status openStateRoot(Runtime&, SetupLevel, Releases&) { return notBuilt("the state directory"); }

bool workerDetails(const AppCmdEnv& env) {
  return env.given("transfer-workers") || env.given("hash-workers");
}

Status attachWorkerDetails(Runtime&) { return notBuilt("progress"); }

Status completeRuntime(Runtime&) { return notBuilt("the transfer limit"); }

Status startRenderer(Runtime&, Releases&) { return notBuilt("progress"); }

Status closeRenderer(Runtime&) { return base::ok(); }

void logCommandLine(Runtime& rt) {
  // Memory and worker figures join this line with the budget.
  logger::Debug(base::Sprintf("command=%s", rt.command));
}

Status selectScope(Runtime&) { return notBuilt("remote selection"); }

Status finishDueDeletions(Runtime&) { return notBuilt("trash deletion"); }

void recordResult(Runtime&, const Status&) {}

Status runCommand(Runtime& rt, const Command& cmd, const std::vector<std::string>& args) {
  Releases releases;
  TRY(loadConfiguration(rt));
  if (cmd.setup == SetupLevel::Bare) return cmd.run(rt, args);
  TRY(applyEnvironment(rt));
  TRY(resolveBudget(rt));
  TRY(openStateRoot(rt, cmd.setup, releases));
  TRY(attachWorkerDetails(rt));
  TRY(completeRuntime(rt));
  TRY(startRenderer(rt, releases));
  logCommandLine(rt);
  TRY(selectScope(rt));
  if (cmd.setup == SetupLevel::Full) TRY(finishDueDeletions(rt));

  Status outcome = cmd.run(rt, args);
  if (cmd.recordsResult) recordResult(rt, outcome);
  Status closed = closeRenderer(rt);
  if (outcome && !closed) outcome = closed;
  if (outcome && rt.env.jsonOutput() && rt.emitted == 0 && !cmd.listsResults)
    return rt.completed("", "", "");
  return outcome;
}

std::string binarySize(std::int64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return base::Sprintf("%d B", bytes);
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  std::string num = base::Sprintf("%.1f", v);
  if (num.ends_with(".0")) num.resize(num.size() - 2);
  return num + " " + units[u];
}

}  // namespace kelmor::cli
