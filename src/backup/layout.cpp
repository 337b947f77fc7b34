/*
 * Builds the names the backup service uses: time-based IDs, object keys under the archive, catalog
 * and directory prefixes, and local file names. Apart from now, each one is a pure string
 * function.
 */
#include "backup/layout.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

namespace kelmor::backup {

base::Time now() { return base::Time::now(); }

std::string newID(const base::Time& t) {
  // Floor division for times before 1970: sec = -1 gives days = -1 and rem = 86399, so the time
  // part reads 235959.
  std::int64_t days = t.sec / 86400;
  std::int64_t rem = t.sec % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int y = 0;
  unsigned m = 0, d = 0;
  base::civilFromDays(days, y, m, d);
  // Fields are zero-padded, the nanoseconds to nine digits; sec = 90061 gives day 1 and rem 3661,
  // so the time part is 010101.
  return base::Sprintf("%04d%02d%02dT%02d%02d%02d.%09dZ", y, m, d, rem / 3600, (rem / 60) % 60,
                       rem % 60, t.nsec);
}

std::string newID() { return newID(now()); }

std::string archiveSuffix(std::string_view compression) {
  if (compression == "xz") return ".tar.xz";
  if (compression == "gzip") return ".tar.gz";
  // Any other value, empty or unknown, gets the bzip2 suffix.
  return ".tar.bz2";
}

std::string trimPrefix(std::string_view prefix) {
  // Only one trailing slash is removed: "a//" becomes "a/".
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix);
}

std::string archivePrefix(std::string_view set) {
  return std::string(kArchivesPrefix) + std::string(set) + "/";
}

std::string archiveKey(std::string_view set, std::string_view snapshot,
                       std::string_view compression) {
  // For example, set S, snapshot N and xz give the archives prefix followed by "S/N.tar.xz.gpg".
  return archivePrefix(set) + std::string(snapshot) + archiveSuffix(compression) + ".gpg";
}

std::string chunkKey(std::string_view set, std::string_view snapshot, std::int64_t index,
                     std::string_view stamp, std::string_view compression) {
  // The index is padded to six digits but never cut: index 7 gives "000007", and index 1234567
  // keeps all seven digits.
  return base::Sprintf("kelmor/archives/%s/%s/chunks/%06d-%s%s.gpg", set, snapshot, index, stamp,
                       archiveSuffix(compression));
}

std::string chunkManifestKey(std::string_view set, std::string_view snapshot) {
  return archivePrefix(set) + std::string(snapshot) + "/manifest.json.gpg";
}

std::string catalogSetPrefix(std::string_view catalogPrefix, std::string_view set) {
  // Prefix "cat/" gives "cat/sets/S/"; an empty prefix gives "/sets/S/".
  return trimPrefix(catalogPrefix) + "/sets/" + std::string(set) + "/";
}

std::string directoryPrefix(std::string_view discoveryPrefix) {
  return trimPrefix(discoveryPrefix) + "/directory/v1/";
}

std::string directorySetPrefix(std::string_view discoveryPrefix, std::string_view set) {
  return directoryPrefix(discoveryPrefix) + std::string(set) + "/";
}

std::string locatorKey(std::string_view discoveryPrefix, std::string_view set,
                       std::string_view locatorID) {
  return directorySetPrefix(discoveryPrefix, set) + std::string(locatorID) + ".json";
}

std::string tombstoneKey(std::string_view discoveryPrefix, std::string_view set,
                         std::string_view name) {
  // Tombstones sit under "directory/tombstones/v1/", outside the directoryPrefix tree that holds
  // the records.
  return trimPrefix(discoveryPrefix) + "/directory/tombstones/v1/" + std::string(set) + "/" +
         std::string(name);
}

std::string completedCatalogName(std::string_view stamp) {
  return "completed-" + std::string(stamp) + ".db";
}
std::string interruptedCatalogName(std::string_view stamp) {
  return "interrupted-" + std::string(stamp) + ".db";
}
std::string abandonedCatalogName(std::string_view stamp) {
  return "abandoned-" + std::string(stamp) + ".db";
}
std::string chunkSpoolName(std::string_view snapshot) { return "chunks-" + std::string(snapshot); }

std::string observationName(std::string_view snapshot, std::string_view remote,
                            std::string_view key, std::string_view version) {
  // Hashing the JSON array keeps the four parts from running together. In the legacy name below,
  // snapshot "a-b" with remote "c" and snapshot "a" with remote "b-c" give the same name.
  base::json::Value parts = base::json::Value::array(
      {std::string(snapshot), std::string(remote), std::string(key), std::string(version)});
  return "observation-" + base::sha256Hex(base::json::dump(parts)) + ".json";
}

std::string legacyObservationName(std::string_view snapshot, std::string_view remote) {
  return "observation-" + std::string(snapshot) + "-" + std::string(remote) + ".json";
}

namespace {
// The first 32 hex digits (128 bits) of the SHA-256 of the path, so the same output path always
// maps to the same job files.
std::string pathDigest32(std::string_view path) { return base::sha256Hex(path).substr(0, 32); }
}  // namespace

std::string restoreJobName(std::string_view output) {
  return "restore-" + pathDigest32(output) + ".json";
}
std::string restorePublicationName(std::string_view output) {
  return "restore-publication-" + pathDigest32(output) + ".json";
}
std::string payloadName(std::string_view hash) { return "payload-" + std::string(hash) + ".gpg"; }
std::string retrievalStatusName(std::string_view jobFile) {
  return std::string(jobFile) + ".retrieval-status";
}

}  // namespace kelmor::backup
