#pragma once
// The state directory: its lock, the legacy-state check and opening it for a command.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fsutil/lock.hpp"
#include "repository/registry.hpp"

namespace kelmor::state {

// Takes the lock file path + ".lock" next to the state directory without waiting:
// shared for normal commands, exclusive for migration. The parent directory is created
// (0700). A busy lock fails with "state: directory is in use: <path> (<nil>)".
base::Result<std::unique_ptr<fsutil::FileLock>> Lock(const std::string& path, bool exclusive);

// Whether a state directory holds nothing worth keeping (absent, empty, or only a
// registry without sets).
base::Result<bool> emptyState(const base::Context& ctx, const std::string& path);

// Refuses to run on the default location while an interrupted migration or unmigrated
// legacy state is there.
base::Status CheckDefault(const base::Context& ctx, const std::string& legacy,
                          const std::string& defaultPath);

// The state directory of a command: the configured directory (`--state-dir` or
// `[catalog] directory`) when set, else the default location (checked against legacy
// state when `check`); "~" expanded and made absolute.
base::Result<std::string> StateRoot(const base::Context& ctx, bool check,
                                    std::string_view configuredDirectory);

// An opened state directory: the shared lock and the registry, for one command.
class OpenState {
 public:
  OpenState(std::unique_ptr<fsutil::FileLock> lock,
            std::unique_ptr<repository::Registryor> registry)
      : lock_(std::move(lock)), registry_(std::move(registry)) {}
  OpenState(OpenState&&) = default;
  ~OpenState() { (void)release(); }
  repository::Registryor& registry() { return *registry_; }
  // Closes the registry, then releases the lock; returns the first error.
  base::Status release();

 private:
  std::unique_ptr<fsutil::FileLock> lock_;
  std::unique_ptr<repository::Registryor> registry_;
};

// Takes the shared state lock, creates the directory (0700) and opens "registry.db".
// On failure after the lock, the lock is released again.
base::Result<std::unique_ptr<OpenState>> Open(const base::Context& ctx, const std::string& root);

}  // namespace kelmor::state
