/*
 * Reads and writes OpenPGP packet framing. ByteSource buffers an underlying Reader and checks the
 * context before each read that reaches it. readHeader parses headers from it, and a BodyReader
 * then reads one packet's body, taking the next partial-length octets from the same ByteSource
 * when a chunk runs out. Framer fills one chunk buffer that has room reserved in front, writes
 * each header in place there and hands header and data to the sink as one span.
 */
#include "crypt/packet.hpp"

#include <algorithm>
#include <cstring>

#include "base/format.hpp"
#include "crypt/cipher.hpp"

namespace kelmor::crypt::internal {

using base::Error;
using base::Errorf;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

// Wraps both ErrTruncated and base::ErrUnexpectedEOF, so a caller testing for either one with is()
// matches it.
Error truncatedError() { return Errorf("%w: %w", ErrTruncated, base::ErrUnexpectedEOF); }

ByteSource::ByteSource(base::Reader& in, const base::Context* ctx, std::size_t capacity)
    : in_(in), ctx_(ctx), buf_(capacity) {}

// Called only once the buffer is used up. pos_ and end_ are zeroed before the read, so a failed
// read leaves an empty buffer rather than stale bytes.
Result<std::size_t> ByteSource::fill() {
  if (ctx_) TRY(ctx_->err());
  pos_ = end_ = 0;
  end_ = TRY(in_.read(buf_));
  return end_;
}

Result<std::size_t> ByteSource::read(std::span<unsigned char> out) {
  if (out.empty()) return 0;
  if (pos_ == end_) {
    // Large reads bypass the buffer.
    if (out.size() >= buf_.size()) {
      if (ctx_) TRY(ctx_->err());
      return in_.read(out);
    }
    if (TRY(fill()) == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::optional<std::uint8_t>> ByteSource::byte() {
  if (pos_ == end_ && TRY(fill()) == 0) return std::optional<std::uint8_t>();
  return std::optional<std::uint8_t>(buf_[pos_++]);
}

// read() may return fewer bytes than asked, so this loops; running out before out is full counts
// as a truncation.
Status ByteSource::full(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t n = TRY(read(out));
    if (n == 0) return fail(truncatedError());
    out = out.subspan(n);
  }
  return ok();
}

namespace {

Result<std::uint8_t> needByte(ByteSource& src) {
  auto b = TRY(src.byte());
  if (!b) return fail(truncatedError());
  return *b;
}

// New-format length octets after the first one.
Status readNewLength(ByteSource& src, std::uint8_t first, PacketHeader& h) {
  if (first < 192) {
    h.kind = BodyLength::definite;
    h.length = first;
  } else if (first < 224) {
    const std::uint8_t second = TRY(needByte(src));
    h.kind = BodyLength::definite;
    // Two octets cover 192 to 8383; e.g. first 200 and second 10 give ((200 - 192) << 8) + 10 +
    // 192 = 2250.
    h.length = ((static_cast<std::uint64_t>(first) - 192) << 8) + second + 192;
  } else if (first == 255) {
    unsigned char b[4];
    TRY(src.full(b));
    h.kind = BodyLength::definite;
    h.length = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) |
               (std::uint64_t{b[2]} << 8) | b[3];
  } else {
    // Octets 224 to 254 give a partial chunk of 2^(first & 31) bytes, e.g. 233 (0xE9) gives 512,
    // and another length follows it.
    h.kind = BodyLength::partial;
    h.length = std::uint64_t{1} << (first & 0x1F);
  }
  return ok();
}

}  // namespace

Result<std::optional<PacketHeader>> readHeader(ByteSource& src) {
  auto first = TRY(src.byte());
  if (!first) return std::optional<PacketHeader>();
  const std::uint8_t b = *first;
  if (!(b & 0x80)) return fail(Error("crypt: invalid packet header"));
  PacketHeader h;
  if (b & 0x40) {
    h.tag = b & 0x3F;
    TRY(readNewLength(src, TRY(needByte(src)), h));
  } else {
    // Old format: tag in bits 5 to 2, length type in bits 1 to 0. Types 0, 1 and 2 give 1, 2 or 4
    // big-endian length octets; type 3 means a body running to the end of the source.
    h.tag = (b >> 2) & 0x0F;
    const int lengthType = b & 3;
    if (lengthType == 3) {
      h.kind = BodyLength::indeterminate;
    } else {
      unsigned char len[4];
      const std::size_t n = std::size_t{1} << lengthType;
      TRY(src.full(std::span<unsigned char>(len, n)));
      for (std::size_t i = 0; i < n; ++i) h.length = (h.length << 8) | len[i];
    }
  }
  return std::optional<PacketHeader>(h);
}

BodyReader::BodyReader(ByteSource& src, const PacketHeader& header)
    : src_(src), kind_(header.kind), left_(header.length) {}

Result<std::size_t> BodyReader::read(std::span<unsigned char> out) {
  if (out.empty()) return 0;
  if (kind_ == BodyLength::indeterminate) return src_.read(out);
  // When a chunk is used up, a partial body reads the next length octets. A definite length,
  // including zero, then ends the body once it is consumed.
  while (left_ == 0) {
    if (kind_ != BodyLength::partial) return 0;
    PacketHeader next;
    TRY(readNewLength(src_, TRY(needByte(src_)), next));
    kind_ = next.kind;
    left_ = next.length;
  }
  // Never asks for more than the chunk has left, so the next length octets stay unread in the
  // source.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
  const std::size_t n = TRY(src_.read(out.first(want)));
  if (n == 0) return fail(truncatedError());
  left_ -= n;
  return n;
}

Status BodyReader::full(std::span<unsigned char> out) {
  while (!out.empty()) {
    const std::size_t n = TRY(read(out));
    if (n == 0) return fail(truncatedError());
    out = out.subspan(n);
  }
  return ok();
}

Status BodyReader::skip() {
  unsigned char scratch[4096];
  while (TRY(read(scratch)) > 0) {
  }
  return ok();
}

// The inverse of readNewLength's definite forms: e.g. 2250 gives (2058 >> 8) + 192 = 200, then
// 2058 & 0xFF = 10.
std::size_t encodeLength(std::uint64_t n, unsigned char out[5]) {
  if (n < 192) {
    out[0] = static_cast<unsigned char>(n);
    return 1;
  }
  if (n < 8384) {
    out[0] = static_cast<unsigned char>(((n - 192) >> 8) + 192);
    out[1] = static_cast<unsigned char>((n - 192) & 0xFF);
    return 2;
  }
  out[0] = 0xFF;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
  return 5;
}

// buf_ keeps kHead bytes before the chunk data, so a header can be written directly in front of it
// without copying the data.
Framer::Framer(std::uint8_t tag, unsigned chunkLog, Sink sink)
    : tagByte_(static_cast<std::uint8_t>(0xC0 | tag)),
      chunkLog_(chunkLog),
      chunk_(std::size_t{1} << chunkLog),
      sink_(std::move(sink)),
      buf_(kHead + chunk_) {}

std::span<unsigned char> Framer::space() {
  return std::span<unsigned char>(buf_.data() + kHead + fill_, chunk_ - fill_);
}

// n must not exceed space().size(). A full chunk goes out behind the partial length octet 0xE0 |
// chunkLog (chunkLog 9 gives 0xE9, 512 bytes), with the tag byte in front only on the first chunk.
Status Framer::commit(std::size_t n) {
  fill_ += n;
  if (fill_ < chunk_) return ok();
  std::size_t at = kHead;
  buf_[--at] = static_cast<unsigned char>(0xE0 | chunkLog_);
  if (!started_) buf_[--at] = tagByte_;
  started_ = true;
  fill_ = 0;
  return sink_(std::span<const unsigned char>(buf_.data() + at, kHead - at + chunk_));
}

Status Framer::write(std::span<const unsigned char> data) {
  while (!data.empty()) {
    auto room = space();
    const std::size_t n = std::min(room.size(), data.size());
    std::memcpy(room.data(), data.data(), n);
    TRY(commit(n));
    data = data.subspan(n);
  }
  return ok();
}

// Always sends a last chunk with a definite length, possibly zero. The length sits right against
// the data; e.g. 300 remaining bytes get 0xC0 0x6C at offsets 4 and 5, and the tag at 3 if nothing
// was sent yet.
Status Framer::finish() {
  unsigned char len[5];
  const std::size_t lenSize = encodeLength(fill_, len);
  std::size_t at = kHead - lenSize;
  std::memcpy(buf_.data() + at, len, lenSize);
  if (!started_) buf_[--at] = tagByte_;
  started_ = true;
  const std::size_t n = fill_;
  fill_ = 0;
  return sink_(std::span<const unsigned char>(buf_.data() + at, kHead - at + n));
}

}  // namespace kelmor::crypt::internal
