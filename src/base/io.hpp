#pragma once
// Small stream interfaces; pipelines are stacked writers with an explicit close().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelmor::base {

inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means end of stream.
  virtual Result<std::size_t> read(std::span<unsigned char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::span<const unsigned char> data) = 0;
  // Flushes and finishes the stream; a writer is not used after close().
  virtual Status close() { return ok(); }
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // Closes and reports the close error.
  Status close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The message of errno in the system's form ("no such file or directory").
std::string errnoText(int err);
// "op path: reason" for a failed system call.
Error sysError(std::string_view op, std::string_view path, int err);

// Reads a whole descriptor, stopping when the context is cancelled.
class FdReader : public Reader {
 public:
  FdReader(int fd, Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  Result<std::size_t> read(std::span<unsigned char> buf) override;

 private:
  int fd_;
  Context ctx_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::span<const unsigned char> data) override;

 private:
  int fd_;
};

// Copies until end of stream; returns the bytes copied.
Result<std::uint64_t> copy(Writer& dst, Reader& src, const Context& ctx);
// Reads exactly buf.size() bytes or fails with "unexpected EOF".
Status readFull(Reader& src, std::span<unsigned char> buf);

extern const Error ErrUnexpectedEOF;  // "unexpected EOF"

}  // namespace kelmor::base
