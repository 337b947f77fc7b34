/*
 * Owns file descriptors and adapts them to the Reader and Writer interfaces; copy and readFull
 * work on any Reader or Writer. Failed system calls become errors of the form "op path: reason".
 */
#include "base/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.hpp"

namespace kelmor::base {

const Error ErrUnexpectedEOF = Error::sentinel("unexpected EOF");

Fd& Fd::operator=(Fd&& o) noexcept {
  // Self-move is skipped. Otherwise the current descriptor is closed, with its close result
  // unchecked, before taking the other one's.
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close() {
  if (fd_ < 0) return ok();
  // The descriptor is released before closing, so it is never closed twice; EINTR counts as
  // success.
  int f = release();
  if (::close(f) != 0 && errno != EINTR) return fail(sysError("close", "", errno));
  return ok();
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Error(std::string(op) + ": " + errnoText(err));
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

Result<std::size_t> FdReader::read(std::span<unsigned char> buf) {
  // The context is checked only before each read and after EINTR; a read that is already blocking
  // is not woken by cancellation here.
  TRY(ctx_.err());
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) {
      TRY(ctx_.err());
      continue;
    }
    return fail(sysError("read", "", errno));
  }
}

Status FdWriter::write(std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", "", errno));
    }
    // A short write continues from where the kernel stopped.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<std::uint64_t> copy(Writer& dst, Reader& src, const Context& ctx) {
  std::vector<unsigned char> buf(kCopyBufferSize);
  std::uint64_t total = 0;
  for (;;) {
    TRY(ctx.err());
    std::size_t n = TRY(src.read(buf));
    // A zero-length read ends the copy. On an error, bytes already written stay written and the
    // running count is not returned.
    if (n == 0) return total;
    TRY(dst.write(std::span<const unsigned char>(buf.data(), n)));
    total += n;
  }
}

Status readFull(Reader& src, std::span<unsigned char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = TRY(src.read(buf.subspan(got)));
    // Returns the sentinel even after a partial read, so callers can test for it with is().
    if (n == 0) return fail(ErrUnexpectedEOF);
    got += n;
  }
  return ok();
}

}  // namespace kelmor::base
