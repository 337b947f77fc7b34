/*
 * Carries a command from its parsed options to its handler. runCommand always loads the
 * configuration, runs a Bare command's handler at once, and otherwise applies the environment,
 * budget, state root, worker details, transfer slots, renderer, debug line and remote scope in
 * that order. Each step reads what earlier steps wrote into the shared Runtime; for example, the
 * transfer slots and the debug line need the resolved budget. The context gains the budget, the
 * worker-detail flag and the renderer one layer at a time. Cleanups registered in a Releases
 * object run in reverse when runCommand returns, so the renderer closes before the registry is
 * released.
 */
#include "cli/setup.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "backup/service.hpp"
#include "base/format.hpp"
#include "cli/errors.hpp"
#include "cli/services.hpp"
#include "cloud/s3/store.hpp"
#include "config/config.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/lock.hpp"
#include "logger/logger.hpp"
#include "logger/progress.hpp"
#include "memory/budget.hpp"
#include "state/state.hpp"

namespace kelmor::cli {

using base::Status;

Status loadConfiguration(Runtime& rt) {
  rt.config = TRY(config::Load(rt.env.config));
  // --state-dir wins over the file, but only when non-empty, so every later step that reads
  // rt.config.catalog.directory sees the override.
  if (!rt.env.stateDir.empty()) rt.config.catalog.directory = rt.env.stateDir;
  return base::ok();
}

Status applyEnvironment(Runtime& rt) {
  if (!rt.env.env.empty()) {
    // The path is expanded before the shared-permission warning, so the warning and the loader
    // look at the same file.
    std::string path = TRY(fsutil::Expand(rt.env.env));
    warnIfShared(path, "environment file");
    TRY(config::Env(path));
  }
  config::ProviderEnv(rt.config);
  // applyTo runs last, after the environment file and the provider variables, and its status is
  // this step's result.
  return rt.env.applyTo(rt.config);
}

Status resolveBudget(Runtime& rt) {
  rt.budget = TRY(config::ResolveBudget(rt.config));
  // The limit is applied process-wide and also stored in the context, so code further down can
  // read the budget from ctx.
  memory::Apply(rt.budget);
  rt.ctx = memory::WithBudget(rt.ctx, rt.budget);
  return base::ok();
}

Status openStateRoot(Runtime& rt, SetupLevel level, Releases& releases) {
  const bool full = level == SetupLevel::Full;
  // StateRoot is told whether this is a Full set-up; at any other level the function stops here,
  // with no registry and nothing added to releases.
  rt.root = TRY(state::StateRoot(rt.ctx, full, rt.config.catalog.directory));
  if (!full) return base::ok();
  std::shared_ptr<state::OpenState> opened = TRY(state::Open(rt.ctx, rt.root));
  rt.registry = &opened->registry();
  // The lambda captures rt by reference, so the Runtime must outlive the Releases object. Its
  // shared_ptr copy keeps opened, which rt.registry points into, alive until the release runs.
  releases.add([&rt, opened] {
    // The set opened on this registry goes first.
    rt.service.reset();
    rt.registry = nullptr;
    (void)opened->release();
  });
  return base::ok();
}

bool workerDetails(const AppCmdEnv& env) {
  // Only whether either option was given matters, not its value.
  return env.given("transfer-workers") || env.given("hash-workers");
}

Status attachWorkerDetails(Runtime& rt) {
  rt.ctx = logger::WithWorkerDetails(rt.ctx, workerDetails(rt.env));
  return base::ok();
}

Status completeRuntime(Runtime& rt) {
  // Sized from the budget's transferWorkers, so resolveBudget must have run first.
  rt.limit = std::make_shared<cloud::s3::TransferSlots>(rt.budget.transferWorkers);
  return base::ok();
}

Status startRenderer(Runtime& rt, Releases& releases) {
  rt.renderer = logger::SelectRenderer(rt.env.progress, rt.env.jsonOutput());
  // With no renderer selected, the context is left unchanged and nothing is registered;
  // closeRenderer checks for the same case.
  if (!rt.renderer) return base::ok();
  rt.ctx = logger::WithRenderer(rt.ctx, rt.renderer);
  // The release holds its own copy of the renderer pointer, so the renderer is still closed when a
  // later set-up step fails and runCommand returns early.
  releases.add([r = rt.renderer] { r->Close(); });
  return base::ok();
}

Status closeRenderer(Runtime& rt) {
  if (!rt.renderer) return base::ok();
  rt.renderer->Close();
  // Err is read after Close, so the status reflects the renderer once it is closed.
  return rt.renderer->Err();
}

void logCommandLine(Runtime& rt) {
  logger::Debug(base::Sprintf("command=%s; memory=%s; hash-workers=%d; transfer-workers=%d",
                              rt.command, memory::FormatBinary(rt.budget.total),
                              rt.budget.hashWorkers, rt.budget.transferWorkers));
}

Status selectScope(Runtime& rt) {
  std::vector<std::string> names = rt.env.from.names();
  // The --from names come first, then the --to names, in a single list passed on as given.
  for (const auto& n : rt.env.to.names()) names.push_back(n);
  return selectRemotes(rt, names);
}

Status finishDueDeletions(Runtime&) {
  // Sets reach the trash only through delete, which this build does not have yet, so no
  // deletion can be due; there is nothing to finish.
  return base::ok();
}

void recordResult(Runtime& rt, const Status& outcome) {
  // Nothing is recorded unless the operation lock was taken and a service with a set ID exists,
  // and never for --all or --cancel runs.
  if (!rt.operationLocked || !rt.service || rt.service->Set.ID.empty()) return;
  if (rt.env.all || rt.env.cancel) return;
  auto lock = fsutil::FileLock::tryLock(rt.service->path("writer.lock"),
                                        fsutil::FileLock::Mode::Exclusive, true);
  // If the exclusive writer.lock cannot be taken, the outcome is dropped without an error.
  if (!lock) return;
  std::optional<base::Error> err;
  // A successful outcome is recorded with no error; a failure passes its own error.
  if (!outcome) err = outcome.error();
  // An interrupted command still records how it ended.
  if (auto st = rt.service->RecordResult(rt.ctx.withoutCancel(), rt.command, err); !st)
    logger::Debug(base::Sprintf("record operation result: %v", st.error()));
  (void)(*lock)->unlock();
}

Status runCommand(Runtime& rt, const Command& cmd, const std::vector<std::string>& args) {
  Releases releases;
  TRY(loadConfiguration(rt));
  auto handler = [&]() -> Status {
    if (!cmd.run) return base::fail(unavailableCommand(cmd.name));
    return cmd.run(rt, args);
  };
  // Bare commands get only the configuration: no environment, budget, state, renderer or scope
  // exists for their handler.
  if (cmd.setup == SetupLevel::Bare) return handler();
  TRY(applyEnvironment(rt));
  TRY(resolveBudget(rt));
  TRY(openStateRoot(rt, cmd.setup, releases));
  TRY(attachWorkerDetails(rt));
  TRY(completeRuntime(rt));
  TRY(startRenderer(rt, releases));
  logCommandLine(rt);
  TRY(selectScope(rt));
  if (cmd.setup == SetupLevel::Full) TRY(finishDueDeletions(rt));

  Status outcome = handler();
  if (cmd.recordsResult) recordResult(rt, outcome);
  Status closed = closeRenderer(rt);
  // The handler's failure takes precedence; a renderer error replaces the outcome only when the
  // handler succeeded.
  if (outcome && !closed) outcome = closed;
  // In JSON mode, a successful command that emitted nothing and does not list results still ends
  // with one empty completion event.
  if (outcome && rt.env.jsonOutput() && rt.emitted == 0 && !cmd.listsResults)
    return rt.completed("", "", "");
  return outcome;
}

}  // namespace kelmor::cli
