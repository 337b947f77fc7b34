#pragma once
// The pending catalog "pending.db": the meta entries that name its one unfinished
// operation, and the request a run stores there so that a resumed run repeats it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "repository/catalog.hpp"

namespace kelmor::backup {

// Operations carried in a pending catalog.
inline constexpr const char* kOperationRun = "run";
inline constexpr const char* kOperationPush = "push";
inline constexpr const char* kOperationMove = "move";
inline constexpr const char* kOperationStorageClass = "storage-class";

// Meta keys.
inline constexpr const char* kMetaOperation = "operation";
inline constexpr const char* kMetaRequest = "request";
inline constexpr const char* kMetaPendingSnapshot = "pending_snapshot";
inline constexpr const char* kMetaArchiveWrapper = "archive_wrapper";
inline constexpr const char* kMetaMoveTo = "move_to";
inline constexpr const char* kMetaMoveSet = "move_set";
inline constexpr const char* kMetaMoveRetrieval = "move_retrieval";
inline constexpr const char* kMetaMoveMetadataReady = "move_metadata_ready";
inline constexpr const char* kMetaClassSnapshot = "class_snapshot";
inline constexpr const char* kMetaClassTarget = "class_target";

// The request a run stores so that a resumed run repeats it exactly.
struct RunRequest {
  std::vector<std::string> To;  // resolved destinations
  bool Incremental = false;
  bool Chunked = false;
  std::int64_t SpoolMax = 0;
  bool AutoCleanup = false;
  std::string Compression;
  std::string Class;
  std::string Mode;
  std::string Prefix;  // the --prefix value as given
  std::int64_t Level = 0;
  bool operator==(const RunRequest&) const = default;
};
base::json::Value toJson(const RunRequest& r);
base::Result<RunRequest> decodeRunRequest(std::string_view text);

// The four entries a run writes into its pending catalog.
struct PendingRun {
  RunRequest Request;
  std::string Snapshot;  // identifier of the snapshot being created
  std::string Wrapper;   // archive stem used as the wrapper name at commit
};
base::Status writePendingRun(const base::Context& ctx, repository::Cataloger& pending,
                             const PendingRun& run);
base::Result<PendingRun> readPendingRun(const base::Context& ctx, repository::Cataloger& pending);
// Saves a changed request (auto-cleanup switched off, for example).
base::Status saveRunRequest(const base::Context& ctx, repository::Cataloger& pending,
                            const RunRequest& request);

// Sets the operation entries ("operation", the move and storage-class entries) to the
// empty text. The run's own entries stay.
base::Status clearOperation(const base::Context& ctx, repository::Cataloger& catalog);

}  // namespace kelmor::backup
