#pragma once
// The backup service: one open set with everything a set-level operation needs (its
// configuration, memory budget, registry, local directory, stores and catalog
// passphrase). One service is built per command for one set.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/errors.hpp"
#include "backup/run_options.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "cloud/store.hpp"
#include "config/config.hpp"
#include "memory/budget.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"
#include "repository/registry.hpp"

namespace kelmor::backup {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// One stored object of a snapshot on one remote, with what it must look like.
struct StoredCopy {
  model::Location Location;
  std::int64_t Size = 0;
  std::string Hash;  // expected SHA-256 hex of the object
};

// The set-name pattern: a letter or digit, then up to 79 letters, digits, "_" or "-".
bool ValidSetName(std::string_view name);

// A new set record from the configuration's archive and storage-class settings.
// Destinations, catalog remote and chunking are the create command's business.
Result<model::Set> NewSet(const std::string& name, const model::List<model::Root>& roots,
                          const config::Config& cfg);

// Visits the stored copies and the snapshot of each committed snapshot.
using HistoryVisit =
    std::function<Status(const std::vector<model::Location>&, const model::Snapshot&)>;

class Service;

// A copy of a service working in a private temporary directory inside the set
// directory; cleanup() removes that directory.
struct ScratchService {
  std::unique_ptr<Service> service;
  std::function<void()> cleanup;
};

class Service {
 public:
  Service() = default;
  Service(Service&&) = default;
  Service& operator=(Service&&) = default;

  config::Config Config;
  memory::Budget Budget;
  // Not owned; null in commands that run without local state.
  repository::Registryor* Registry = nullptr;
  model::Set Set;
  std::string Directory;
  // Stores opened for this command by remote identifier; a missing entry means the
  // remote is unavailable. Filled before any parallel work starts, then only read.
  std::map<std::string, std::shared_ptr<cloud::Store>> Stores;
  // Catalog passphrase when known; wiped when the service goes away.
  base::SecretBuffer CatalogPassword;
  // Key prefix of the discovery records; empty means the configured catalog prefix.
  std::string DiscoveryPrefix;

  // Opens the set by name (or identifier) below the state root.
  Status OpenSet(const Context& ctx, const std::string& name, const std::string& root);
  // The roots must be usable before anything is archived.
  Status ValidateRoots() const;
  // Marks the catalog dirty when the shared configuration (root names, not paths) changed.
  Status SaveConfiguration(const Context& ctx, const model::Set& set);
  // Opens "catalog.db" bound to this set.
  Result<std::unique_ptr<repository::Cataloger>> Catalog(const Context& ctx);
  Result<ScratchService> scratch(const std::string& name) const;

  // The set's catalog remote as it was when the set was opened.
  const std::string& localAuthority() const { return localAuthority_; }
  // The configured catalog prefix without a trailing "/".
  std::string catalogPrefix() const;
  // The discovery prefix in use without a trailing "/".
  std::string discoveryPrefix() const;
  // A path inside the set directory.
  std::string path(std::string_view name) const;

  // The open store of a remote, or nullptr.
  cloud::Store* store(const std::string& remote) const;

  // "remote %q: %w" with the remote's registered name (or its identifier).
  Error remoteError(const Context& ctx, const std::string& remote, const Error& err) const;

  // Stored observations.
  Status observeLocation(const Context& ctx, const std::string& snapshot,
                         model::Location& location) const;
  Status History(const Context& ctx, const HistoryVisit& visit);
  Status Refresh(const Context& ctx);

  // The storage class must be known (validStorageClass), and a class other than STANDARD needs a
  // destination whose provider has storage classes.
  Status checkClass(const Context& ctx, const std::vector<std::string>& destinations,
                    const std::string& storageClass) const;

  // Copies one local file to a key on every remote in `to`.
  Status Upload(const Context& ctx, const std::vector<std::string>& to, const std::string& key,
                bool force, const std::string& path, const std::string& storageClass) const;
  // Fetches one object into a new local file, trying the remotes in order.
  Result<cloud::Object> Download(const Context& ctx, const std::vector<std::string>& from,
                                 const std::string& key, const std::string& version,
                                 const std::string& output) const;

  // Pending operations.
  // Whether "pending.db" exists in the set directory.
  bool Pending() const;
  // Opens "pending.db" (which must exist).
  Result<std::unique_ptr<repository::Cataloger>> openPending(const Context& ctx);
  // Opens the pending catalog of a run; any other pending operation is refused with
  // ErrOperationPending ("%w: <operation>; retry that operation or catalog abandon").
  Result<std::unique_ptr<repository::Cataloger>> openPendingRun(const Context& ctx);
  // The pending catalog of a push, move or storage-class change: continues the same
  // operation, refuses any other one, or makes a fresh copy of "catalog.db".
  Result<std::unique_ptr<repository::Cataloger>> stageOperation(const Context& ctx,
                                                                const std::string& operation);
  // A fresh pending catalog copied from an open catalog (a run makes its own).
  Result<std::unique_ptr<repository::Cataloger>> createPending(const Context& ctx,
                                                               repository::Cataloger& catalog);
  // Closes and deletes a pending catalog that must not survive (a run that ended before
  // its archive was complete).
  Status discardPending(const Context& ctx, std::unique_ptr<repository::Cataloger> pending);
  // The finished pending catalog replaces "catalog.db".
  Status finishPending(const Context& ctx, std::unique_ptr<repository::Cataloger> pending);
  // The remotes that must be opened to finish the pending operation.
  Result<std::vector<std::string>> RequiredRemotes(const Context& ctx);
  // Keeps the local archive of the pending run after it finishes.
  Status RetainPendingArchive(const Context& ctx);
  // The completed archive of the pending run now lives at `path`.
  Status Relocate(const Context& ctx, const std::string& path);
  // Sets the pending work aside locally; remote objects stay.
  Status Abandon(const Context& ctx);
  // Finishes whatever is pending, without new options.
  Status Retry(const Context& ctx);
  // Writes a value as JSON to a file, atomically.
  Status saveJob(const Context& ctx, const std::string& path, const base::json::Value& value) const;

  // Discovery records.
  // The selected discovery record of a set; repository::ErrNoRows when it has none.
  Result<model::Locator> Locator(const Context& ctx, const std::string& setID);
  // Applies the selected record to the open set.
  Status useLocator(const Context& ctx);
  // Copies every registered discovery record to every open store that lacks it.
  // Returns the number of uploads; failures are collected and joined.
  std::pair<int, std::optional<Error>> PublishDirectoryWithResult(const Context& ctx);
  Result<bool> DirectoryRepairPending(const Context& ctx) const;
  Status RecordDirectoryRepair(const Context& ctx, const std::optional<Error>& err) const;
  // The repair offered by retry when nothing is pending: replicate the records again
  // and keep the journal up to date. Returns the number of records uploaded.
  Result<int> RepairRegistryCopies(const Context& ctx);

  // Operation results.
  // Records the outcome of a command that changed the set (see result.hpp).
  Status RecordResult(const Context& ctx, const std::string& operation,
                      const std::optional<Error>& err) const;

  // Backup runs.
  // One new snapshot of the set's sources; the returned snapshot has no identifier when
  // nothing changed. A pending run is resumed instead.
  Result<model::Snapshot> Run(const Context& ctx, RunOptions options);
  // Whether the next run must create an archive (and so needs the archive passphrase).
  Result<bool> NeedsArchive(const Context& ctx);
  // Continues the pending run with new options (a run) or none (a retry).
  Result<model::Snapshot> resumeRun(const Context& ctx, RunOptions options);
  // Uploads the completed archive where it is still missing, commits the snapshot and
  // makes the pending catalog the set's catalog.
  Status finishRun(const Context& ctx, std::unique_ptr<repository::Cataloger> pending,
                   model::Snapshot snapshot);

 private:
  std::string localAuthority_;
};

// "" and "latest": the latest committed snapshot; otherwise the snapshot with that id.
Result<model::Snapshot> Resolve(const Context& ctx, repository::Cataloger& catalog,
                                const std::string& id);
// One of the AWS storage classes, matched exactly.
Status validStorageClass(const std::string& storageClass);
// Byte-identical JSON encodings.
bool sameManifest(const model::Manifest& a, const model::Manifest& b);
// Every object that must exist for a snapshot, in order: one per location (the archive,
// or the chunk manifest of a chunked snapshot), then each chunk's copies.
Result<std::vector<StoredCopy>> SnapshotCopies(const std::vector<model::Location>& locations,
                                               const model::Snapshot& snapshot);

}  // namespace kelmor::backup
