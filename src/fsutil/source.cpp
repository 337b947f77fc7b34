/*
 * Implements the file-system SourceReader. lstat, open, readlink and walk each check the context
 * before touching the disk. open returns a FileSource that owns the descriptor and checks the
 * context again on every read. walk recurses depth first through walkOne, reads each directory in
 * batches of kWalkBatch names and lstats every child, so symlinks are reported, not followed.
 */
#include "fsutil/source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.hpp"

namespace kelmor::fsutil {

using base::Context;
using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

const Error ErrSkipDir = Error::sentinel("skip this directory");

namespace {

class FileSource final : public ReadableFile {
 public:
  FileSource(base::Fd fd, std::string path, Context ctx)
      : fd_(std::move(fd)), path_(std::move(path)), ctx_(std::move(ctx)) {}
  // Returns 0 at end of file. A read interrupted by a signal is retried only after the context is
  // checked again, so cancellation can end a retried read. Other errors carry the path.
  Result<std::size_t> read(std::span<unsigned char> buf) override {
    TRY(ctx_.err());
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) {
        TRY(ctx_.err());
        continue;
      }
      return fail(pathError("read", path_, errno));
    }
  }
  // The information is reported under the last path component only, not the full path.
  Result<FileInfo> stat() override { return Fstat(fd_.get(), baseName(path_)); }
  Status close() override { return fd_.close(); }

 private:
  base::Fd fd_;
  std::string path_;
  Context ctx_;
};

class FsSourceReader final : public SourceReader {
 public:
  Result<FileInfo> lstat(const Context& ctx, const std::string& path) override {
    TRY(ctx.err());
    return Lstat(path);
  }
  Result<std::unique_ptr<ReadableFile>> open(const Context& ctx, const std::string& path) override {
    TRY(ctx.err());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    return std::unique_ptr<ReadableFile>(new FileSource(base::Fd(fd), path, ctx));
  }
  Result<std::string> readlink(const Context& ctx, const std::string& path) override {
    TRY(ctx.err());
    // A result that fills the whole buffer may be truncated, so the buffer doubles and the call
    // repeats. A 5000-byte target does not fit in 4096 bytes, then fits in 8192.
    std::vector<char> buf(4096);
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(pathError("readlink", path, errno));
      if (static_cast<std::size_t>(n) < buf.size())
        return std::string(buf.data(), static_cast<std::size_t>(n));
      buf.resize(buf.size() * 2);
    }
  }
  Status walk(const Context& ctx, const std::string& root, const WalkFunc& fn) override {
    TRY(ctx.err());
    auto info = TRY(Lstat(root));
    return walkOne(ctx, root, info, fn);
  }

 private:
  Status walkOne(const Context& ctx, const std::string& path, const FileInfo& info, const WalkFunc& fn) {
    // The callback sees an entry before its contents. ErrSkipDir becomes success, so neither the
    // contents nor an error reach the caller. Any other failure ends the whole walk.
    if (auto st = fn(path, info); !st) {
      if (st.error().is(ErrSkipDir)) return ok();
      return st;
    }
    if (!info.isDir()) return ok();
    // O_NOFOLLOW refuses to enter a path that has become a symlink since its lstat.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      return fail(pathError("opendir", path, e));
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    std::vector<std::string> batch;
    batch.reserve(kWalkBatch);
    for (;;) {
      batch.clear();
      // readdir returns null both at the end and on failure, so errno is cleared before each batch
      // and tested after it.
      errno = 0;
      while (batch.size() < kWalkBatch) {
        struct dirent* de = ::readdir(d);
        if (!de) break;
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        batch.emplace_back(de->d_name);
      }
      if (errno != 0) return fail(pathError("readdir", path, errno));
      if (batch.empty()) return ok();
      // Each batch is walked fully, recursively, before more names are read, so at most kWalkBatch
      // names are held per directory level.
      for (auto& name : batch) {
        TRY(ctx.err());
        std::string child = joinPath(path, name);
        auto ci = TRY(Lstat(child));
        TRY(walkOne(ctx, child, ci, fn));
      }
    }
  }
};

}  // namespace

std::unique_ptr<SourceReader> NewSourceReader() { return std::make_unique<FsSourceReader>(); }

}  // namespace kelmor::fsutil
