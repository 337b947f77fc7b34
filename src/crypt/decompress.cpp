/*
 * Builds readers that decompress an OpenPGP compressed-data packet body pulled from another
 * reader. newDecompressor chooses one by the algorithm byte. "None" passes reads straight through,
 * ZIP and ZLIB use zlib inflate, and BZip2 uses libbz2. StreamDecoder owns the input buffer and
 * the read loop, and each subclass supplies only step, which hands one slice of buffered input to
 * its library and reports the bytes consumed and produced. For the stream decoders, reaching the
 * end requires the library to report the end of its stream; input that runs out first is a
 * truncation error.
 */
#include "crypt/decompress.hpp"

#include <bzlib.h>
#include <zlib.h>

#include <vector>

#include "base/format.hpp"
#include "crypt/packet.hpp"

namespace kelmor::crypt::internal {

using base::Error;
using base::Errorf;
using base::fail;
using base::Result;

namespace {

Error corrupt() { return Error("crypt: invalid compressed data"); }

class Passthrough : public base::Reader {
 public:
  explicit Passthrough(base::Reader& in) : in_(in) {}
  Result<std::size_t> read(std::span<unsigned char> out) override { return in_.read(out); }

 private:
  base::Reader& in_;
};

// Shared input handling for the stream decoders.
class StreamDecoder : public base::Reader {
 public:
  explicit StreamDecoder(base::Reader& in) : in_(in), inBuf_(64 * 1024) {}

  Result<std::size_t> read(std::span<unsigned char> out) override {
    // After the end of the stream, reads return 0 without touching the input; any bytes that
    // follow the stream are left unread.
    if (done_ || out.empty()) return 0;
    for (;;) {
      // The buffer is refilled only once it is fully consumed, and an input read of 0 marks the
      // end of the input.
      if (inLeft_ == 0 && !inEof_) {
        inLeft_ = TRY(in_.read(inBuf_));
        inPos_ = 0;
        inEof_ = inLeft_ == 0;
      }
      std::size_t used = 0, produced = 0;
      const Step s = step(inBuf_.data() + inPos_, inLeft_, out, used, produced);
      inPos_ += used;
      inLeft_ -= used;
      if (s == Step::bad) return fail(corrupt());
      if (s == Step::end) {
        done_ = true;
        // The final call may still return data; the call after it returns 0.
        return produced;
      }
      // Any output returns at once; the loop repeats only while nothing was produced.
      if (produced > 0) return produced;
      if (used == 0) {
        // No progress: the compressed data ended before the stream did, or the decoder
        // refuses input it was given room to decode.
        if (inEof_) return fail(truncatedError());
        // Input was available and there was room for output, yet nothing was consumed or produced.
        if (inLeft_ > 0) return fail(corrupt());
      }
    }
  }

 protected:
  enum class Step { more, end, bad };
  virtual Step step(const unsigned char* in, std::size_t inLen, std::span<unsigned char> out,
                    std::size_t& used, std::size_t& produced) = 0;

 private:
  base::Reader& in_;
  std::vector<unsigned char> inBuf_;
  std::size_t inPos_ = 0, inLeft_ = 0;
  bool inEof_ = false, done_ = false;
};

class Inflater final : public StreamDecoder {
 public:
  Inflater(base::Reader& in, int windowBits) : StreamDecoder(in) {
    ok_ = inflateInit2(&z_, windowBits) == Z_OK;
  }
  ~Inflater() override {
    if (ok_) inflateEnd(&z_);
  }
  bool valid() const { return ok_; }

 protected:
  Step step(const unsigned char* in, std::size_t inLen, std::span<unsigned char> out,
            std::size_t& used, std::size_t& produced) override {
    // The output length is capped at 2^30 so that it fits uInt; the caller is told only the bytes
    // actually produced.
    const uInt outLen = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    z_.next_in = const_cast<Bytef*>(in);
    // inLen is at most the 64 KiB input buffer, so the narrowing cannot lose bits.
    z_.avail_in = static_cast<uInt>(inLen);
    z_.next_out = out.data();
    z_.avail_out = outLen;
    const int r = inflate(&z_, Z_NO_FLUSH);
    used = inLen - z_.avail_in;
    produced = outLen - z_.avail_out;
    if (r == Z_STREAM_END) return Step::end;
    // Z_BUF_ERROR only means no progress was possible, so read's progress check decides whether
    // that is truncation or corruption.
    if (r == Z_OK || r == Z_BUF_ERROR) return Step::more;
    return Step::bad;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

class Bunzipper final : public StreamDecoder {
 public:
  explicit Bunzipper(base::Reader& in) : StreamDecoder(in) {
    // Verbosity 0, and small 0 selects libbz2's faster, larger-memory decoding.
    ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bunzipper() override {
    if (ok_) BZ2_bzDecompressEnd(&bz_);
  }
  bool valid() const { return ok_; }

 protected:
  Step step(const unsigned char* in, std::size_t inLen, std::span<unsigned char> out,
            std::size_t& used, std::size_t& produced) override {
    const unsigned outLen = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
    bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    bz_.avail_in = static_cast<unsigned>(inLen);
    bz_.next_out = reinterpret_cast<char*>(out.data());
    bz_.avail_out = outLen;
    const int r = BZ2_bzDecompress(&bz_);
    used = inLen - bz_.avail_in;
    produced = outLen - bz_.avail_out;
    if (r == BZ_STREAM_END) return Step::end;
    if (r == BZ_OK) return Step::more;
    return Step::bad;
  }

 private:
  bz_stream bz_{};
  bool ok_ = false;
};

}  // namespace

Result<std::unique_ptr<base::Reader>> newDecompressor(std::uint8_t algo, base::Reader& in) {
  switch (algo) {
    case kCompressNone:
      return std::make_unique<Passthrough>(in);
    case kCompressZip:
    case kCompressZlib: {
      // Negative window bits make zlib read raw deflate without a header; 15 expects a zlib header
      // and its checksum.
      auto r = std::make_unique<Inflater>(in, algo == kCompressZip ? -15 : 15);
      // The constructor cannot fail, so a failed library initialisation is checked here through
      // valid().
      if (!r->valid()) return fail(Error("crypt: cannot start decompression"));
      return r;
    }
    case kCompressBzip2: {
      auto r = std::make_unique<Bunzipper>(in);
      if (!r->valid()) return fail(Error("crypt: cannot start decompression"));
      return r;
    }
    default:
      // Any other algorithm byte is rejected.
      return fail(Errorf("crypt: unsupported compression algorithm %d", algo));
  }
}

}  // namespace kelmor::crypt::internal
