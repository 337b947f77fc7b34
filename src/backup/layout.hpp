#pragma once
// Names of everything a set keeps: object keys on remotes and files in the set's local
// directory. Every other part of the service derives names from here only.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace kelmor::backup {

// The current wall-clock time in UTC; every timestamp the service records comes from it.
base::Time now();

// A 26-character UTC stamp for file names, e.g. 20240131T235959.000000001Z.
std::string newID(const base::Time& t);
std::string newID();

// ".tar.xz", ".tar.gz" or ".tar.bz2" (anything other than xz and gzip is bzip2).
std::string archiveSuffix(std::string_view compression);

// A prefix with one trailing "/" dropped.
std::string trimPrefix(std::string_view prefix);

// Remote keys.
inline constexpr std::string_view kArchivesPrefix = "kelmor/archives/";
// Everything under it belongs to the set.
std::string archivePrefix(std::string_view set);
std::string archiveKey(std::string_view set, std::string_view snapshot,
                       std::string_view compression);
std::string chunkKey(std::string_view set, std::string_view snapshot, std::int64_t index,
                     std::string_view stamp, std::string_view compression);
std::string chunkManifestKey(std::string_view set, std::string_view snapshot);
// catalog prefix + "/sets/" + set + "/"
std::string catalogSetPrefix(std::string_view catalogPrefix, std::string_view set);
// discovery prefix + "/directory/v1/"
std::string directoryPrefix(std::string_view discoveryPrefix);
// discovery prefix + "/directory/v1/" + set + "/"
std::string directorySetPrefix(std::string_view discoveryPrefix, std::string_view set);
std::string locatorKey(std::string_view discoveryPrefix, std::string_view set,
                       std::string_view locatorID);
// discovery prefix + "/directory/tombstones/v1/" + set + "/" + name
// (name is "trash.json", "deleted.json" or "clock.json").
std::string tombstoneKey(std::string_view discoveryPrefix, std::string_view set,
                         std::string_view name);

// Files of the set directory.
inline constexpr std::string_view kCatalogFile = "catalog.db";
inline constexpr std::string_view kPendingFile = "pending.db";
inline constexpr std::string_view kWriterLockFile = "writer.lock";
inline constexpr std::string_view kOperationResultFile = "operation-result.json";
inline constexpr std::string_view kMetadataStatusFile = "metadata-status.json";
inline constexpr std::string_view kDirectoryRepairFile = "directory-repair.json";
inline constexpr std::string_view kDownloadedStateFile = "downloaded-state.json";
// Prefix of transient work files and directories.
inline constexpr std::string_view kTempPrefix = ".kelmor-";

std::string completedCatalogName(std::string_view stamp);    // "completed-" + stamp + ".db"
std::string interruptedCatalogName(std::string_view stamp);  // "interrupted-" + stamp + ".db"
std::string abandonedCatalogName(std::string_view stamp);    // "abandoned-" + stamp + ".db"
std::string chunkSpoolName(std::string_view snapshot);       // "chunks-" + snapshot
// "observation-" + SHA-256 of the JSON array [snapshot, remote, key, version] + ".json"
std::string observationName(std::string_view snapshot, std::string_view remote,
                            std::string_view key, std::string_view version);
// The older form: "observation-" + snapshot + "-" + remote + ".json".
std::string legacyObservationName(std::string_view snapshot, std::string_view remote);
// "restore-" + 32 hex digits of the output path's SHA-256 + ".json"
std::string restoreJobName(std::string_view output);
// "restore-publication-" + 32 hex digits + ".json"
std::string restorePublicationName(std::string_view output);
// "payload-" + archive hash + ".gpg"
std::string payloadName(std::string_view hash);
// The retrieval cache of a job file.
std::string retrievalStatusName(std::string_view jobFile);

}  // namespace kelmor::backup
