#pragma once
// Restores: a committed snapshot and its chain of incrementals back to the full one are
// found locally or downloaded into the payload cache, extracted oldest first into a
// hidden staging directory, verified against the catalog and only then published into
// the output (renamed into place, or merged under a journal that never replaces a file).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/service.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "fsutil/dir_handle.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"
#include "repository/sequence.hpp"

namespace kelmor::backup {

// The archive passphrase of one snapshot; the caller wipes what it gets.
using RestorePassword =
    std::function<Result<base::SecretBuffer>(const Context&, const model::Snapshot&)>;

// How cold objects may be retrieved for a restore.
struct RetrievalOptions {
  bool UseSavedDays = false;  // --days left out: a saved job's days win
  std::string Tier;           // "bulk", "standard" or "expedited"
  std::int32_t Days = 0;
  bool Request = false;  // file requests without asking
  std::function<Status(const Context&, std::string_view question)> Confirm;
};

// What PrepareRestore settled: the snapshot, the job file and the source remotes in order.
struct PreparedRestore {
  std::string Snapshot;
  std::string JobPath;
  std::vector<std::string> From;
};

// The result of CancelRestore.
struct RestoreCancellation {
  std::int64_t Tasks = 0;
  std::vector<std::string> PreservedRecords;  // renamed task files
};
base::json::Value toJson(const RestoreCancellation& c);

// The record written while a verified stage is merged into an existing output.
struct RestorePublication {
  std::int64_t Version = 1;
  std::string Snapshot;
  std::string Output;
  std::string Stage;
};
base::json::Value toJson(const RestorePublication& p);

// The selection a restore of `output` must use: a pending publication fixes it.
Result<std::string> RestoreSelection(const Context& ctx, Service& svc, const std::string& selection,
                                     const std::string& output);
// The output must be absent or a directory whose existing entries the snapshot would not
// overwrite.
Status CheckRestoreDestination(const Context& ctx, Service& svc, const std::string& selection,
                               const std::string& output);
// Whether some snapshot of the chain has no verified local archive.
Result<bool> RestoreNeedsDownload(const Context& ctx, Service& svc, const std::string& selection,
                                  const std::string& output);
// Loads or creates the restore job of `output`, resolves the snapshot and checks that
// every archive of the chain is local or readable now. An archive only in cold storage
// stops the restore here, before anything is downloaded.
Result<PreparedRestore> PrepareRestore(const Context& ctx, Service& svc,
                                       const std::string& selection, const std::string& output,
                                       const std::vector<std::string>& from,
                                       const RetrievalOptions& options);
// Rebuilds the snapshot into `output`.
Status Restore(const Context& ctx, Service& svc, const std::string& selection,
               const std::string& output, const std::vector<std::string>& from,
               const RestorePassword& password);
// Sets unfinished restore tasks aside (of `output` only when it is given); nothing
// restored or downloaded is removed.
Result<RestoreCancellation> CancelRestore(const Context& ctx, Service& svc, std::string output);

// The ancestry of a snapshot up to its full baseline, kept in a temporary file of the
// set directory so that long chains cost no memory. Closing removes the file.
class SnapshotChain {
 public:
  SnapshotChain(std::unique_ptr<repository::SnapshotSequencer> seq, std::string path)
      : seq_(std::move(seq)), path_(std::move(path)) {}
  SnapshotChain(const SnapshotChain&) = delete;
  SnapshotChain& operator=(const SnapshotChain&) = delete;
  ~SnapshotChain() { (void)close(); }
  Status append(const Context& ctx, const model::Snapshot& snapshot);
  // Oldest (the full snapshot) first.
  Status eachForward(const Context& ctx, const repository::SnapshotCallback& fn);
  Status close();

 private:
  std::unique_ptr<repository::SnapshotSequencer> seq_;
  std::string path_;
};

Result<std::unique_ptr<SnapshotChain>> ancestry(const Context& ctx, Service& svc,
                                                repository::Cataloger& catalog,
                                                const model::Snapshot& snapshot);
// The verified encrypted archive of a plain snapshot: its own file, the payload cache,
// or a fresh download into the cache.
Result<std::string> archiveFile(const Context& ctx, Service& svc, repository::Cataloger& catalog,
                                const std::vector<std::string>& from,
                                const model::Snapshot& snapshot);
// Removes from the stage (holding the parent's tree) what the incremental deleted or
// carries again.
Status pruneOverlay(const Context& ctx, repository::Cataloger& catalog,
                    const fsutil::DirHandle& stage, const model::Snapshot& snapshot);
// Extracts one archive into the stage and checks it against the catalog.
Status restoreArchive(const Context& ctx, const std::string& file, const std::string& stage,
                      const RestorePassword& password, const model::Snapshot& snapshot);
// The staged tree must equal the snapshot's tree.
Status verifyRestore(const Context& ctx, Service& svc, repository::Cataloger& catalog,
                     const std::string& stage, const model::Snapshot& snapshot);
// Renames the stage to the output, or merges it into an existing output under a
// publication record.
Status publishRestore(const Context& ctx, const std::string& stage, const std::string& output,
                      const std::string& publicationPath, const model::Snapshot& snapshot);

// Where a plain snapshot's archive is found locally: its own file or the payload cache,
// when it hashes to the catalog's digest and size. `cacheMismatch` tells that a cache
// file exists but holds something else.
struct LocalArchive {
  std::string Path;  // empty when there is none
  bool CacheMismatch = false;
};
Result<LocalArchive> localArchive(const Context& ctx, const Service& svc,
                                  const model::Snapshot& snapshot);

// Modification-time granularity (ns) of the file system holding `dir`, probed with a
// temporary file whose time has odd nanoseconds.
Result<std::int64_t> timeGranularity(const std::string& dir);

}  // namespace kelmor::backup
