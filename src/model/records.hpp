#pragma once
// The plain records every subsystem passes around and stores. Their JSON forms
// (model/codec.hpp) are a storage format read back by other computers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "model/list.hpp"
#include "model/versions.hpp"

namespace kelmor::model {

// One named source directory of a set.
struct Root {
  std::string Path;  // absolute path on this computer
  std::string Name;  // first component of every inventory path under this root
  bool operator==(const Root&) const = default;
};

// A reference to one object on a remote.
struct ObjectRef {
  std::string Remote;  // remote identifier
  std::string Key;
  std::string Version;  // object version identifier
  std::string ETag;
  bool operator==(const ObjectRef&) const = default;
};

// Trash state of a set.
struct Trash {
  base::Time Deadline;
  std::vector<ObjectRef> Imported;
  bool Started = false;
  bool operator==(const Trash&) const = default;
};

// Marks a set as trashed on a remote.
struct TrashMarker {
  std::int64_t Version = 1;
  std::string Set;
  std::int64_t Period = 0;  // seconds
  std::vector<ObjectRef> Imported;
  bool operator==(const TrashMarker&) const = default;
};

// Marks a set as deleted on a remote.
struct DeletedMarker {
  std::int64_t Version = 1;
  std::string Set;
  bool operator==(const DeletedMarker&) const = default;
};

// A named remote bound to a provider and a bucket.
struct Remote {
  std::string ID;
  std::string Name;
  std::string Kind;  // "aws" or "b2"
  std::string Bucket;
  std::string Endpoint;
  std::string Region;

  // Name-based UUID of the location (kind, bucket, endpoint, region); ID and Name
  // take no part, so renaming a remote keeps its identity.
  std::string Identity() const;
  bool operator==(const Remote&) const = default;
};

// Discovery record: which remote holds the authoritative catalog of a set.
struct Locator {
  DiscoveryVersion Version{1};
  std::string Set;
  model::Remote Authority;
  std::string Prefix;
  std::string Parent;
  std::vector<std::string> Supersedes;
  bool operator==(const Locator&) const = default;
};

// One stored copy of an archive (or chunk) on one remote.
struct Location {
  std::optional<base::Time> UploadedAt;
  std::optional<base::Time> ObservedAt;
  bool Cold = false;
  std::string Restore;
  std::string ArchiveStatus;
  std::string Snapshot;
  std::string Provider;  // remote identifier
  std::string Key;
  std::string Version;
  std::string ETag;
  std::string InitialClass;
  std::string CurrentClass;
  std::string ObservedClass;
  std::string Verification;
  model::Status Status;
  bool operator==(const Location&) const = default;
};

// One piece of a chunked snapshot's encrypted archive.
struct Chunk {
  std::int64_t Index = 0;
  std::int64_t Offset = 0;
  std::int64_t PlainSize = 0;
  std::int64_t Size = 0;
  std::string Hash;
  std::string PlainHash;
  std::string Key;
  std::string File;
  List<Location> Locations;
  bool operator==(const Chunk&) const = default;
};

inline constexpr const char* kLayoutSingle = "single";
inline constexpr const char* kLayoutChunked = "chunked";

// Description of one snapshot's archive; written alone as the archive's manifest
// member and embedded, key for key, in Snapshot.
struct Manifest {
  std::string Layout;  // "" (or "single") for one object, "chunked"
  std::string DeletionsMember;
  std::int64_t Version = 0;  // 1 single, 2 chunked; readers accept at most 2
  std::string Set;
  std::string ID;
  std::string Parent;
  bool Full = false;
  List<Root> Roots;
  std::string Compression;
  std::string InitialClass;
  std::vector<std::string> Deletions;

  bool chunked() const { return Layout == kLayoutChunked; }
  bool operator==(const Manifest&) const = default;
};

// One backup snapshot of a set.
struct Snapshot : Manifest {
  std::vector<Chunk> Chunks;
  bool Imported = false;
  std::optional<base::Time> BackupDate;
  std::string ReadyFile;
  std::string PayloadID;
  base::Time Created;
  std::string File;
  std::string Hash;
  std::int64_t Size = 0;
  model::Status Status;
  std::string Destinations;  // remote identifiers joined with ","

  Manifest& manifest() { return *this; }
  const Manifest& manifest() const { return *this; }
  bool operator==(const Snapshot&) const = default;
};

// A registered backup set.
struct Set {
  bool Chunked = false;
  std::int64_t SpoolMax = 0;
  std::string ID;
  std::string Name;
  List<Root> Roots;
  List<std::string> To;  // remote identifiers
  std::string CatalogTo;
  std::string Compression;
  std::int64_t Level = 0;
  std::string Prefix;
  std::string Class;
  std::string IncrementalClass;
  std::string Authority;
  base::Time Created;
  std::optional<model::Trash> Trash;
  bool operator==(const Set&) const = default;
};

inline constexpr const char* kTypeFile = "file";
inline constexpr const char* kTypeDirectory = "directory";
inline constexpr const char* kTypeSymlink = "symlink";
inline constexpr const char* kTypeHardlink = "hardlink";

// One file-system object of a snapshot's inventory.
struct Entry {
  std::string SourceIdentity;  // not serialised
  std::string Path;
  std::string Parent;
  std::string Name;
  std::string Type;
  std::int64_t Size = 0;
  std::int64_t Mode = 0;
  std::int64_t ModTime = 0;  // nanoseconds since 1970
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string Link;
  std::string Hash;
  std::string Archive;
  std::string Member;
  std::string Source;    // not serialised
  std::string Identity;  // not serialised
  // Sorted by key. No records and an absent map are the same here (JSON null).
  std::map<std::string, std::string> PAX;
  bool operator==(const Entry&) const = default;
};

}  // namespace kelmor::model
