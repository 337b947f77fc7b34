/*
 * Helpers for the file-utility tests: a temporary directory that is removed along with its
 * contents on destruction, whole-file write and read, an lstat-based existence check, and a tree
 * snapshot. snapshotTree walks a root recursively and maps each relative path to a string of its
 * metadata, plus a content hash or a link target. Tests compare two such maps to show that an
 * operation changed nothing.
 */
#pragma once
// Temporary directories and small file helpers for the file-utility tests.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/encoding.hpp"
#include "fsutil/files.hpp"

namespace kelmor::fsutil::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/kelmor-fsutil-XXXXXX";
    // mkdtemp fills in the XXXXXX in place in the string's buffer, so the real name is read back
    // from tmpl. A failure aborts, because no test can run without the directory.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  // The status from RemoveAll is discarded, because a destructor has no way to report it.
  ~TempDir() { (void)RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The check uses lstat, so a dangling symlink still counts as existing.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every object below root with its type, mode, size, mtime and content (files) or
// target (symlinks): two equal snapshots mean nothing changed.
inline void snapshotTree(const std::string& root, const std::string& rel,
                         std::map<std::string, std::string>& out) {
  // An empty rel stands for the root, which is stored under the key ".".
  std::string p = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return;
  std::ostringstream d;
  // The description holds the octal mode, the size, the mtime down to nanoseconds and the owner. A
  // rewrite within the same second still changes the mtime part.
  d << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
    << st.st_mtim.tv_nsec << " " << st.st_uid << ":" << st.st_gid;
  // Regular files add a SHA-256 of their content, so a change that keeps the size and mtime is
  // still caught.
  if (S_ISREG(st.st_mode)) d << " " << base::sha256Hex(readFile(p));
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    // If readlink fails it returns a negative value, which becomes an empty target rather than a
    // bad length.
    d << " -> " << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  out[rel.empty() ? "." : rel] = d.str();
  if (S_ISDIR(st.st_mode)) {
    auto entries = ReadDir(base::Context::background(), p);
    // An unreadable directory keeps its own entry, but its children are left out of the snapshot.
    if (!entries) return;
    for (auto& e : *entries) snapshotTree(root, rel.empty() ? e.name : rel + "/" + e.name, out);
  }
}

inline std::map<std::string, std::string> snapshotTree(const std::string& root) {
  std::map<std::string, std::string> out;
  snapshotTree(root, "", out);
  return out;
}

}  // namespace kelmor::fsutil::test
