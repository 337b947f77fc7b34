#pragma once
// OpenPGP packet framing: headers, body lengths (definite, partial, indeterminate) on
// read, and partial-length chunking on write.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace kelmor::crypt::internal {

// Packet tags used here.
inline constexpr std::uint8_t kTagPkesk = 1;
inline constexpr std::uint8_t kTagSignature = 2;
inline constexpr std::uint8_t kTagSkesk = 3;
inline constexpr std::uint8_t kTagOnePassSignature = 4;
inline constexpr std::uint8_t kTagCompressed = 8;
inline constexpr std::uint8_t kTagSymmetric = 9;  // encrypted without integrity protection
inline constexpr std::uint8_t kTagMarker = 10;
inline constexpr std::uint8_t kTagLiteral = 11;
inline constexpr std::uint8_t kTagSeipd = 18;
inline constexpr std::uint8_t kTagMdc = 19;
inline constexpr std::uint8_t kTagAead = 20;

base::Error truncatedError();

// A buffered reader with byte access. Every read that reaches the underlying reader
// first checks the context (when given).
class ByteSource : public base::Reader {
 public:
  ByteSource(base::Reader& in, const base::Context* ctx, std::size_t capacity = 64 * 1024);
  base::Result<std::size_t> read(std::span<unsigned char> out) override;
  // The next byte, or nothing at the end of the stream.
  base::Result<std::optional<std::uint8_t>> byte();
  // Exactly out.size() bytes, else ErrTruncated.
  base::Status full(std::span<unsigned char> out);

 private:
  base::Result<std::size_t> fill();
  base::Reader& in_;
  const base::Context* ctx_;
  std::vector<unsigned char> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

enum class BodyLength { definite, partial, indeterminate };

struct PacketHeader {
  std::uint8_t tag = 0;
  BodyLength kind = BodyLength::definite;
  std::uint64_t length = 0;  // this chunk (definite or partial)
};

// The next packet header, or nothing at a clean end of the stream.
base::Result<std::optional<PacketHeader>> readHeader(ByteSource& src);

// The body of one packet, following partial-length chunks.
class BodyReader : public base::Reader {
 public:
  BodyReader(ByteSource& src, const PacketHeader& header);
  base::Result<std::size_t> read(std::span<unsigned char> out) override;
  base::Status full(std::span<unsigned char> out);
  // Reads and discards the rest of the body.
  base::Status skip();

 private:
  ByteSource& src_;
  BodyLength kind_;
  std::uint64_t left_;
};

// Writes a packet of unknown length: chunks of 2^chunkLog bytes as partial lengths, the
// rest with a definite length on finish(). A packet that ends within its first chunk gets
// a single definite length, since a first partial chunk must hold at least 512 bytes.
class Framer {
 public:
  using Sink = std::function<base::Status(std::span<const unsigned char>)>;
  Framer(std::uint8_t tag, unsigned chunkLog, Sink sink);
  // Free room in the current chunk (never empty); commit() what was put there.
  std::span<unsigned char> space();
  base::Status commit(std::size_t n);
  base::Status write(std::span<const unsigned char> data);
  base::Status finish();

 private:
  static constexpr std::size_t kHead = 6;  // tag + the longest length encoding
  std::uint8_t tagByte_;
  unsigned chunkLog_;
  std::size_t chunk_;
  Sink sink_;
  std::vector<unsigned char> buf_;
  std::size_t fill_ = 0;
  bool started_ = false;
};

// New-format length octets for a definite length.
std::size_t encodeLength(std::uint64_t n, unsigned char out[5]);

}  // namespace kelmor::crypt::internal
