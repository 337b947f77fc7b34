/*
 * Builds and checks a snapshot's inventory of source files. Roots resolves each source to a named
 * root. InventorySources walks the roots on the calling thread, passes entries through a bounded
 * queue to hashing threads and then to one thread that stores them in the catalog in batches;
 * afterwards it turns repeated identities into hard-link entries. Changed, unchanged, included and
 * inputBytes compare entries with the parent snapshot and with live file information.
 * ValidateSources and validateTree re-check the sources afterwards, in both directions.
 */
#include "archive/inventory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "archive/names.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "logger/progress.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::archive {

using model::Entry;

namespace {

// decodeUtf8 reports the byte length of the sequence at i through len and returns a negative value
// for a malformed one, so the loop steps one sequence at a time.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (base::decodeUtf8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

// A bounded queue whose waits end when the shared context is cancelled.
template <class T>
class Queue {
 public:
  explicit Queue(std::size_t cap) : cap_(cap) {}
  // False when cancelled (the item is dropped).
  bool push(T item, const base::Context& ctx) {
    std::unique_lock lk(mu_);
    // Cancellation is only noticed here after something notifies cv_, which is what wake is for.
    cv_.wait(lk, [&] { return q_.size() < cap_ || ctx.cancelled(); });
    if (ctx.cancelled()) return false;
    q_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // nullopt when closed and empty.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    // pop ignores cancellation: consumers keep draining until close, and a closed queue returns
    // nullopt once it is empty.
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  std::size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// The first failure of any task, which cancels the others.
class FirstFailure {
 public:
  explicit FirstFailure(base::Context ctx) : ctx_(std::move(ctx)) {}
  void record(const base::Error& err) {
    {
      std::lock_guard lk(mu_);
      // Only the first error is kept, and only it cancels the context; later errors are dropped.
      if (err_) return;
      err_ = err;
    }
    ctx_.cancel();
  }
  std::optional<base::Error> get() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::optional<base::Error> err_;
};

std::string kindOf(const fsutil::FileInfo& fi) {
  if (fi.isDir()) return model::kTypeDirectory;
  if (fi.isSymlink()) return model::kTypeSymlink;
  if (fi.isRegular()) return model::kTypeFile;
  // Any other file type gives an empty kind, which buildEntry rejects.
  return "";
}

// The inventory path of a walked source path below a root.
std::string inventoryPath(const model::Root& root, const std::string& path) {
  std::string rel;
  // For example, with root Path /home/u/docs and Name docs, /home/u/docs/a/b gives rel a/b and
  // returns docs/a/b; the root itself gives an empty rel and returns docs.
  if (path.size() > root.Path.size()) rel = path.substr(root.Path.size() + 1);
  if (root.Name.empty()) return rel;
  if (rel.empty()) return root.Name;
  return root.Name + "/" + rel;
}

base::Result<Entry> buildEntry(const base::Context& ctx, fsutil::SourceReader& sources,
                               const std::string& invPath, const std::string& source,
                               const fsutil::FileInfo& fi) {
  std::string kind = kindOf(fi);
  if (kind.empty()) return base::fail(base::Errorf("archive: unsupported file type %s", source));
  Entry e;
  // The inventory path must pass SafeName; Parent and Name then split it at the last slash, so a
  // top-level path has an empty Parent.
  e.Path = TRY(SafeName(invPath));
  auto slash = e.Path.rfind('/');
  e.Parent = slash == std::string::npos ? "" : e.Path.substr(0, slash);
  e.Name = slash == std::string::npos ? e.Path : e.Path.substr(slash + 1);
  e.Type = kind;
  // Only regular files carry a size; directories and symlinks record 0.
  e.Size = fi.isRegular() ? fi.size : 0;
  e.Mode = fi.perm();
  e.ModTime = fi.modTimeNanos();
  e.UID = fi.uid;
  e.GID = fi.gid;
  if (fi.isSymlink()) {
    e.Link = TRY(sources.readlink(ctx, source));
    TRY(checkSymlink(e.Path, e.Link));
  }
  e.Source = source;
  e.SourceIdentity = fi.identity();
  // Identity is set only when the link count exceeds 1, and the hard-link pass in InventorySources
  // looks at it only on file entries.
  if (fi.nlink > 1) e.Identity = e.SourceIdentity;
  return e;
}

base::Status hashEntry(const base::Context& ctx, fsutil::SourceReader& sources, Entry& e,
                       const logger::Progress& meter) {
  auto changed = [&] { return base::Errorf("archive: source changed while hashing %s", e.Source); };
  auto file = TRY(sources.open(ctx, e.Source));
  base::Sha256 sha;
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  std::int64_t total = 0;
  for (;;) {
    auto n = file->read(buf);
    if (!n) {
      (void)file->close();
      return base::fail(n.error());
    }
    if (*n == 0) break;
    sha.update(std::span<const unsigned char>(buf.data(), *n));
    total += static_cast<std::int64_t>(*n);
    meter.Add(static_cast<std::int64_t>(*n));
  }
  // The still-open file is stat'ed after reading. A failed stat, any difference from the recorded
  // entry, or a byte count other than the recorded size means the file changed during hashing, and
  // no hash is stored.
  auto after = file->stat();
  (void)file->close();
  if (!after || !unchanged(*after, e) || total != e.Size) return base::fail(changed());
  e.Hash = sha.finishHex();
  return base::ok();
}

}  // namespace

bool excluded(std::string_view path, const std::vector<std::string>& exclusions) {
  for (const auto& x : exclusions) {
    if (x.empty()) continue;
    if (Within(path, x)) return true;
    // A side file matches only when the path is exactly the exclusion plus a suffix:
    // /var/db/cat.sqlite excludes /var/db/cat.sqlite-wal but not /var/db/cat.sqlite-walx.
    for (std::string_view side : {"-journal", "-wal", "-shm"}) {
      if (path.size() == x.size() + side.size() && path.starts_with(x) && path.ends_with(side))
        return true;
    }
  }
  return false;
}

base::Result<std::vector<model::Root>> Roots(const std::vector<std::string>& sources) {
  if (sources.empty()) return base::fail("archive: at least one source is required");
  std::vector<model::Root> roots;
  for (const auto& text : sources) {
    std::string expanded = TRY(fsutil::Expand(text));
    std::string abs = TRY(fsutil::absolutePath(expanded));
    char resolved[PATH_MAX];
    // realpath resolves symlinks and dot components, so the later name and overlap checks work on
    // canonical paths.
    if (::realpath(abs.c_str(), resolved) == nullptr || !fsutil::IsReadable(resolved))
      return base::fail(base::Errorf("archive: source is unreadable %s", abs));
    std::string path = resolved;
    if (!validUtf8(path)) return base::fail("archive: source path is not valid UTF-8");
    // The basename becomes the root's Name and prefixes every inventory path under it, hence the
    // SafeName, reserved-name and uniqueness checks.
    std::string base = path == "/" ? "/" : fsutil::baseName(path);
    TRY(SafeName(base));
    if (base == kManifestMember || base == kDeletionsMember)
      return base::fail(base::Errorf("archive: source basename %s is reserved", base));
    if (base == "." || base == "/") return base::fail("archive: filesystem roots are unsupported");
    for (const auto& r : roots) {
      if (r.Name == base) return base::fail(base::Errorf("archive: colliding basename %s", base));
    }
    for (const auto& r : roots) {
      // Roots may not nest in either direction, as with /a/b and /a/b/c.
      if (Within(path, r.Path) || Within(r.Path, path))
        return base::fail("archive: overlapping roots");
    }
    roots.push_back(model::Root{path, base});
  }
  return roots;
}

base::Status InventorySources(const base::Context& ctx, fsutil::SourceReader& sources,
                              repository::Cataloger& catalog, const std::string& snapshot,
                              int hashWorkers, const std::vector<model::Root>& roots,
                              const std::vector<std::string>& exclusions) {
  if (hashWorkers < 1) return base::fail("archive: hashing workers must be positive");
  for (const auto& r : roots) {
    if (excluded(r.Path, exclusions))
      return base::fail(base::Errorf(
          "archive: source root %s is excluded application state or output", r.Path));
  }
  logger::Progress meter =
      logger::StartWorkerProgress(ctx, "Scanning", logger::kNoTotal, hashWorkers);
  // shared is cancelled by the first recorded failure as well as by the caller. The callback wakes
  // both queues so that a producer blocked in push sees the cancellation.
  base::Context shared = ctx.withCancel();
  FirstFailure failure(shared);
  auto n = static_cast<std::size_t>(hashWorkers);
  // Each queue holds at most one entry per hashing worker, which bounds memory however large the
  // tree is.
  Queue<Entry> toHash(n), toWrite(n);
  auto wakeId = shared.onCancel([&] {
    toHash.wake();
    toWrite.wake();
  });

  // After cancellation the single writer keeps popping but discards entries, so it still reaches
  // the closed, empty queue and exits.
  std::thread writer([&] {
    std::vector<Entry> batch;
    while (auto e = toWrite.pop()) {
      if (shared.cancelled()) continue;  // dropped after cancellation
      batch.push_back(std::move(*e));
      if (batch.size() == kEntryBatch) {
        if (auto st = catalog.PutEntries(shared, snapshot, batch); !st) failure.record(st.error());
        batch.clear();
      }
    }
    if (!batch.empty() && !shared.cancelled()) {
      if (auto st = catalog.PutEntries(shared, snapshot, batch); !st) failure.record(st.error());
    }
  });
  std::vector<std::thread> hashers;
  for (std::size_t i = 0; i < n; ++i) {
    // Only regular files are hashed; other entries go straight to the writer. A failed hash is
    // recorded, which cancels shared, and its entry is dropped. The result of the toWrite push is
    // ignored because it is false only after cancellation.
    hashers.emplace_back([&] {
      while (auto e = toHash.pop()) {
        if (shared.cancelled()) continue;
        if (e->Type == model::kTypeFile) {
          if (auto st = hashEntry(shared, sources, *e, meter); !st) {
            failure.record(st.error());
            continue;
          }
        }
        toWrite.push(std::move(*e), shared);
      }
    });
  }

  for (const auto& root : roots) {
    auto st = sources.walk(shared, root.Path,
                           [&](const std::string& path, const fsutil::FileInfo& fi) -> base::Status {
                             // The walk stops at the first cancellation. Excluded directories are
                             // pruned with ErrSkipDir, and excluded non-directories are skipped.
                             TRY(shared.err());
                             if (excluded(path, exclusions))
                               return fi.isDir() ? base::fail(fsutil::ErrSkipDir) : base::ok();
                             // With an empty root Name the root itself would map to an empty
                             // inventory path, so it gets no entry.
                             if (root.Name.empty() && path == root.Path) return base::ok();
                             Entry e = TRY(buildEntry(shared, sources, inventoryPath(root, path),
                                                      path, fi));
                             if (!toHash.push(std::move(e), shared)) return shared.err();
                             return base::ok();
                           });
    if (!st) {
      failure.record(st.error());
      break;
    }
  }
  // The order matters: hashers still push into toWrite, and the writer exits once toWrite is
  // closed and empty. So all hashers are joined before toWrite is closed.
  toHash.close();
  for (auto& t : hashers) t.join();
  toWrite.close();
  writer.join();
  // The cancel callback captures both queues by reference, so it is removed before they go out of
  // scope.
  shared.removeCallback(wakeId);
  meter.Finish();

  if (auto err = failure.get()) {
    // A cancellation of the caller is reported as such, not as an inventory failure.
    if (ctx.cancelled()) return ctx.err();
    return base::fail(base::Errorf("archive: inventory: %w", *err));
  }
  // A caller cancellation with no recorded failure also ends here, before the hard-link pass.
  TRY(ctx.err());

  // Hard links: every later path of a multiply linked file points at the first one.
  return catalog.EachEntry(ctx, snapshot, [&](const Entry& e) -> base::Status {
    if (e.Type != model::kTypeFile || e.Identity.empty()) return base::ok();
    // Every path sharing an identity, except the one FirstIdentity returns, is rewritten as a hard
    // link to that path and keeps its other fields.
    Entry first = TRY(catalog.FirstIdentity(ctx, snapshot, e.Identity));
    if (first.Path == e.Path) return base::ok();
    Entry link = e;
    link.Type = model::kTypeHardlink;
    link.Link = first.Path;
    return catalog.PutEntry(ctx, snapshot, link);
  });
}

base::Result<std::pair<std::string, std::int64_t>> Hash(const base::Context& ctx,
                                                        const std::string& path) {
  // The fstat size only sets the meter's total; the size returned is the count of bytes actually
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(fsutil::pathError("open", path, errno));
  base::Fd owned(fd);
  auto info = TRY(fsutil::Fstat(fd, path));
  logger::Progress meter = logger::StartProgress(ctx, "Verifying archive", info.size);
  base::FdReader in(fd, ctx);
  base::Sha256 sha;
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  std::int64_t total = 0;
  for (;;) {
    auto n = in.read(buf);
    if (!n) {
      meter.Stop();
      return base::fail(n.error());
    }
    if (*n == 0) break;
    sha.update(std::span<const unsigned char>(buf.data(), *n));
    total += static_cast<std::int64_t>(*n);
    meter.Add(static_cast<std::int64_t>(*n));
  }
  meter.Finish();
  return std::pair<std::string, std::int64_t>(sha.finishHex(), total);
}

base::Result<bool> Changed(const base::Context& ctx, repository::Cataloger& catalog,
                           const std::string&, const std::string& parent, const Entry& e) {
  // With no parent snapshot every entry counts as changed. An entry missing from the parent is
  // also changed, while other lookup errors are returned.
  if (parent.empty()) return true;
  auto p = catalog.Entry(ctx, parent, e.Path);
  if (!p) {
    if (p.error().is(repository::ErrNoRows)) return true;
    return base::fail(p.error());
  }
  // Source and identity fields are not part of this comparison.
  return p->Path != e.Path || p->Type != e.Type || p->Size != e.Size || p->Mode != e.Mode ||
         p->ModTime != e.ModTime || p->UID != e.UID || p->GID != e.GID || p->Link != e.Link ||
         p->Hash != e.Hash;
}

bool unchanged(const fsutil::FileInfo& fi, const Entry& e) {
  if (fi.uid != e.UID || fi.gid != e.GID) return false;
  if (e.Type == model::kTypeDirectory) {
    if (!fi.isDir()) return false;
  } else if (e.Type == model::kTypeSymlink) {
    if (!fi.isSymlink()) return false;
  } else if (e.Type == model::kTypeFile || e.Type == model::kTypeHardlink) {
    // Hard links are checked as regular files of the recorded size; any type other than the four
    // listed never matches.
    if (!fi.isRegular() || fi.size != e.Size) return false;
  } else {
    return false;
  }
  // Identity is compared only when one was recorded.
  if (!e.SourceIdentity.empty() && fi.identity() != e.SourceIdentity) return false;
  if (fi.modTimeNanos() != e.ModTime) return false;
  // Mode is masked to its low twelve bits before comparing with perm(), e.g. 0100644 & 07777 =
  // 0644.
  return fi.perm() == (static_cast<std::uint32_t>(e.Mode) & 07777);
}

base::Result<bool> included(const base::Context& ctx, repository::Cataloger& catalog,
                            const std::string& snapshot, const std::string& parent,
                            const Entry& e) {
  // An entry whose Archive is this snapshot is included without comparing it against the parent.
  if (e.Archive == snapshot) return true;
  return Changed(ctx, catalog, snapshot, parent, e);
}

base::Result<std::int64_t> inputBytes(const base::Context& ctx, repository::Cataloger& catalog,
                                      const std::string& snapshot, const std::string& parent) {
  std::int64_t total = 0;
  TRY(catalog.EachEntry(ctx, snapshot, [&](const Entry& e) -> base::Status {
    // Only file entries count, so hard-link entries add no bytes.
    if (e.Type != model::kTypeFile) return base::ok();
    if (!TRY(included(ctx, catalog, snapshot, parent, e))) return base::ok();
    // A negative size or an int64 overflow of the running total fails rather than wrapping.
    if (e.Size < 0 || __builtin_add_overflow(total, e.Size, &total))
      return base::fail("archive: invalid total source size");
    return base::ok();
  }));
  return total;
}

base::Status ValidateSources(const base::Context& ctx, repository::Cataloger& catalog,
                             const std::string& snapshot,
                             const std::vector<std::string>& relaxed) {
  return catalog.EachEntry(ctx, snapshot, [&](const Entry& e) -> base::Status {
    TRY(ctx.err());
    // Lstat does not follow symlinks, so a link is checked as itself; a source that no longer
    // exists fails here.
    fsutil::FileInfo fi = TRY(fsutil::Lstat(e.Source));
    Entry want = e;
    if (e.Type == model::kTypeDirectory) {
      // For a directory whose source has the parent directory of a relaxed path Within it, the
      // current modification time is copied into the expected entry, so only that field is
      // forgiven.
      for (const auto& r : relaxed) {
        if (Within(fsutil::dirName(r), e.Source)) want.ModTime = fi.modTimeNanos();
      }
    }
    if (!unchanged(fi, want))
      return base::fail(base::Errorf("archive: source changed during operation %s", e.Source));
    if (e.Type == model::kTypeSymlink) {
      // readlink does not terminate the buffer, so exactly n bytes form the target that is
      // compared with Link.
      char buf[PATH_MAX];
      ssize_t n = ::readlink(e.Source.c_str(), buf, sizeof buf);
      if (n < 0 || std::string(buf, static_cast<std::size_t>(n)) != e.Link)
        return base::fail(base::Errorf("archive: source link changed %s", e.Source));
    }
    return base::ok();
  });
}

base::Status validateTree(const base::Context& ctx, fsutil::SourceReader& sources,
                          repository::Cataloger& catalog, const std::string& snapshot,
                          const std::vector<model::Root>& roots,
                          const std::vector<std::string>& exclusions) {
  // The reverse of ValidateSources: with the same exclusions and root skipping, every path the
  // walk now finds must already have an entry. This catches files added after the inventory.
  for (const auto& root : roots) {
    TRY(sources.walk(ctx, root.Path,
                     [&](const std::string& path, const fsutil::FileInfo& fi) -> base::Status {
                       if (excluded(path, exclusions))
                         return fi.isDir() ? base::fail(fsutil::ErrSkipDir) : base::ok();
                       if (root.Name.empty() && path == root.Path) return base::ok();
                       auto e = catalog.Entry(ctx, snapshot, inventoryPath(root, path));
                       if (!e)
                         return base::fail(base::Errorf("archive: source tree changed at %s: %w",
                                                        path, e.error()));
                       return base::ok();
                     }));
  }
  return base::ok();
}

}  // namespace kelmor::archive
