#pragma once
// Source roots, the inventory of a snapshot (walk, parallel hashing, batched catalog
// writes, hard links), change detection and the after-the-fact source checks.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/source.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"

namespace kelmor::archive {

inline constexpr std::string_view kManifestMember = ".kelmor-manifest-v1.json";
inline constexpr std::string_view kDeletionsMember = ".kelmor-deletions-v1.jsonl";
inline constexpr std::size_t kEntryBatch = 128;

// Checks the source paths and names their roots.
base::Result<std::vector<model::Root>> Roots(const std::vector<std::string>& sources);

// Whether a path is left out by the exclusions (SQLite side files included).
bool excluded(std::string_view path, const std::vector<std::string>& exclusions);

// Fills the snapshot's inventory from the roots.
base::Status InventorySources(const base::Context& ctx, fsutil::SourceReader& sources,
                              repository::Cataloger& catalog, const std::string& snapshot,
                              int hashWorkers, const std::vector<model::Root>& roots,
                              const std::vector<std::string>& exclusions);

// SHA-256 (hex) and size of a whole file, with a "Verifying archive" meter.
base::Result<std::pair<std::string, std::int64_t>> Hash(const base::Context& ctx,
                                                        const std::string& path);

// Whether the entry differs from the parent snapshot's entry at its path.
base::Result<bool> Changed(const base::Context& ctx, repository::Cataloger& catalog,
                           const std::string& snapshot, const std::string& parent,
                           const model::Entry& entry);

// Whether file information still describes the object an entry recorded.
bool unchanged(const fsutil::FileInfo& info, const model::Entry& entry);

// Whether the archive of the snapshot carries the entry.
base::Result<bool> included(const base::Context& ctx, repository::Cataloger& catalog,
                            const std::string& snapshot, const std::string& parent,
                            const model::Entry& entry);

// Bytes of the included files of the snapshot.
base::Result<std::int64_t> inputBytes(const base::Context& ctx, repository::Cataloger& catalog,
                                      const std::string& snapshot, const std::string& parent);

// Every entry's source still matches it (directories holding a relaxed path may have
// a new modification time).
base::Status ValidateSources(const base::Context& ctx, repository::Cataloger& catalog,
                             const std::string& snapshot, const std::vector<std::string>& relaxed);

// Every path under the roots still has an entry.
base::Status validateTree(const base::Context& ctx, fsutil::SourceReader& sources,
                          repository::Cataloger& catalog, const std::string& snapshot,
                          const std::vector<model::Root>& roots,
                          const std::vector<std::string>& exclusions);

}  // namespace kelmor::archive
