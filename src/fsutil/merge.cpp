/*
 * Merges a restore's staging directory, a direct child of the destination, into the destination
 * through DirHandle operations. Missing directories are created, every other entry is hard-linked,
 * and nothing that exists is replaced. A JSON journal, rewritten atomically at the start and
 * around each directory creation, records the directories this merge made and the one being made,
 * so a rerun can tell its own work from foreign entries. Afterwards the recorded directories get
 * their staged metadata, and the journal is deleted last.
 */
#include "fsutil/merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.hpp"
#include "base/json.hpp"
#include "fsutil/files.hpp"

namespace kelmor::fsutil {

using base::Context;
using base::Error;
using base::Errorf;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

namespace {

// A valid restore path: relative, slash-separated, no empty, "." or ".." elements.
bool validRestorePath(std::string_view path) {
  // Every slash-delimited part is checked, including the one after a trailing slash, so "a/" and
  // "a//b" fail through an empty part. For "a/b" the loop checks "a" and "b", then i passes the
  // end.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

struct MergeDirectory {
  std::string path;
  std::string identity;
};

struct DirectoryMerge {
  int version = 1;
  std::string source;
  std::string destination;
  std::vector<MergeDirectory> directories;
  std::string pendingDirectory;
};

std::string encodeJournal(const DirectoryMerge& m) {
  base::json::Value v = base::json::Value::object();
  v["version"] = m.version;
  v["source"] = m.source;
  v["destination"] = m.destination;
  // An empty list is written as null, which decodeJournal reads back as empty.
  if (m.directories.empty()) {
    v["directories"] = nullptr;
  } else {
    base::json::Value dirs = base::json::Value::array();
    for (auto& d : m.directories) {
      base::json::Value e = base::json::Value::object();
      e["path"] = d.path;
      e["identity"] = d.identity;
      dirs.push_back(std::move(e));
    }
    v["directories"] = std::move(dirs);
  }
  if (!m.pendingDirectory.empty()) v["pending_directory"] = m.pendingDirectory;
  return base::json::dump(v);
}

Result<DirectoryMerge> decodeJournal(std::string_view text) {
  auto v = TRY(base::json::parse(text));
  if (!v.is_object()) return fail("fsutil: restore publication journal is not an object");
  DirectoryMerge m;
  // A journal without a version decodes as 0, which MergeDir refuses.
  m.version = 0;
  try {
    if (auto* x = base::json::find(v, "version"); x && !x->is_null()) m.version = x->get<int>();
    if (auto* x = base::json::find(v, "source"); x && !x->is_null()) m.source = x->get<std::string>();
    if (auto* x = base::json::find(v, "destination"); x && !x->is_null())
      m.destination = x->get<std::string>();
    if (auto* x = base::json::find(v, "pending_directory"); x && !x->is_null())
      m.pendingDirectory = x->get<std::string>();
    if (auto* x = base::json::find(v, "directories"); x && !x->is_null()) {
      for (auto& e : *x) {
        MergeDirectory d;
        if (auto* p = base::json::find(e, "path"); p && !p->is_null()) d.path = p->get<std::string>();
        if (auto* p = base::json::find(e, "identity"); p && !p->is_null())
          d.identity = p->get<std::string>();
        m.directories.push_back(std::move(d));
      }
    }
  } catch (const std::exception& ex) {
    return fail(Errorf("fsutil: decode restore publication journal: %s", ex.what()));
  }
  return m;
}

// Reads the whole file and retries interrupted reads; a missing file keeps ErrNotExist through
// pathError.
Result<std::string> readFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  base::Fd owned(fd);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Journal writes must not be cut short by cancellation: a directory that was created
// but never recorded would be refused on the next run.
Status writeJournal(const std::string& path, const DirectoryMerge& m) {
  return WriteAtomic(Context::background(), path, encodeJournal(m));
}

struct Merger {
  const Context& ctx;
  const DirHandle& dest;
  const DirHandle& stage;
  const std::string& journalPath;
  DirectoryMerge& journal;

  // Each staged entry is checked against the destination before anything is done with it;
  // directories are then entered in sorted name order.
  Status visit(const std::string& rel, const FileInfo& info) {
    TRY(ctx.err());
    TRY(CheckDestinationEntry(dest, rel, info.isDir(), &stage));
    if (info.isDir()) {
      auto existing = dest.lstat(rel);
      if (existing) {
        // CheckDestinationEntry accepted it, so it is a directory: leave it alone.
      } else {
        if (!isNotExist(existing.error())) return fail(existing.error());
        // The name is recorded as pending before mkdir and moved into directories, with its
        // identity, afterwards. A crash in between leaves a pending entry that the next run
        // examines.
        journal.pendingDirectory = rel;
        TRY(writeJournal(journalPath, journal));
        TRY(dest.mkdir(rel, 0700));
        auto created = TRY(dest.lstat(rel));
        journal.directories.push_back({rel, created.identity()});
        journal.pendingDirectory.clear();
        TRY(writeJournal(journalPath, journal));
      }
      auto names = TRY(stage.list(rel));
      std::sort(names.begin(), names.end());
      for (auto& n : names) {
        std::string child = rel + "/" + n;
        auto ci = TRY(stage.lstat(child));
        TRY(visit(child, ci));
      }
      return ok();
    }
    auto existing = dest.lstat(rel);
    if (!existing) {
      if (!isNotExist(existing.error())) return fail(existing.error());
      return dest.linkFrom(stage, rel, rel);
    }
    // The same file means an earlier, interrupted run already linked it.
    if (existing->sameFile(info)) return ok();
    return fail(Errorf("fsutil: restore destination changed at %q", rel));
  }
};

}  // namespace

Status CheckDestinationEntry(const DirHandle& destination, std::string_view path,
                             bool mayBeDirectory, const DirHandle* staging) {
  if (!validRestorePath(path)) return fail(Errorf("fsutil: unsafe restore path %q", path));
  // Checks each prefix in turn, so "a/b/c" is checked as "a", then "a/b", then "a/b/c". The first
  // missing prefix ends the check with success, since nothing below it can exist.
  std::size_t end = 0;
  for (;;) {
    end = path.find('/', end == 0 ? 0 : end + 1);
    bool whole = end == std::string_view::npos;
    std::string prefix(whole ? path : path.substr(0, end));
    auto fi = destination.lstat(prefix);
    if (!fi) {
      if (isNotExist(fi.error())) return ok();
      return fail(fi.error());
    }
    // A leading part that is not a directory is always refused. The whole path, when it is not a
    // directory or may not be one, passes only if it is the same file as the staging object at
    // that path.
    if (!fi->isDir() || (whole && !mayBeDirectory)) {
      if (whole && staging) {
        auto si = staging->lstat(prefix);
        if (si && si->sameFile(*fi)) return ok();
      }
      return fail(Errorf("fsutil: restore would overwrite existing path %q", prefix));
    }
    if (whole) return ok();
  }
}

Status restoreDirectoryMetadata(const DirHandle& destination, std::string_view path,
                                const std::string& identity, const FileInfo& info) {
  auto dir = TRY(destination.openDir(path));
  auto cur = TRY(dir.stat());
  if (cur.identity() != identity) return fail(Errorf("fsutil: restore directory changed at %q", path));
  // Work on the opened directory itself, so a swap of the path after the check changes nothing.
  return dir.setMetadata("", info.uid, info.gid, info.perm(), info.modTime);
}

Status MergeDir(const Context& ctx, const std::string& staging, const std::string& destination,
                const std::string& journalPath) {
  std::string cleanDest = cleanPath(destination);
  std::string cleanStage = cleanPath(staging);
  std::string child;
  // For example, destination "/srv/out" and staging "/srv/out/.stage" give child ".stage"; for
  // destination "/" only the leading slash is stripped.
  if (pathWithin(cleanStage, cleanDest) && cleanStage != cleanDest) {
    child = cleanStage.substr(cleanDest == "/" ? 1 : cleanDest.size() + 1);
  } else if (cleanDest == "." && !isAbsolute(cleanStage)) {
    child = cleanStage;
  }
  // Only a single path component is accepted, so staging is opened directly under the destination
  // handle.
  if (child.empty() || child == "." || child == ".." || child.find('/') != std::string::npos)
    return fail("fsutil: restore staging must be a child of the destination");

  auto dest = TRY(DirHandle::open(destination));
  auto stage = TRY(dest.openDir(child));

  DirectoryMerge journal;
  journal.source = staging;
  journal.destination = destination;
  auto text = readFileText(journalPath);
  if (text) {
    journal = TRY(decodeJournal(*text));
    // The stored source and destination must equal the arguments as given, not their cleaned
    // forms.
    if (journal.version != 1 || journal.source != staging || journal.destination != destination)
      return fail("fsutil: unsupported or conflicting restore publication journal");
  } else if (!isNotExist(text.error())) {
    return fail(text.error());
  }
  // Written before any change, so every later step has a journal on disk to resume from.
  TRY(writeJournal(journalPath, journal));
  if (!journal.pendingDirectory.empty()) {
    auto fi = dest.lstat(journal.pendingDirectory);
    // A pending directory that now exists may not be this merge's own, so the merge stops rather
    // than claim it. If it is absent, it was never created and is forgotten.
    if (fi || !isNotExist(fi.error()))
      return fail(Errorf("fsutil: interrupted creation of %q cannot establish ownership; inspect preserved staging",
                         journal.pendingDirectory));
    journal.pendingDirectory.clear();
    TRY(writeJournal(journalPath, journal));
  }

  Merger merger{ctx, dest, stage, journalPath, journal};
  auto names = TRY(stage.list(""));
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    auto fi = TRY(stage.lstat(n));
    TRY(merger.visit(n, fi));
  }

  // The journal lists parents before children, so going in reverse applies metadata deepest first,
  // and restrictive permissions on a parent cannot block reaching its children.
  for (auto it = journal.directories.rbegin(); it != journal.directories.rend(); ++it) {
    if (!validRestorePath(it->path)) return fail("fsutil: invalid directory in restore journal");
    TRY(CheckDestinationEntry(dest, it->path, true, &stage));
    auto info = TRY(stage.lstat(it->path));
    TRY(restoreDirectoryMetadata(dest, it->path, it->identity, info));
  }

  // The journal is removed last; a failure before this point leaves it for the next run.
  if (::unlink(journalPath.c_str()) != 0 && errno != ENOENT)
    return fail(pathError("remove", journalPath, errno));
  return ok();
}

}  // namespace kelmor::fsutil
