/*
 * BufReader puts a fixed-size buffer in front of another Reader: read serves buffered bytes first,
 * refills when they run out, and hands reads at least as large as the buffer straight to the
 * source. peek shows up to n coming bytes without consuming them, compacting and refilling the
 * buffer as needed. Once the source returns zero, eof_ stays set and both stop reading it.
 */
#include "archive/bufio.hpp"

#include <algorithm>
#include <cstring>

namespace kelmor::archive {

BufReader::BufReader(base::Reader& src, std::size_t size) : src_(src), buf_(size) {}

base::Result<std::size_t> BufReader::read(std::span<unsigned char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    if (eof_) return 0;
    // Large reads bypass the buffer.
    if (buf.size() >= buf_.size()) {
      std::size_t n = TRY(src_.read(buf));
      if (n == 0) eof_ = true;
      return n;
    }
    pos_ = end_ = 0;
    std::size_t n = TRY(src_.read(buf_));
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    end_ = n;
  }
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Result<std::span<const unsigned char>> BufReader::peek(std::size_t n) {
  // Clamped to the buffer size, so a peek may return fewer than n bytes even before end of input.
  n = std::min(n, buf_.size());
  if (end_ - pos_ < n && !eof_) {
    if (pos_ > 0) {
      // Moves unread bytes to the front so the refill below has the most room.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n) {
      std::size_t got =
          TRY(src_.read(std::span<unsigned char>(buf_.data() + end_, buf_.size() - end_)));
      if (got == 0) {
        eof_ = true;
        break;
      }
      end_ += got;
    }
  }
  return std::span<const unsigned char>(buf_.data() + pos_, std::min(n, end_ - pos_));
}

}  // namespace kelmor::archive
