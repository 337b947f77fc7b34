/*
 * XzGuard is a Reader that passes the .xz bytes on unchanged while it walks their structure, so
 * its limits hold before a decoder behind it sees a block. Each read() first drains queued_, the
 * structure bytes already read and checked. It then copies remaining_ bytes of payload, padding or
 * check field straight through, and calls parse for the next piece only when both are used up.
 * parse follows stage_ from the stream header to a block header, through the LZMA2 chunks back to
 * the next block header or the index, and after the index and footer back to the header stage for
 * a following stream or stream padding. Input that ends cleanly at a stream boundary ends the
 * guard.
 */
#include "archive/xz_guard.hpp"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "base/format.hpp"

namespace kelmor::archive {

namespace {
constexpr unsigned char kStreamMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::uint64_t kMiB = 1024 * 1024;

// The limit is shown in whole MiB by integer division, so 100 MiB plus one byte reads as 100MiB.
base::Error dictionaryError(std::uint64_t limit) {
  return base::Errorf(
      "archive: xz dictionary exceeds memory limit (%dMiB); increase --memory-max",
      limit / kMiB);
}

// Parses one variable-length integer from bytes[pos...end).
bool parseVli(const unsigned char* bytes, std::size_t end, std::size_t& pos,
              std::uint64_t& value) {
  // Seven bits per byte, least significant first, at most nine bytes; for example 0x80 0x01 gives
  // 128. A last byte of zero after the first byte adds nothing and is refused. So is running past
  // end, or a ninth byte that still has its continuation bit.
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= end) return false;
    unsigned char b = bytes[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return !(i > 0 && b == 0);
  }
  return false;
}
}  // namespace

bool lzma2DictionarySize(unsigned char props, std::uint64_t& size) {
  // Values 0 to 39 encode 2 or 3 times a power of two: props 0 gives 2 << 11 = 4096, props 1 gives
  // 3 << 11 = 6144, and props 39 gives 3 << 30; 40 stands for 4 GiB minus one.
  if (props > 40) return false;
  if (props == 40) {
    size = 0xFFFFFFFFULL;
    return true;
  }
  size = static_cast<std::uint64_t>(2 + (props & 1)) << (props / 2 + 11);
  return true;
}

base::Result<std::size_t> XzGuard::read(std::span<unsigned char> buf) {
  // An empty buffer returns 0 without touching the input or the stage.
  if (buf.empty()) return 0;
  for (;;) {
    // Queued structure bytes go out before any payload, so the caller sees the stream in its
    // original order.
    if (queuedPos_ < queued_.size()) {
      std::size_t n = std::min(buf.size(), queued_.size() - queuedPos_);
      std::memcpy(buf.data(), queued_.data() + queuedPos_, n);
      queuedPos_ += n;
      return n;
    }
    if (remaining_ > 0) {
      // Payload passes straight into the caller's buffer.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
      std::size_t n = TRY(input_.read(buf.first(want)));
      // The input ended inside a chunk, the padding or the check field.
      if (n == 0) return base::fail(base::ErrUnexpectedEOF);
      remaining_ -= n;
      return n;
    }
    if (end_) return 0;
    // Clearing here lets the parse functions find the bytes they take starting at queued_[0].
    queued_.clear();
    queuedPos_ = 0;
    bool end = false;
    TRY(parse(end));
    // Only parseHeader sets end, and only when the input ends before the first byte of a new
    // stream.
    if (end) {
      end_ = true;
      return 0;
    }
  }
}

base::Status XzGuard::take(std::size_t n, std::vector<unsigned char>& out) {
  // Grows out first and reads straight into the new tail, so the bytes stay queued for the caller.
  std::size_t at = out.size();
  out.resize(at + n);
  return base::readFull(input_, std::span<unsigned char>(out.data() + at, n));
}

base::Result<std::uint64_t> XzGuard::takeVli(std::uint64_t& counted) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    // Each byte is queued so the index reaches the caller too, and counted tracks the index length
    // for its padding.
    TRY(take(1, queued_));
    ++counted;
    unsigned char b = queued_.back();
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // Same minimal-encoding rule as parseVli; a trailing zero byte falls through to the error.
      if (i > 0 && b == 0) break;
      return value;
    }
  }
  return base::fail("archive: invalid xz index integer");
}

base::Status XzGuard::parse(bool& end) {
  switch (stage_) {
    case Stage::header:
      return parseHeader(end);
    case Stage::block:
      return parseBlock();
    case Stage::chunk:
      return parseChunk();
    case Stage::index:
      return parseIndex();
  }
  return base::ok();
}

base::Status XzGuard::parseHeader(bool& end) {
  unsigned char first[4];
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the first four are gathered in a loop.
  while (got < 4) {
    std::size_t n = TRY(input_.read(std::span<unsigned char>(first + got, 4 - got)));
    if (n == 0) {
      if (got == 0) {
        end = true;
        return base::ok();
      }
      return base::fail(base::ErrUnexpectedEOF);
    }
    got += n;
  }
  queued_.assign(first, first + 4);
  // Four zero bytes are stream padding; they are passed on and the stage stays header, so the next
  // read looks for another stream or more padding.
  if (first[0] == 0 && first[1] == 0 && first[2] == 0 && first[3] == 0) return base::ok();
  // Completes the 12-byte stream header: six magic bytes, two flag bytes, and a little-endian
  // CRC32 of the flags.
  TRY(take(8, queued_));
  const unsigned char* h = queued_.data();
  std::uint32_t crc = static_cast<std::uint32_t>(h[8]) | static_cast<std::uint32_t>(h[9]) << 8 |
                      static_cast<std::uint32_t>(h[10]) << 16 |
                      static_cast<std::uint32_t>(h[11]) << 24;
  if (std::memcmp(h, kStreamMagic, 6) != 0 || h[6] != 0 || (h[7] & 0xF0) != 0 ||
      lzma_crc32(h + 6, 2, 0) != crc)
    return base::fail("archive: invalid xz header");
  // The check type fixes the size of the check field after each block: none, CRC32, CRC64 or
  // SHA-256.
  switch (h[7]) {
    case 0x00:
      checkSize_ = 0;
      break;
    case 0x01:
      checkSize_ = 4;
      break;
    case 0x04:
      checkSize_ = 8;
      break;
    case 0x0A:
      checkSize_ = 32;
      break;
    default:
      return base::fail("archive: unsupported xz checksum");
  }
  stage_ = Stage::block;
  return base::ok();
}

base::Status XzGuard::parseBlock() {
  TRY(take(1, queued_));
  // A zero where a block header size would be is the index indicator; it stays queued and
  // parseIndex counts it.
  unsigned char sizeByte = queued_[0];
  if (sizeByte == 0) {
    stage_ = Stage::index;
    return base::ok();
  }
  // Counted before the header is read, so the block after the 65536th is refused.
  if (++blocks_ > kMaxXzBlocks) return base::fail("archive: xz block count exceeds memory limit");
  // A size byte b means (b + 1) * 4 header bytes, for example 0x02 gives 12, of which this byte is
  // already taken.
  std::size_t headerSize = (static_cast<std::size_t>(sizeByte) + 1) * 4;
  TRY(take(headerSize - 1, queued_));
  const unsigned char* h = queued_.data();
  std::size_t end = headerSize - 4;  // the CRC32 follows
  unsigned char flags = h[1];
  // The low two bits hold the filter count minus one, so anything but zero means more than one
  // filter; bits 0x3C are reserved.
  if ((flags & 0x03) != 0 || (flags & 0x3C) != 0)
    return base::fail("archive: unsupported xz filter chain");
  std::size_t pos = 2;
  std::uint64_t v = 0;
  // Bit 0x40 announces a compressed size and 0x80 an uncompressed size; their values are parsed
  // only to step past them.
  for (unsigned char bit : {0x40, 0x80}) {
    if ((flags & bit) != 0 && !parseVli(h, end, pos, v))
      return base::fail(
          base::Errorf("archive: invalid xz block size: %w", base::Error("malformed integer")));
  }
  std::uint64_t id = 0;
  if (!parseVli(h, end, pos, id) || id != LZMA_FILTER_LZMA2)
    return base::fail("archive: unsupported xz filter");
  std::uint64_t propsSize = 0;
  // pos < end keeps the properties byte inside the header, before its CRC32.
  if (!parseVli(h, end, pos, propsSize) || propsSize != 1 || pos >= end)
    return base::fail("archive: invalid xz filter properties");
  std::uint64_t dict = 0;
  if (!lzma2DictionarySize(h[pos], dict) || dict > limit_)
    return base::fail(dictionaryError(limit_));
  // blockSize_ counts only the compressed data. The header length is a multiple of four, so the
  // block padding comes out the same as when counting from the header.
  blockSize_ = 0;
  stage_ = Stage::chunk;
  return base::ok();
}

base::Status XzGuard::parseChunk() {
  TRY(take(1, queued_));
  unsigned char c = queued_[0];
  // Control byte 0 ends the block's data. The padding to a multiple of four and the check field
  // pass through as payload; for example, 1001 bytes with a CRC64 check give 3 + 8 = 11 bytes.
  if (c == 0x00) {
    blockSize_ += 1;
    remaining_ = (4 - blockSize_ % 4) % 4 + checkSize_;
    stage_ = Stage::block;
    return base::ok();
  }
  // Uncompressed chunk: a big-endian size minus one follows the control byte, so 0x00 0xFF means
  // 256 bytes of data.
  if (c == 0x01 || c == 0x02) {
    TRY(take(2, queued_));
    std::uint64_t size = ((static_cast<std::uint64_t>(queued_[1]) << 8) | queued_[2]) + 1;
    remaining_ = size;
    blockSize_ += 3 + size;
    return base::ok();
  }
  if (c >= 0x80) {
    // LZMA chunk: two bytes of uncompressed size follow, then two of compressed size minus one,
    // and from 0xC0 upward one properties byte; queued_[3] and queued_[4] hold the compressed
    // size.
    TRY(take(c >= 0xC0 ? 5 : 4, queued_));
    std::uint64_t compressed = ((static_cast<std::uint64_t>(queued_[3]) << 8) | queued_[4]) + 1;
    remaining_ = compressed;
    blockSize_ += queued_.size() + compressed;
    return base::ok();
  }
  // Control bytes 0x03 to 0x7F are not valid LZMA2 chunks.
  return base::fail("archive: invalid xz chunk");
}

base::Status XzGuard::parseIndex() {
  std::uint64_t counted = 1;  // the indicator byte, handed on already
  // The index holds the record count, two integers per record, padding to a multiple of four, a
  // CRC32 and then the 12-byte stream footer. For example, an index of six bytes so far takes 2 +
  // 4 + 12 = 18 more.
  std::uint64_t records = TRY(takeVli(counted));
  // Checked before the loop, which also keeps records * 2 small.
  if (records > kMaxXzBlocks) return base::fail("archive: xz index exceeds memory limit");
  for (std::uint64_t i = 0; i < records * 2; ++i) TRY(takeVli(counted));
  TRY(take((4 - counted % 4) % 4 + 4 + 12, queued_));
  stage_ = Stage::header;
  return base::ok();
}

}  // namespace kelmor::archive
