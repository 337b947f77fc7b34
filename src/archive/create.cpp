/*
 * Builds an archive from a snapshot's catalog entries and records in that catalog where each
 * entry's content now lives. Create checks the options, marks hard links, then sends writeTar's
 * output through a TarWriter, a handoff queue, the compressor, a second queue and the encryptor
 * into a Spill over a temporary file. After closing those stages in order it checks the sources
 * and tree again, syncs and hashes the file, offers it to OnReady and publishes it. StreamTar runs
 * the same preparation and writeTar into a caller's writer, with no compression, encryption or
 * temporary file.
 */
#include "archive/create.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "archive/handoff.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "archive/scan.hpp"
#include "archive/tar.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "fsutil/files.hpp"
#include "logger/progress.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::archive {

using model::Entry;

namespace {

// Size of each block Spill holds in memory; a new block is started only when the last one is full.
constexpr std::size_t kSpillBlock = 64 * 1024;

// Owner and group names from the system, looked up once per run.
class OwnerNames {
 public:
  // The cache keeps failed lookups too, as an empty name, so each uid reaches the system at most
  // once per run; an entry that does not fit the 16384-byte buffer also yields an empty name.
  std::string user(std::int64_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res) == 0 && res)
      name = res->pw_name;
    return users_[uid] = name;
  }
  // Same caching as user(), for group ids.
  std::string group(std::int64_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* res = nullptr;
    if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &res) == 0 && res)
      name = res->gr_name;
    return groups_[gid] = name;
  }

 private:
  std::map<std::int64_t, std::string> users_, groups_;
};

// Feeds the copied bytes to the tar stream and a digest at once.
class HashingTee {
 public:
  HashingTee(TarWriter& tw, const base::Context& ctx, const logger::Progress& meter)
      : tw_(tw), ctx_(ctx), meter_(meter) {}
  // Cancellation is checked before every read, and each chunk is hashed before it is offered to
  // the tar writer, so the digest also covers a chunk whose write failed. The total counts only
  // chunks written successfully.
  base::Result<std::int64_t> copyFrom(base::Reader& r) {
    std::vector<unsigned char> buf(base::kCopyBufferSize);
    std::int64_t total = 0;
    for (;;) {
      TRY(ctx_.err());
      std::size_t n = TRY(r.read(buf));
      if (n == 0) return total;
      std::span<const unsigned char> chunk(buf.data(), n);
      sha.update(chunk);
      TRY(tw_.write(chunk));
      total += static_cast<std::int64_t>(n);
      meter_.Add(static_cast<std::int64_t>(n));
    }
  }
  // Left public so writeEntry can read the digest once the copy has finished.
  base::Sha256 sha;

 private:
  TarWriter& tw_;
  const base::Context& ctx_;
  const logger::Progress& meter_;
};

// State shared by writeEntry, writeTar and prepareHardLinks for one archive; outputDir is empty
// when there is no output path, which turns off the directory-time allowance in writeEntry.
struct Run {
  const base::Context& ctx;
  Options& o;
  fsutil::SourceReader& sources;
  repository::Cataloger& catalog;
  std::string snapshot, parent, wrapper;
  std::string outputDir;
  logger::Progress meter;
  OwnerNames owners;
};

// Checks the live file against its inventory entry, writes its header and, for regular files,
// copies and verifies the bytes. Owner, group and mode come from the fresh lstat, while the time
// comes from the inventory.
base::Status writeEntry(Run& run, TarWriter& tw, const Entry& e, const std::string& member) {
  const auto& ctx = run.ctx;
  fsutil::FileInfo fi = TRY(run.sources.lstat(ctx, e.Source));
  Entry want = e;
  // Writing the output changes the modification time of its directory.
  if (e.Type == model::kTypeDirectory && !run.outputDir.empty() && Within(run.outputDir, e.Source))
    want.ModTime = fi.modTimeNanos();
  // For the output's directory the comparison uses the fresh time, but the header below still
  // carries the inventory time.
  if (!unchanged(fi, want))
    return base::fail(base::Errorf("archive: source changed before archival %s", e.Source));
  TarHeader h;
  h.name = member;
  h.mode = fi.perm();
  h.uid = fi.uid;
  h.gid = fi.gid;
  h.uname = run.owners.user(fi.uid);
  h.gname = run.owners.group(fi.gid);
  // Uses e.ModTime rather than want.ModTime, so the archived time is the recorded one even for the
  // output's directory.
  h.modTime = base::Time::fromUnixNanos(e.ModTime);
  h.pax = e.PAX;
  if (e.Type == model::kTypeDirectory) {
    h.typeflag = kTypeDir;
  } else if (e.Type == model::kTypeSymlink) {
    std::string target = TRY(run.sources.readlink(ctx, e.Source));
    if (target != e.Link) return base::fail(base::Errorf("archive: symlink changed %s", e.Source));
    h.typeflag = kTypeSymlink;
    h.linkname = target;
  } else if (e.Type == model::kTypeHardlink) {
    h.typeflag = kTypeLink;
    // Hard link targets are named inside the wrapper, the same way members are named in writeTar.
    h.linkname = run.wrapper + "/" + e.Link;
  } else {
    h.typeflag = kTypeReg;
    // Only regular files carry a size; every other type is written with size zero and no content.
    h.size = fi.size;
  }
  TRY(tw.writeHeader(h));
  if (h.typeflag != kTypeReg) return base::ok();

  auto differs = [&] {
    return base::Errorf("archive: included bytes differ from inventory %s", e.Source);
  };
  auto file = TRY(run.sources.open(ctx, e.Source));
  HashingTee tee(tw, ctx, run.meter);
  auto copied = tee.copyFrom(*file);
  // Both stats are taken before the close, so the check compares the file that was read with
  // whatever the path names now.
  auto openInfo = file->stat();
  auto pathInfo = run.sources.lstat(ctx, e.Source);
  (void)file->close();
  if (!copied) {
    // The tar writer refuses bytes beyond the header's size: the file grew.
    if (copied.error().is(ErrWriteTooLong)) return base::fail(differs());
    return base::fail(copied.error());
  }
  // Fails if either stat failed, if the path now names another file, if the open file's metadata
  // moved from the entry, or if the byte count or digest differs from the inventory.
  if (!openInfo || !pathInfo || !openInfo->sameFile(*pathInfo) || !unchanged(*openInfo, e) ||
      *copied != e.Size || tee.sha.finishHex() != e.Hash)
    return base::fail(differs());
  return base::ok();
}

// Writes the members in a fixed order: the wrapper directory, the manifest, the deletions list
// when the manifest names one, then every catalog entry. As it goes it writes back each entry's
// Archive and Member to the catalog.
base::Status writeTar(Run& run, TarWriter& tw) {
  const auto& ctx = run.ctx;
  const std::string& w = run.wrapper;
  TarHeader top;
  top.typeflag = kTypeDir;
  top.name = w + "/";
  top.mode = 0700;
  base::Time ts = run.o.Timestamp;
  // Rounds to the nearest whole second: 12.6 s becomes 13 s and 12.4 s becomes 12 s.
  top.modTime = base::Time{ts.sec + (ts.nsec >= 500000000 ? 1 : 0), 0};
  TRY(tw.writeHeader(top));

  std::string manifest = model::encode(run.o.Manifest);
  // kManifestLimit is 4194304 bytes.
  if (static_cast<std::int64_t>(manifest.size()) > kManifestLimit)
    return base::fail("archive: manifest exceeds 4MiB limit");
  TarHeader mh;
  mh.name = w + "/" + std::string(kManifestMember);
  mh.mode = 0600;
  mh.size = static_cast<std::int64_t>(manifest.size());
  TRY(tw.writeHeader(mh));
  TRY(tw.write(base::asBytes(manifest)));

  if (!run.o.Manifest.DeletionsMember.empty()) {
    // Paths of the parent that this snapshot no longer has: sized first, then written.
    auto eachDeleted = [&](const std::function<base::Status(const std::string&)>& fn) {
      // With no parent, the deletions member is still written, with size zero.
      if (run.parent.empty()) return base::ok();
      return run.catalog.EachEntry(ctx, run.parent, [&](const Entry& p) -> base::Status {
        auto here = run.catalog.Entry(ctx, run.snapshot, p.Path);
        if (here) return base::ok();
        if (!here.error().is(repository::ErrNoRows)) return base::fail(here.error());
        // Each line is one JSON string plus a newline. The same walk runs twice because the tar
        // header needs the total size before any content, so both walks must yield the same lines.
        return fn(base::json::dump(base::json::Value(p.Path)) + "\n");
      });
    };
    std::int64_t size = 0;
    TRY(eachDeleted([&](const std::string& line) -> base::Status {
      size += static_cast<std::int64_t>(line.size());
      return base::ok();
    }));
    TarHeader dh;
    dh.name = w + "/" + std::string(kDeletionsMember);
    dh.mode = 0600;
    dh.size = size;
    TRY(tw.writeHeader(dh));
    TRY(eachDeleted([&](const std::string& line) { return tw.write(base::asBytes(line)); }));
  }

  std::vector<Entry> batch;
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::ok();
    TRY(run.catalog.PutEntries(ctx, run.snapshot, batch));
    batch.clear();
    return base::ok();
  };
  // Entries that included() accepts get their content written here and point at this snapshot. All
  // others take Archive, Member and PAX from the parent's entry of the same path. Updates are
  // stored every kEntryBatch entries, with the rest stored after the walk.
  TRY(run.catalog.EachEntry(ctx, run.snapshot, [&](const Entry& e) -> base::Status {
    TRY(ctx.err());
    Entry updated = e;
    if (TRY(included(ctx, run.catalog, run.snapshot, run.parent, e))) {
      std::string member = w + "/" + e.Path;
      TRY(writeEntry(run, tw, e, member));
      updated.Archive = run.snapshot;
      updated.Member = member;
    } else {
      // An entry left out of this archive must exist in the parent; a missing one fails the whole
      // run.
      Entry p = TRY(run.catalog.Entry(ctx, run.parent, e.Path));
      updated.Archive = p.Archive;
      updated.Member = p.Member;
      updated.PAX = p.PAX;
    }
    batch.push_back(std::move(updated));
    if (batch.size() == kEntryBatch) TRY(flush());
    return base::ok();
  }));
  return flush();
}

// A changed hard link carries its target's content, and every link to content in this
// archive is archived too.
base::Status prepareHardLinks(Run& run) {
  if (run.parent.empty()) return base::ok();
  const auto& ctx = run.ctx;
  // First pass: each changed hard link marks its target as archived in this snapshot; the target
  // must be a regular file.
  TRY(run.catalog.EachEntry(ctx, run.snapshot, [&](const Entry& e) -> base::Status {
    if (e.Type != model::kTypeHardlink) return base::ok();
    if (!TRY(Changed(ctx, run.catalog, run.snapshot, run.parent, e))) return base::ok();
    Entry target = TRY(run.catalog.Entry(ctx, run.snapshot, e.Link));
    if (target.Type != model::kTypeFile)
      return base::fail(
          base::Errorf("archive: hardlink target is not a regular file %s", e.Path));
    target.Archive = run.snapshot;
    return run.catalog.PutEntry(ctx, run.snapshot, target);
  }));
  // Second pass, after the first has ended: any link not yet marked whose target is now archived
  // here is marked too, whatever order the catalog yields them in.
  return run.catalog.EachEntry(ctx, run.snapshot, [&](const Entry& e) -> base::Status {
    if (e.Type != model::kTypeHardlink || e.Archive == run.snapshot) return base::ok();
    Entry target = TRY(run.catalog.Entry(ctx, run.snapshot, e.Link));
    if (target.Archive != run.snapshot) return base::ok();
    Entry link = e;
    link.Archive = run.snapshot;
    return run.catalog.PutEntry(ctx, run.snapshot, link);
  });
}

// Holds the encrypted output in memory up to the budget's buffer, then in the file.
class Spill : public base::Writer {
 public:
  Spill(int fd, std::int64_t limit, std::string mode)
      : fd_(fd), limit_(limit), mode_(std::move(mode)), streamed_(mode_ == "stream") {}
  base::Status write(std::span<const unsigned char> data) override {
    if (streamed_) return base::FdWriter(fd_).write(data);
    if (length_ + static_cast<std::int64_t>(data.size()) > limit_) {
      if (mode_ == "memory")
        return base::fail("archive: encrypted archive exceeds memory budget; use auto or stream");
      TRY(flush());
      streamed_ = true;
      return base::FdWriter(fd_).write(data);
    }
    while (!data.empty()) {
      // Starts a new block when there is none or the last one is full, so only the final block can
      // be partial.
      if (chunks_.empty() || chunks_.back().size() == kSpillBlock) {
        chunks_.emplace_back();
        chunks_.back().reserve(kSpillBlock);
      }
      auto& last = chunks_.back();
      std::size_t n = std::min(kSpillBlock - last.size(), data.size());
      last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      length_ += static_cast<std::int64_t>(n);
    }
    return base::ok();
  }
  // Writes the held blocks to the file, in order.
  base::Status flush() {
    // Swapping each written block with an empty vector frees its memory at once, so memory falls
    // while the flush proceeds.
    base::FdWriter out(fd_);
    for (auto& c : chunks_) {
      TRY(out.write(c));
      std::vector<unsigned char>().swap(c);
    }
    chunks_.clear();
    length_ = 0;
    return base::ok();
  }
  bool streamed() const { return streamed_; }

 private:
  int fd_;
  std::int64_t limit_;
  std::string mode_;
  bool streamed_;
  std::vector<std::vector<unsigned char>> chunks_;
  std::int64_t length_ = 0;
};

// Result of prepare: the budget may be the one left after a reservation, and bzip2Threads stays 1
// unless prepare raises it.
struct Prepared {
  std::string wrapper;
  memory::Budget budget;
  XzPlan plan;
  std::uint32_t bzip2Threads = 1;
};

// What the budget's reservation rule leaves for the encoder: Total - Total/4 - N must stay
// at least 10 MiB.
std::int64_t encoderAllowance(const memory::Budget& budget) {
  // Example: a total of 100 MiB leaves 100 − 25 − 10 = 65 MiB; a total of 12 MiB would give −1
  // MiB, clamped to 0.
  return std::max<std::int64_t>(budget.total - budget.total / 4 - 10 * memory::MiB, 0);
}

// The checks shared by Create and StreamTar (stream: only check the reservation).
base::Result<Prepared> prepare(Options& o, bool stream, std::int64_t sizeHint) {
  // p.budget starts as the full budget and is replaced only by a reservation made for Create.
  Prepared p;
  p.budget = o.Budget;
  if (o.Compression == kXz) {
    if (o.Level < 1 || o.Level > 9) return base::fail("archive: xz compression level must be 1..9");
    p.plan = TRY(xzPlanFor(o.Budget, o.Level, sizeHint));
    auto reserved = TRY(memory::Reserve(o.Budget, static_cast<std::int64_t>(p.plan.memory)));
    if (!stream) p.budget = reserved;
  }
  if (o.Compression == kBzip2 && o.Level >= 1 && o.Level <= 9 && !stream) {
    // One compression thread per core, as many as the allowance holds. A single thread
    // needs no reservation: it is what bzip2 has always been given.
    auto perThread = static_cast<std::int64_t>(Bzip2WorkerMemory(o.Level));
    // bzip2 uses the same cap of kMaxXzThreads. Example: with a 65 MiB allowance and a per-thread
    // need of 10 MiB, 6 threads fit, clamped to at most 4 cores.
    std::int64_t cores = std::min<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                kMaxXzThreads);
    p.bzip2Threads = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(encoderAllowance(o.Budget) / perThread, 1, cores));
    if (p.bzip2Threads > 1)
      p.budget = TRY(memory::Reserve(o.Budget, p.bzip2Threads * perThread));
  }
  if (!stream) {
    struct stat st {};
    // Fails both when the output exists and when lstat fails for any reason other than the path
    // being absent.
    if (::lstat(o.Output.c_str(), &st) == 0 || errno != ENOENT)
      return base::fail("archive: output already exists or cannot be inspected");
    // o is the caller's Options by reference, so writeTar later sees this time through run.o.
    if (o.Timestamp.isZero()) o.Timestamp = base::Time::now();
  } else if (o.Timestamp.isZero()) {
    return base::fail("archive: chunked tar requires a frozen timestamp");
  }
  // The wrapper directory is named after the output's stem; it must pass SafeName unchanged and
  // hold no slash.
  p.wrapper = Stem(o.Output);
  auto safe = SafeName(p.wrapper);
  if (!safe || *safe != p.wrapper || p.wrapper.find('/') != std::string::npos)
    return base::fail("archive: invalid stem");
  // The mode is checked only for Create, since StreamTar uses no Spill.
  if (!stream && o.Mode != "auto" && o.Mode != "memory" && o.Mode != "stream")
    return base::fail("archive: invalid archive mode");
  return p;
}

struct Handoffs {
  std::size_t block = 128 * 1024;
  std::size_t depth = 1;
};

// The queues between the writing stages only smooth out short stalls: a few blocks each,
// at most 2 MiB for both, fewer under a small budget.
Handoffs handoffsFor(std::int64_t buffer) {
  Handoffs h;
  std::int64_t blocks = buffer / 32 / static_cast<std::int64_t>(h.block);
  h.depth = static_cast<std::size_t>(std::clamp<std::int64_t>(blocks, 1, 6));
  return h;
}

// Removes the temporary file on every return unless path has been cleared first.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<XzPlan> xzPlanFor(const memory::Budget& budget, int level, std::int64_t sizeHint) {
  std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  // A negative sizeHint is passed as 0, the value that means unknown.
  return PlanXz(level, static_cast<std::uint64_t>(encoderAllowance(budget)),
                std::min(cores, kMaxXzThreads),
                static_cast<std::uint64_t>(std::max<std::int64_t>(sizeHint, 0)));
}

base::Result<Created> Create(const base::Context& ctx, Options o) {
  // Options come by value, so filling in Sources and Timestamp does not touch the caller's copy.
  if (o.Catalog == nullptr) return base::fail("archive: no catalog");
  std::unique_ptr<fsutil::SourceReader> ownSources;
  if (o.Sources == nullptr) {
    ownSources = fsutil::NewSourceReader();
    o.Sources = ownSources.get();
  }
  if (o.Compression == kXz && (o.Level < 1 || o.Level > 9))
    return base::fail("archive: xz compression level must be 1..9");
  Run run{ctx, o, *o.Sources, *o.Catalog, o.Manifest.ID, o.Manifest.Parent, "", "", {}, {}};
  // This first count only sizes the xz plan; it is counted again after prepareHardLinks, since
  // marking links can add content to this archive.
  std::int64_t total = TRY(inputBytes(ctx, run.catalog, run.snapshot, run.parent));
  Prepared p = TRY(prepare(o, false, total));
  run.wrapper = p.wrapper;
  std::string outAbs = TRY(fsutil::absolutePath(o.Output));
  run.outputDir = fsutil::dirName(outAbs);
  TRY(prepareHardLinks(run));
  total = TRY(inputBytes(ctx, run.catalog, run.snapshot, run.parent));

  auto [tmpPath, tmpFd] = TRY(createTemp(fsutil::dirName(o.Output)));
  TempGuard guard{tmpPath};
  // Tar writing and source hashing, compression, and encryption with the file output run
  // on three threads.
  Handoffs queues = handoffsFor(p.budget.buffer);
  Spill spill(tmpFd.get(), p.budget.buffer, o.Mode);
  static const base::SecretBuffer kNoPassword;
  const base::SecretBuffer& pass = o.Password ? *o.Password : kNoPassword;
  // The encryptor writes its output into spill, the last stage before the file.
  std::unique_ptr<base::Writer> enc = TRY(o.Encryptor ? o.Encryptor->encrypt(ctx, spill, pass)
                                                       : crypt::encrypt(ctx, spill, pass));
  auto toEncryptor = std::make_unique<HandoffWriter>(*enc, queues.block, queues.depth);
  DefaultEncoder builtin(p.plan, p.bzip2Threads);
  auto comp =
      (o.encoder ? o.encoder : &builtin)->Compress(ctx, *toEncryptor, o.Compression, o.Level);
  // The encryptor queue is stopped and the encryptor closed before the error returns, so no stage
  // is left running.
  if (!comp) {
    toEncryptor->abort();
    (void)enc->close();
    return base::fail(comp.error());
  }
  auto toCompressor = std::make_unique<HandoffWriter>(**comp, queues.block, queues.depth);
  TarWriter tw(*toCompressor);
  run.meter = logger::StartWorkerProgress(ctx, "Archiving", total, 1);
  base::Status written = writeTar(run, tw);
  if (written) {
    run.meter.Finish();
  } else {
    run.meter.Stop();
    // Nothing written after the failure is wanted: stop the other stages now.
    toCompressor->abort();
    toEncryptor->abort();
    return base::fail(written.error());
  }
  logger::Progress finalizing = logger::StartProgress(ctx, "Finalizing archive");
  // Stages close from the tar end outward, and each queue is aborted once the stage it feeds has
  // closed. A queue's close is skipped when the stage before it failed. All closes run before the
  // first error is returned.
  base::Status tarClosed = tw.close();
  if (tarClosed) tarClosed = toCompressor->close();
  toCompressor->abort();
  base::Status compClosed = (*comp)->close();
  if (compClosed) compClosed = toEncryptor->close();
  toEncryptor->abort();
  base::Status encClosed = enc->close();
  finalizing.Finish();
  TRY(tarClosed);
  TRY(compClosed);
  TRY(encClosed);
  // Runs only after the encryptor has closed, so every ciphertext byte is in the held blocks.
  if (!spill.streamed()) TRY(spill.flush());

  // Sources are checked again only after every byte is written. The output and temporary file join
  // the exclusions because both now sit in the tree being walked.
  TRY(ValidateSources(ctx, run.catalog, run.snapshot, {outAbs}));
  std::vector<std::string> excl = o.Exclusions;
  excl.push_back(outAbs);
  excl.push_back(TRY(fsutil::absolutePath(tmpPath)));
  TRY(validateTree(ctx, run.sources, run.catalog, run.snapshot, o.Manifest.Roots, excl));
  // The data reaches the disk before it is hashed, handed over or published.
  if (::fsync(tmpFd.get()) != 0) return base::fail(fsutil::pathError("sync", tmpPath, errno));
  TRY(tmpFd.close());

  auto [digest, size] = TRY(Hash(ctx, tmpPath));
  TRY(ctx.err());
  if (o.OnReady) {
    TRY(o.OnReady(ctx, digest, size, tmpPath));
    // From here a later failure, Publish included, no longer removes the temporary file.
    guard.path.clear();  // the caller owns the file now
  }
  Created out{digest, size};
  TRY(fsutil::Publish(tmpPath, o.Output));
  guard.path.clear();
  return out;
}

// Writes the tar layout straight to out, with no compression, encryption, temporary file or
// publication. Output, when set, only names the wrapper and marks the directory whose time may
// change.
base::Status StreamTar(const base::Context& ctx, base::Writer& out, Options o) {
  if (o.Catalog == nullptr) return base::fail("archive: no catalog");
  std::unique_ptr<fsutil::SourceReader> ownSources;
  if (o.Sources == nullptr) {
    ownSources = fsutil::NewSourceReader();
    o.Sources = ownSources.get();
  }
  Run run{ctx, o, *o.Sources, *o.Catalog, o.Manifest.ID, o.Manifest.Parent, "", "", {}, {}};
  Prepared p = TRY(prepare(o, true, 0));
  run.wrapper = p.wrapper;
  if (!o.Output.empty()) {
    std::string outAbs = TRY(fsutil::absolutePath(o.Output));
    run.outputDir = fsutil::dirName(outAbs);
  }
  TRY(prepareHardLinks(run));
  std::int64_t total = TRY(inputBytes(ctx, run.catalog, run.snapshot, run.parent));
  run.meter = logger::StartWorkerProgress(ctx, "Archiving", total, 1);
  // Finishes the progress meter on every return, errors included.
  struct Finish {
    logger::Progress& m;
    ~Finish() { m.Finish(); }
  } finish{run.meter};
  TarWriter tw(out);
  TRY(writeTar(run, tw));
  TRY(tw.close());
  std::vector<std::string> relaxed;
  // Only the output path is passed to ValidateSources here; the exclusions stay as the caller gave
  // them.
  if (!o.Output.empty()) relaxed.push_back(TRY(fsutil::absolutePath(o.Output)));
  TRY(ValidateSources(ctx, run.catalog, run.snapshot, relaxed));
  return validateTree(ctx, run.sources, run.catalog, run.snapshot, o.Manifest.Roots,
                      o.Exclusions);
}

}  // namespace kelmor::archive
