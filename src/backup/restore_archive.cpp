// The per-snapshot steps of a restore: the ancestry chain, finding or fetching each
// archive, preparing the stage for an incremental, extracting, and verifying the result.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "archive/extract.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/restore.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "fsutil/source.hpp"
#include "logger/progress.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;

namespace {

// Removes a SQLite file with its side files.
struct RemoveDatabase {
  std::string path;
  // Removes the database file and its "-wal", "-shm" and "-journal" side files, ignoring errors.
  // An empty path removes nothing. Because this runs on destruction, a function holding one cleans
  // up on every return path.
  ~RemoveDatabase() {
    if (path.empty()) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      (void)internal::removeFile(path + suffix);
  }
};

// Files this process has hashed, by path: a restore asks about the same archive several
// times (whether to download, whether it is readable, before extracting it), and an
// unchanged file (same identity, size and modification time) need not be read again.
struct Hashed {
  // The stat taken before hashing. A later lookup reuses the digest only while the file still
  // matches it.
  fsutil::FileInfo info;
  std::string digest;
};
// Guards hashedFiles. It is held only to look up or store an entry, never while a file is being
// read, so one long hash does not stall other callers.
std::mutex hashedMutex;
// Keyed by the path string as given, so one file reached through two spellings is hashed twice.
std::map<std::string, Hashed> hashedFiles;

// All three must agree. A file replaced at the same path fails sameFile even with the same size
// and time.
bool sameVersion(const fsutil::FileInfo& a, const fsutil::FileInfo& b) {
  return a.sameFile(b) && a.size == b.size && a.modTime == b.modTime;
}

// Whether a file hashes to the digest and size; a missing file answers false.
Result<bool> hashesTo(const Context& ctx, const std::string& path, const std::string& digest,
                      std::int64_t size) {
  // The stat taken before hashing serves both as the cache key check and as the baseline against
  // which the file is re-checked after hashing.
  auto before = fsutil::Stat(path);
  if (!before) {
    if (fsutil::isNotExist(before.error())) return false;
    return fail(before.error());
  }
  {
    std::lock_guard lock(hashedMutex);
    // A cache hit compares the size from the fresh stat, not the stored byte count.
    if (auto it = hashedFiles.find(path);
        it != hashedFiles.end() && sameVersion(it->second.info, *before))
      return it->second.digest == digest && before->size == size;
  }
  // Hash yields the digest and the number of bytes read.
  auto got = archive::Hash(ctx, path);
  if (!got) {
    // On cancellation the context's error wins, so a cancelled hash is never mistaken for a
    // missing file.
    TRY(ctx.err());
    if (fsutil::isNotExist(got.error())) return false;
    return fail(got.error());
  }
  // The digest is stored only when the file is unchanged across the hash. A file rewritten
  // meanwhile still gets this answer but is not cached.
  if (auto after = fsutil::Stat(path); after && sameVersion(*before, *after)) {
    std::lock_guard lock(hashedMutex);
    hashedFiles[path] = Hashed{*after, got->first};
  }
  return got->first == digest && got->second == size;
}

// Removes an object of the stage with its contents; nothing there is fine.
Status removeQuiet(const fsutil::DirHandle& stage, const std::string& path) {
  // The path is resolved against the stage handle, not the working directory.
  auto st = stage.removeAll(path);
  if (!st && !fsutil::isNotExist(st.error())) return st;
  return base::ok();
}

}  // namespace

// --- the chain ---

Status SnapshotChain::eachForward(const Context& ctx, const repository::SnapshotCallback& fn) {
  // Snapshots are appended newest first, so the reverse walk starts at the full one. For example,
  // C (parent B, whose parent is the full A) is appended as C, B, A and visited as A, B, C.
  if (!seq_) return fail("backup: snapshot chain is closed");
  return seq_->EachReverse(ctx, fn);
}

Status SnapshotChain::append(const Context& ctx, const model::Snapshot& snapshot) {
  if (!seq_) return fail("backup: snapshot chain is closed");
  return seq_->Append(ctx, snapshot);
}

// Closing twice is harmless: the second call finds nothing left and returns ok. The file is
// removed even when closing the sequence fails, and that failure is what gets returned.
Status SnapshotChain::close() {
  Status st = base::ok();
  if (seq_) {
    st = seq_->Close();
    seq_.reset();
  }
  if (!path_.empty()) {
    // The temporary object is destroyed at the end of this block, removing the file right here.
    RemoveDatabase remove{path_};
    path_.clear();
  }
  return st;
}

Result<std::unique_ptr<SnapshotChain>> ancestry(const Context& ctx, Service& svc,
                                                repository::Cataloger& catalog,
                                                const model::Snapshot& snapshot) {
  // The descriptor is closed at once because the sequence opens the file by its path.
  auto [path, fd] = TRY(internal::makeTempFile(svc.Directory, std::string(kTempPrefix)));
  TRY(fd.close());
  auto seq = repository::NewSnapshotSequence(ctx, path);
  if (!seq) {
    // The chain does not exist yet, so the file is removed by hand.
    RemoveDatabase remove{path};
    return fail(seq.error());
  }
  // From here the chain owns the file; any failure closes it, which removes it.
  auto chain = std::make_unique<SnapshotChain>(std::move(*seq), path);
  // Walks parent links from the requested snapshot until a full one. Every early return destroys
  // the chain, which closes it and removes its file.
  model::Snapshot current = snapshot;
  auto append = [&](const model::Snapshot& snap) -> Status {
    // An empty layout is accepted alongside the two named ones.
    if (!snap.Layout.empty() && snap.Layout != model::kLayoutSingle &&
        snap.Layout != model::kLayoutChunked)
      return fail(Errorf("backup: unsupported archive layout %q", snap.Layout));
    if (snap.Status != model::StatusCompleted)
      return fail("backup: ancestry contains an uncommitted snapshot");
    return chain->append(ctx, snap);
  };
  for (;;) {
    TRY(append(current));
    if (current.Full) break;
    // An incremental without a parent can never reach a baseline.
    if (current.Parent.empty()) return fail("backup: chain has no full baseline");
    auto parent = catalog.Snapshot(ctx, current.Parent);
    if (!parent) {
      // A missing row gets a message naming both snapshots; any other catalog error passes through
      // unchanged.
      if (parent.error().is(repository::ErrNoRows))
        return fail(Errorf("backup: parent snapshot %s of %s is missing from the catalog: %w",
                           current.Parent, current.ID, parent.error()));
      return fail(parent.error());
    }
    current = std::move(*parent);
  }
  return chain;
}

// --- finding archives ---

Result<LocalArchive> localArchive(const Context& ctx, const Service& svc,
                                  const model::Snapshot& snapshot) {
  LocalArchive found;
  // Chunked snapshots have no single archive file, so they get no path and no mismatch.
  if (snapshot.chunked()) return found;
  // The snapshot's own file is tried before the cache.
  if (!snapshot.File.empty() && TRY(hashesTo(ctx, snapshot.File, snapshot.Hash, snapshot.Size))) {
    found.Path = snapshot.File;
    return found;
  }
  // The cache is named by the archive hash, so snapshots with the same hash share one cache file.
  const std::string cache = svc.path(payloadName(snapshot.Hash));
  auto info = fsutil::Lstat(cache);
  if (!info) {
    // Only a missing cache means "nothing local"; other stat errors fail.
    if (fsutil::isNotExist(info.error())) return found;
    return fail(info.error());
  }
  if (TRY(hashesTo(ctx, cache, snapshot.Hash, snapshot.Size)))
    found.Path = cache;
  else
    found.CacheMismatch = true;
  return found;
}

Result<std::string> archiveFile(const Context& ctx, Service& svc, repository::Cataloger& catalog,
                                const std::vector<std::string>& from,
                                const model::Snapshot& snapshot) {
  LocalArchive local = TRY(localArchive(ctx, svc, snapshot));
  if (!local.Path.empty()) return local.Path;
  // The file may be what the user needs to inspect: it is never downloaded over.
  if (local.CacheMismatch)
    return fail(
        "backup: cached archive checksum mismatch; preserve and remove the cache before retrying");

  const std::string cache = svc.path(payloadName(snapshot.Hash));
  // Remotes are tried in the order of `from`, or of the set's targets when `from` is empty. The
  // outer loop over remotes therefore decides priority, not the order of locations.
  const std::vector<std::string> sources =
      from.empty() ? std::vector<std::string>(svc.Set.To.begin(), svc.Set.To.end()) : from;
  const auto locations = TRY(catalog.Locations(ctx, snapshot.ID));
  std::optional<Error> last;
  for (const auto& remote : sources) {
    for (const auto& loc : locations) {
      // Only completed uploads to this remote count; a remote without a store is skipped.
      if (loc.Provider != remote || loc.Status != model::StatusCompleted) continue;
      cloud::Store* store = svc.store(remote);
      if (!store) continue;
      auto download = store->get(ctx, loc.Key, loc.Version);
      if (!download) {
        // A failed source is remembered and the next one tried, unless the restore was cancelled.
        last = svc.remoteError(ctx, remote, download.error());
        if (ctx.cancelled()) return fail(*last);
        continue;
      }
      // Downloads into the cache and checks size and hash there, so a bad copy fails this source
      // instead of being returned.
      if (auto st = internal::fetchVerified(ctx, *download, cache, "Downloading for restore",
                                              snapshot.Size, snapshot.Hash,
                                              "backup: archive checksum mismatch"); !st) {
        last = svc.remoteError(ctx, remote, st.error());
        if (ctx.cancelled()) return fail(*last);
        continue;
      }
      return cache;
    }
  }
  // The last failure is reported. When no location matched at all, the generic message is used
  // instead.
  if (last) return fail(*last);
  return fail(Errorf("backup: no readable copy of %s", snapshot.ID));
}

// --- applying archives ---

Status pruneOverlay(const Context& ctx, repository::Cataloger& catalog,
                    const fsutil::DirHandle& stage, const model::Snapshot& snapshot) {
  // First pass: anything in the parent that the incremental no longer lists is deleted from the
  // stage. The path is checked by SafeName before it can reach removeAll.
  TRY(catalog.EachEntry(ctx, snapshot.Parent, [&](const model::Entry& p) -> Status {
    auto here = catalog.Entry(ctx, snapshot.ID, p.Path);
    if (here) return base::ok();
    if (!here.error().is(repository::ErrNoRows)) return fail(here.error());
    TRY(archive::SafeName(p.Path));
    return removeQuiet(stage, p.Path);
  }));
  // Second pass: entries carried by this archive are cleared so extraction writes them afresh. A
  // directory that stays a directory is kept together with its inherited contents. For example, a
  // directory "a" holding "a/x" survives unless the first pass removed "a/x".
  return catalog.EachEntry(ctx, snapshot.ID, [&](const model::Entry& e) -> Status {
    if (e.Archive != snapshot.ID) return base::ok();
    auto info = stage.lstat(e.Path);
    if (!info) {
      if (fsutil::isNotExist(info.error())) return base::ok();
      return fail(info.error());
    }
    if (info->isDir() && e.Type == model::kTypeDirectory) return base::ok();
    return removeQuiet(stage, e.Path);
  });
}

Status restoreArchive(const Context& ctx, const std::string& file, const std::string& stage,
                      const RestorePassword& password, const model::Snapshot& snapshot) {
  // The passphrase is fetched per snapshot. It is wiped right after extraction, whether extraction
  // succeeded or failed.
  base::SecretBuffer passphrase = TRY(password(ctx, snapshot));
  archive::ExtractOptions o;
  o.Input = file;
  o.Password = &passphrase;
  o.StripWrapper = true;
  // An incremental is extracted over the parent's tree already in the stage.
  o.Overlay = !snapshot.Full;
  o.DeferDirectoryMetadata = true;
  model::Manifest manifest;
  auto kind = archive::ExtractInto(ctx, stage, manifest, o);
  passphrase.wipe();
  if (!kind) return fail(Errorf("backup: extract snapshot %s: %w", snapshot.ID, kind.error()));
  // The compression found while extracting must be the one the catalog records.
  if (*kind != snapshot.Compression)
    return fail("backup: archive compression differs from catalog");
  // An archive without a manifest identity is accepted after the compression check alone.
  if (manifest.ID.empty()) return base::ok();
  // An archive that reuses another snapshot's payload carries that payload's identity. Its
  // manifest then describes the other snapshot, so content comparison stops at the identity check.
  const std::string& want = snapshot.PayloadID.empty() ? snapshot.ID : snapshot.PayloadID;
  if (manifest.ID != want) return fail("backup: archive manifest identity mismatch");
  if (!snapshot.PayloadID.empty()) return base::ok();
  if (manifest.Full != snapshot.Full || !sameManifest(manifest, snapshot.manifest()))
    return fail("backup: archive manifest differs from catalog");
  return base::ok();
}

// --- verification ---

Result<std::int64_t> timeGranularity(const std::string& dir) {
  // The probe lives in the directory being measured. Cleanup removes it on every return.
  auto [path, fd] = TRY(internal::makeTempFile(dir, std::string(kTempPrefix) + "probe-"));
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)internal::removeFile(path); }
  } cleanup{path};
  // An odd second and the last nanosecond of it: whatever the file system drops shows.
  constexpr std::int64_t kSec = 1700000001, kNsec = 999999999;
  // Both the access and modification times are set to the same value.
  struct timespec ts[2] = {{kSec, kNsec}, {kSec, kNsec}};
  if (::futimens(fd.get(), ts) != 0) return fail(fsutil::pathError("set times", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fsutil::pathError("stat", path, errno));
  const std::int64_t set = kSec * 1000000000LL + kNsec;
  const std::int64_t got =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::int64_t lost = std::llabs(set - got);
  // Returns the smallest power of ten above the loss. For example, a file system keeping
  // microseconds reports ...999999000, so the loss is 999 and the result is 1000. One keeping
  // whole seconds loses 999999999 and gives 1000000000.
  for (std::int64_t g = 1; g <= 1000000000LL; g *= 10)
    if (lost < g) return g;
  // The probe's second is odd, so rounding down to an even second loses 1999999999, which gives
  // two seconds.
  if (lost < 2000000000LL) return 2000000000LL;
  return lost + 1;
}

Status verifyRestore(const Context& ctx, Service& svc, repository::Cataloger& catalog,
                     const std::string& stage, const model::Snapshot& snapshot) {
  // Each root name must be one plain path component.
  for (const auto& root : snapshot.Roots) {
    const std::string& n = root.Name;
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos)
      return fail("backup: unsafe source-root mapping");
  }
  // The granularity is measured on the stage, because that is the file system holding the restored
  // files.
  const std::int64_t granularity = TRY(timeGranularity(stage));

  // The scratch catalog is created after `remove` is declared, so `closer` is destroyed first.
  // That closes the database before its files are deleted.
  auto [path, fd] =
      TRY(internal::makeTempFile(svc.Directory, std::string(kTempPrefix) + "verify-"));
  RemoveDatabase remove{path};
  TRY(fd.close());
  auto scratch = TRY(repository::NewCatalogRepository(ctx, path));
  struct Closer {
    repository::Cataloger& c;
    ~Closer() { (void)c.Close(); }
  } closer{*scratch};

  auto sources = fsutil::NewSourceReader();
  // The stage is one root with an empty name, so inventoried paths are relative to it, like the
  // catalog's paths.
  const std::vector<model::Root> roots{model::Root{stage, ""}};
  TRY(archive::InventorySources(logger::WithProgressLabel(ctx, "Verifying restore"), *sources,
                                *scratch, "verify", std::max(1, svc.Budget.hashWorkers), roots,
                                {}));
  std::int64_t restored = 0;
  TRY(scratch->EachEntry(ctx, "verify", [&](const model::Entry& got) -> Status {
    ++restored;
    auto want = catalog.Entry(ctx, snapshot.ID, got.Path);
    if (!want) {
      if (want.error().is(repository::ErrNoRows))
        return fail(Errorf("backup: restored inventory differs at %s: %w", got.Path, want.error()));
      return fail(want.error());
    }
    // Times are equal when they agree to the file system's own resolution.
    const bool sameTime = std::llabs(got.ModTime - want->ModTime) < granularity;
    // Only the 0x80 bit of the mode is compared. Times pass when they differ by less than the
    // granularity: with 1000, a difference of 999 passes and 1000 fails.
    if (got.Type != want->Type || (got.Mode & 0x80) != (want->Mode & 0x80) || !sameTime ||
        got.Hash != want->Hash || got.Link != want->Link)
      return fail(Errorf("backup: restored metadata or content differs at %s", got.Path));
    return base::ok();
  }));
  std::int64_t total = 0;
  TRY(catalog.EachEntry(ctx, snapshot.ID, [&](const model::Entry&) -> Status {
    ++total;
    return base::ok();
  }));
  // Every restored entry was found in the catalog, so equal counts mean no catalog entry is
  // missing from the stage.
  if (total != restored) return fail("backup: restored inventory differs");
  return base::ok();
}

}  // namespace kelmor::backup
