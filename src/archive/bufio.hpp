#pragma once
// A buffered reader that can look ahead without consuming, and a reader that stops when
// its context is cancelled.

#include <cstddef>
#include <span>
#include <vector>

#include "base/context.hpp"
#include "base/io.hpp"

namespace kelmor::archive {

inline constexpr std::size_t kPeekBufferSize = 4096;

class BufReader : public base::Reader {
 public:
  // src is borrowed and must outlive this reader.
  explicit BufReader(base::Reader& src, std::size_t size = kPeekBufferSize);
  base::Result<std::size_t> read(std::span<unsigned char> buf) override;
  // Up to n bytes (n at most the buffer size) without consuming them; fewer only at the
  // end of the stream.
  base::Result<std::span<const unsigned char>> peek(std::size_t n);
  std::size_t bufferSize() const { return buf_.size(); }

 private:
  base::Reader& src_;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Every read first fails with the context's error once it is cancelled.
class CancelReader : public base::Reader {
 public:
  CancelReader(base::Reader& src, base::Context ctx) : src_(src), ctx_(std::move(ctx)) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    TRY(ctx_.err());
    return src_.read(buf);
  }

 private:
  base::Reader& src_;
  base::Context ctx_;
};

// A reader that may hold resources worth releasing before it is destroyed.
class ReadCloser : public base::Reader {
 public:
  virtual base::Status close() { return base::ok(); }
};

}  // namespace kelmor::archive
