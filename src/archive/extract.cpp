/*
 * Unpacks an archive, or a bare tar stream, into a directory. Extract makes a temporary directory
 * beside the output, ExtractInto fills it, then PublishDir moves it into place. extractWith opens
 * a handle on the directory and a scratch SQLite catalog, passes each tar member to
 * Extractor::member, then calls finish. member writes files, symlinks and directories as they
 * arrive and records every entry in the scratch catalog. finish then makes the hard links, copies
 * the entries into the caller's catalog and applies the file and directory metadata that would
 * have blocked the earlier steps.
 */
#include "archive/extract.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <vector>

#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "base/readahead.hpp"
#include "archive/scan.hpp"
#include "archive/tar.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "fsutil/files.hpp"
#include "logger/progress.hpp"
#include "memory/budget.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::archive {

using model::Entry;

namespace {

// Snapshot id used for every entry inside the scratch catalog.
constexpr const char* kScratch = "scan";
// Once knownDirs holds this many paths, knowDirectory empties it before adding more.
constexpr std::size_t kKnownDirsLimit = 16384;

// Makes a tree writable and searchable by its owner so it can be removed.
void makeRemovable(const std::string& path) {
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
}

// Errors are ignored; this only runs as cleanup.
void removeTree(const std::string& path) {
  makeRemovable(path);
  (void)fsutil::RemoveAll(path);
}

// Holds the state of one extraction. member is called once per tar member, then finish once at the
// end.
struct Extractor {
  const base::Context& ctx;
  const ExtractOptions& o;
  fsutil::DirHandle root;
  model::Manifest& manifest;
  std::unique_ptr<repository::Cataloger> scratch;
  std::string wrapper;
  bool haveWrapper = false;
  // Files whose modes would keep the extraction from reading them, applied at the end.
  std::vector<Entry> deferredFiles;
  std::vector<unsigned char> copyBuf;  // file content on its way out, sized on first use
  std::vector<Entry> pending;  // not yet in the scratch catalog
  // Directories this extraction has made or checked: a member below one of them needs no
  // second look at its ancestors. Whatever the extraction removes leaves the set.
  std::unordered_set<std::string> knownDirs;

  // The name must pass SafeName. With StripWrapper, the first member fixes the wrapper and every
  // later one must share that first component, or the extraction fails. A name with no slash, such
  // as the wrapper itself, is skipped, and "w/a/b" becomes "a/b".
  base::Result<std::string> memberName(const TarHeader& h, bool& skip) {
    std::string name = TRY(SafeName(h.name));
    skip = false;
    if (!o.StripWrapper) return name;
    auto slash = name.find('/');
    std::string first = name.substr(0, slash);
    if (!haveWrapper) {
      wrapper = first;
      haveWrapper = true;
    } else if (first != wrapper) {
      return base::fail("archive: inconsistent archive wrapper");
    }
    if (slash == std::string::npos) {
      skip = true;
      return std::string();
    }
    return name.substr(slash + 1);
  }

  // Matches which either as the whole name or, when the wrapper is kept, as the second of exactly
  // two components: "w/" followed by which matches, "w/a/" followed by which does not.
  bool special(const std::string& name, std::string_view which) const {
    if (name == which) return true;
    if (o.StripWrapper) return false;
    auto slash = name.find('/');
    return slash != std::string::npos && name.find('/', slash + 1) == std::string::npos &&
           std::string_view(name).substr(slash + 1) == which;
  }

  base::Status readManifest(const TarHeader& h, base::Reader& content) {
    // The declared size is checked first and the bytes actually read again in the loop, so a
    // header that understates the size still cannot pass 4194304 bytes.
    if (h.size > 4194304) return base::fail("archive: manifest exceeds limit");
    std::string data;
    std::vector<unsigned char> buf(base::kCopyBufferSize);
    for (;;) {
      std::size_t n = TRY(content.read(buf));
      if (n == 0) break;
      data.append(reinterpret_cast<const char*>(buf.data()), n);
      if (data.size() > 4194304) return base::fail("archive: manifest exceeds limit");
    }
    manifest = TRY(model::decode<model::Manifest>(data));
    // Only versions 1 and 2 are accepted; an empty layout is accepted as well.
    if (manifest.Version != 1 && manifest.Version != 2)
      return base::fail("archive: unsupported manifest version");
    if (!manifest.Layout.empty() && manifest.Layout != model::kLayoutSingle &&
        manifest.Layout != model::kLayoutChunked)
      return base::fail("archive: unsupported manifest layout");
    return base::ok();
  }

  base::Status member(const TarHeader& h, base::Reader& content) {
    bool skip = false;
    std::string name = TRY(memberName(h, skip));
    if (skip) return base::ok();
    // The deletions list is read to its end and discarded.
    if (special(name, kDeletionsMember)) return drainContent(content);
    if (special(name, kManifestMember)) return readManifest(h, content);

    auto slash = name.rfind('/');
    // Parents not yet known are checked for non-directory ancestors, then created with mode 0700
    // and remembered.
    if (slash != std::string::npos && !knownDirs.contains(name.substr(0, slash))) {
      TRY(safeParents(root, name));
      TRY(root.mkdirAll(name.substr(0, slash), 0700));
      knowDirectory(name.substr(0, slash));
    }
    bool isDir = h.typeflag == kTypeDir;
    if (o.Overlay) {
      auto existing = root.lstat(name);
      if (existing) {
        // In overlay mode anything already at the path is removed, except an existing directory
        // when the member is a directory too.
        if (!(isDir && existing->isDir())) {
          // Forgotten before removal, so the set never lists a directory that is gone.
          forget(name);
          TRY(root.removeAll(name));
        }
      } else if (!fsutil::isNotExist(existing.error())) {
        return base::fail(existing.error());
      }
    }

    Entry e;
    e.Path = name;
    e.Parent = slash == std::string::npos ? "" : name.substr(0, slash);
    e.Name = slash == std::string::npos ? name : name.substr(slash + 1);
    // Keeps the permission, setuid, setgid and sticky bits, dropping any file type bits.
    e.Mode = h.mode & 07777;
    e.ModTime = h.modTime.unixNanos();
    e.UID = h.uid;
    e.GID = h.gid;
    e.Archive = o.Snapshot;
    // The full header name, wrapper included, is what the catalog records as the member.
    e.Member = h.name;
    e.PAX = h.pax;
    auto perm = fsutil::Permissions(static_cast<std::uint32_t>(e.Mode));
    switch (h.typeflag) {
      case kTypeReg:
      case kTypeRegA: {
        e.Type = model::kTypeFile;
        e.Size = h.size;
        // Created 0600 so the content can be written whatever the archived mode is; the real mode
        // comes later.
        base::Fd fd = TRY(root.createFile(name, 0600));
        // Only the caller's catalog keeps the digest.
        std::optional<base::Sha256> sha;
        if (o.Catalog != nullptr) sha.emplace();
        base::FdWriter out(fd.get());
        if (copyBuf.empty()) copyBuf.resize(base::kCopyBufferSize);
        for (;;) {
          TRY(ctx.err());
          std::size_t n = TRY(content.read(copyBuf));
          if (n == 0) break;
          std::span<const unsigned char> chunk(copyBuf.data(), n);
          if (sha) sha->update(chunk);
          TRY(out.write(chunk));
        }
        if (sha) e.Hash = sha->finishHex();
        if ((perm & 0400) == 0) {
          deferredFiles.push_back(e);  // hard links still need to read it
        } else {
          TRY(fsutil::setFileMetadata(fd, name, static_cast<std::uint32_t>(h.uid),
                                      static_cast<std::uint32_t>(h.gid), perm, h.modTime));
        }
        TRY(fd.close());
        break;
      }
      // Nothing is created yet: the link is made in finish, once every member, its target
      // included, has been written.
      case kTypeLink: {
        e.Type = model::kTypeHardlink;
        std::string target = h.linkname;
        if (o.StripWrapper) {
          // The target must lie inside the wrapper already seen, and is made relative to it like
          // member names.
          if (!haveWrapper || !target.starts_with(wrapper + "/"))
            return base::fail("archive: hardlink outside wrapper");
          target = target.substr(wrapper.size() + 1);
        }
        e.Link = TRY(SafeName(target));
        break;
      }
      case kTypeSymlink: {
        e.Type = model::kTypeSymlink;
        TRY(checkSymlink(name, h.linkname));
        e.Link = h.linkname;
        TRY(root.symlink(h.linkname, name));
        TRY(root.setOwner(name, static_cast<std::uint32_t>(h.uid),
                          static_cast<std::uint32_t>(h.gid)));
        TRY(root.setLinkTimes(name, h.modTime, h.modTime));
        break;
      }
      // Made 0700 and left so; its archived metadata is applied in finish after everything inside
      // it has been written.
      case kTypeDir: {
        e.Type = model::kTypeDirectory;
        TRY(root.mkdirAll(name, 0700));
        knowDirectory(name);
        break;
      }
      default:
        return base::fail(base::Errorf("archive: unsupported tar entry type %d",
                                       static_cast<int>(static_cast<unsigned char>(h.typeflag))));
    }
    pending.push_back(std::move(e));
    // Full batches are stored at once, and finish stores whatever remains.
    if (pending.size() == kEntryBatch) return flushPending();
    return base::ok();
  }

  // Entries reach the scratch catalog in batches: one transaction per entry would make
  // a tree of small files wait on the disk for every one of them.
  base::Status flushPending() {
    if (pending.empty()) return base::ok();
    TRY(scratch->PutEntries(ctx, kScratch, pending));
    pending.clear();
    return base::ok();
  }

  // Reads and discards the rest of a member so the tar stream stays positioned at the next header.
  static base::Status drainContent(base::Reader& content) {
    std::vector<unsigned char> buf(base::kCopyBufferSize);
    for (;;) {
      std::size_t n = TRY(content.read(buf));
      if (n == 0) return base::ok();
    }
  }

  // name and every ancestor of it are directories. The set is a cache of bounded size:
  // forgetting only costs the checks again.
  void knowDirectory(const std::string& name) {
    // Adds name, then its ancestors, stopping at the first one already present. For "a/b/c" with
    // "a" known, it adds "a/b/c" and "a/b".
    if (knownDirs.size() >= kKnownDirsLimit) knownDirs.clear();
    std::string_view cur = name;
    while (knownDirs.insert(std::string(cur)).second) {
      auto slash = cur.rfind('/');
      if (slash == std::string_view::npos) break;
      cur = cur.substr(0, slash);
    }
  }

  // name is about to be removed, with whatever is below it.
  void forget(const std::string& name) {
    // Removes name and everything below it; the '/' check keeps "ab" when forgetting "a".
    std::erase_if(knownDirs, [&](const std::string& d) {
      return d == name || (d.size() > name.size() && d.starts_with(name) && d[name.size()] == '/');
    });
  }

  base::Result<std::pair<std::string, std::int64_t>> hashAt(const std::string& name) {
    // Reads the file back through the directory handle; the reader takes ctx so cancellation
    // applies during hashing.
    base::Fd fd = TRY(root.openRead(name));
    base::FdReader in(fd.get(), ctx);
    base::Sha256 sha;
    std::vector<unsigned char> buf(base::kCopyBufferSize);
    std::int64_t total = 0;
    for (;;) {
      std::size_t n = TRY(in.read(buf));
      if (n == 0) break;
      sha.update(std::span<const unsigned char>(buf.data(), n));
      total += static_cast<std::int64_t>(n);
    }
    return std::pair<std::string, std::int64_t>(sha.finishHex(), total);
  }

  // Runs in a fixed order. It stores the last batch, walks the scratch catalog making hard links
  // and copying entries to the caller's catalog in batches, then applies the deferred file
  // metadata. Directory metadata comes last, because writing inside a directory changes its time
  // and a restrictive mode could block those writes.
  base::Status finish() {
    TRY(flushPending());
    std::vector<Entry> out;
    auto flushOut = [&]() -> base::Status {
      if (o.Catalog == nullptr || out.empty()) return base::ok();
      TRY(o.Catalog->PutEntries(ctx, o.Snapshot, out));
      out.clear();
      return base::ok();
    };
    TRY(scratch->EachEntry(ctx, kScratch, [&](const Entry& e) -> base::Status {
      Entry done = e;
      if (e.Type == model::kTypeHardlink) {
        TRY(safeParents(root, e.Link));
        // Ancestors are checked before the target, and the target must already exist as a regular
        // file.
        auto target = root.lstat(e.Link);
        if (!target || !target->isRegular())
          return base::fail("archive: hardlink target is not regular");
        TRY(root.linkFrom(root, e.Link, e.Path));
        if (o.Catalog != nullptr) {
          // A link's digest and size come from reading the linked file, since its tar member
          // carried no content.
          auto [digest, size] = TRY(hashAt(e.Path));
          done.Hash = digest;
          done.Size = size;
        }
      }
      // Without a caller catalog the walk only makes links.
      if (o.Catalog == nullptr) return base::ok();
      out.push_back(std::move(done));
      if (out.size() == kEntryBatch) return flushOut();
      return base::ok();
    }));
    TRY(flushOut());
    // Runs after every link is made, since making and hashing links needs the targets still
    // readable.
    for (const auto& e : deferredFiles)
      TRY(root.setMetadata(e.Path, static_cast<std::uint32_t>(e.UID),
                           static_cast<std::uint32_t>(e.GID),
                           fsutil::Permissions(static_cast<std::uint32_t>(e.Mode)),
                           base::Time::fromUnixNanos(e.ModTime)));
    // With DeferDirectoryMetadata, directories are left as created.
    if (o.DeferDirectoryMetadata) return base::ok();
    return scratch->EachDirectory(ctx, kScratch, [&](const Entry& e) -> base::Status {
      return root.setMetadata(e.Path, static_cast<std::uint32_t>(e.UID),
                              static_cast<std::uint32_t>(e.GID),
                              fsutil::Permissions(static_cast<std::uint32_t>(e.Mode)),
                              base::Time::fromUnixNanos(e.ModTime));
    });
  }
};

// The common core: open the handle and the scratch catalog, run the scan, finish.
base::Status extractWith(
    const base::Context& ctx, const std::string& dir, model::Manifest& manifest,
    const ExtractOptions& o,
    const std::function<base::Status(const MemberFunc&)>& scan) {
  // The scratch catalog is a file in dir's parent directory. Destructors run in reverse order, so
  // the catalog is closed before its file and the journal, -wal and -shm files beside it are
  // removed.
  fsutil::DirHandle root = TRY(fsutil::DirHandle::open(dir));
  std::string abs = TRY(fsutil::absolutePath(dir));
  auto [scratchPath, scratchFd] = TRY(createTemp(fsutil::dirName(abs)));
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      for (const char* s : {"", "-journal", "-wal", "-shm"}) ::unlink((path + s).c_str());
    }
  } cleanup{scratchPath};
  // Only the unique path is needed; the descriptor is closed before SQLite opens the file.
  TRY(scratchFd.close());
  Extractor x{ctx, o, std::move(root), manifest, nullptr, "", false, {}, {}, {}, {}};
  x.scratch = TRY(repository::NewCatalogRepository(ctx, scratchPath));
  struct CloseScratch {
    repository::Cataloger& c;
    ~CloseScratch() { (void)c.Close(); }
  } closeScratch{*x.scratch};
  // Any error from the scan is returned before finish, so no links or metadata are applied then.
  TRY(scan([&](const TarHeader& h, base::Reader& content) { return x.member(h, content); }));
  return x.finish();
}

// The queues between the reading stages: large blocks, so that on a busy machine each
// stage runs long between waits (every wait is a wake-up that waits for a core), and a
// few of them, fewer and smaller under a small budget.
struct Queues {
  std::size_t block = 128 * 1024;
  std::size_t depth = 4;
};

// Example: a 64 MiB buffer gives a 2 MiB share and 512 KiB blocks, rounded down to a multiple of
// 128 KiB, at a depth of 4. An 8 MiB buffer gives 128 KiB blocks at a depth of 2. With no budget
// in ctx, 128 KiB blocks at a depth of 4 are used.
Queues queuesFor(const base::Context& ctx) {
  Queues q;
  if (auto budget = memory::BudgetFrom(ctx)) {
    constexpr std::int64_t kMin = 128 * 1024, kMax = 1024 * 1024;
    std::int64_t share = budget->buffer / 32;
    std::int64_t block = std::clamp<std::int64_t>(share / 4, kMin, kMax) / kMin * kMin;
    q.block = static_cast<std::size_t>(block);
    q.depth = static_cast<std::size_t>(std::clamp<std::int64_t>(share / block, 1, 4));
  }
  return q;
}

// Stops every stage before any of them is waited for: a stage waiting on another that is
// already stopped ends at once.
struct StopStages {
  std::optional<base::ReadAhead>& decoded;
  base::ReadAhead& decrypted;
  ~StopStages() {
    if (decoded) decoded->stop();
    decrypted.stop();
  }
};

// Reads the archive as scanWith does, with decryption and decompression each on a thread
// of their own, ahead of tar parsing and file output on the caller's thread. The first
// error of any stage is returned as it is; every thread has ended on return.
base::Result<std::string> scanAhead(const base::Context& ctx, const ExtractOptions& o,
                                    base::Reader& src, const MemberFunc& fn) {
  static const base::SecretBuffer kNone;
  auto plain = TRY(plainWith(ctx, o.Decryptor, src, o.Password ? *o.Password : kNone));
  Queues q = queuesFor(ctx);
  base::ReadAhead decrypted(*plain, q.block, q.depth, ctx);
  // The queues come out of what the parallel xz decoder may use.
  DecoderSettings settings;
  // Two queues are counted, decrypted and decoded, even when the decoded one is not made. When
  // they take more than the threading memory the remainder is 0 rather than wrapping around, and
  // the result never falls below decoderLimit.
  std::uint64_t queued = 2 * base::ReadAhead::memoryFor(q.block, q.depth);
  std::uint64_t threading = decoderThreadingMemory(ctx);
  settings.threadingMemory =
      std::max(decoderLimit(ctx), threading > queued ? threading - queued : 0);
  DefaultDecoder builtin(settings);
  Decompressed dec = TRY((o.decoder ? o.decoder : &builtin)->Decompress(ctx, decrypted));
  // A decoder that works ahead on threads of its own is read directly: one copy and one
  // hand-over fewer.
  std::optional<base::ReadAhead> decoded;
  if (!dec.threaded) decoded.emplace(*dec.reader, q.block, q.depth, ctx);
  // Declared after both queues, so it stops them before either is destroyed.
  StopStages stop{decoded, decrypted};
  // Members are parsed and written on the caller's thread, reading from the decoded queue when
  // there is one.
  TRY(eachMember(ctx, decoded ? static_cast<base::Reader&>(*decoded) : *dec.reader, fn));
  // The decoder has reached its end; its thread no longer reads the plain stream.
  if (decoded) decoded->join();
  // finishScan yields the string returned as the archive's kind.
  return finishScan(decrypted, dec);
}

}  // namespace

// Walks the ancestors from the nearest up; "a/b/c" checks "a/b", then "a". Missing ancestors are
// passed over, and one that exists but is not a directory, a symlink included, since lstat is
// used, fails.
base::Status safeParents(const fsutil::DirHandle& root, std::string_view name) {
  std::string cur(name);
  for (;;) {
    auto slash = cur.rfind('/');
    if (slash == std::string::npos) return base::ok();
    cur.resize(slash);
    auto fi = root.lstat(cur);
    if (!fi) {
      if (fsutil::isNotExist(fi.error())) continue;
      return base::fail(fi.error());
    }
    if (!fi->isDir()) return base::fail(base::Errorf("archive: non-directory ancestor %s", cur));
  }
}

base::Result<std::string> ExtractInto(const base::Context& ctx, const std::string& dir,
                                      model::Manifest& manifest, const ExtractOptions& o) {
  // The progress meter counts bytes read from the raw file, before decryption, against the file's
  // size.
  int fd = ::open(o.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(fsutil::pathError("open", o.Input, errno));
  base::Fd owned(fd);
  auto info = TRY(fsutil::Fstat(fd, o.Input));
  base::FdReader raw(fd, ctx);
  logger::Progress meter = logger::StartProgress(ctx, "Extracting", info.size);
  logger::ProgressReader in(raw, meter);
  std::string kind;
  auto st = extractWith(ctx, dir, manifest, o, [&](const MemberFunc& fn) -> base::Status {
    kind = TRY(scanAhead(ctx, o, in, fn));
    return base::ok();
  });
  if (!st) {
    meter.Stop();
    return base::fail(st.error());
  }
  meter.Finish();
  return kind;
}

base::Status ExtractTarInto(const base::Context& ctx, base::Reader& src, const std::string& dir,
                            model::Manifest& manifest, const ExtractOptions& o) {
  // A bare tar needs no decryption or decompression, so members are read on this thread, through a
  // reader that observes cancellation.
  CancelReader in(src, ctx);
  return extractWith(ctx, dir, manifest, o, [&](const MemberFunc& fn) -> base::Status {
    return eachMember(ctx, in, fn);
  });
}

base::Result<Extracted> Extract(const base::Context& ctx, const ExtractOptions& o) {
  struct stat st {};
  // Any existing entry at the output, even a dangling symlink, stops the extraction.
  if (::lstat(o.Output.c_str(), &st) == 0)
    return base::fail("archive: extraction output already exists");
  // The temporary directory sits in the output's own directory, and is made writable and removed
  // on any failure.
  std::string tmpl = fsutil::joinPath(fsutil::dirName(o.Output), ".kelmor-extract-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return base::fail(fsutil::pathError("create temporary directory in",
                                        fsutil::dirName(o.Output), errno));
  std::string tmp = buf.data();
  struct Remove {
    std::string path;
    ~Remove() {
      if (!path.empty()) removeTree(path);
    }
  } remove{tmp};
  Extracted out;
  out.kind = TRY(ExtractInto(ctx, tmp, out.manifest, o));
  auto published = fsutil::PublishDir(tmp, o.Output);
  if (!published) {
    // If the output appeared meanwhile, that is reported rather than the publish error.
    if (::lstat(o.Output.c_str(), &st) == 0)
      return base::fail("archive: output appeared during extraction");
    return base::fail(published.error());
  }
  // Published: the temporary path is now the output and must not be removed.
  remove.path.clear();
  return out;
}

}  // namespace kelmor::archive
