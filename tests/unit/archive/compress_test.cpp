// Compression round trips, interop with the xz/gzip/bzip2 tools, and the xz guard.

#include <gtest/gtest.h>

#include "archive/compress.hpp"
#include "archive/xz_guard.hpp"
#include "archive_test_util.hpp"
#include "base/format.hpp"
#include "memory/budget.hpp"

namespace kelmor::archive {
namespace {

using namespace testutil;

// Encodes data with the given format and level through DefaultEncoder, optionally under an
// explicit XzPlan, and returns everything the encoder wrote; failures are recorded as test
// expectations rather than returned.
std::string compress(std::string_view kind, int level, const std::string& data,
                     std::optional<XzPlan> plan = std::nullopt) {
  StringWriter out;
  DefaultEncoder enc = plan ? DefaultEncoder(*plan) : DefaultEncoder();
  auto w = enc.Compress(base::Context::background(), out, kind, level);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  // Uneven writes exercise the encoders' input handling.
  for (std::size_t i = 0; i < data.size(); i += 70001) {
    // Slices are 70001 bytes, so the 1 MiB + 17 input arrives as fifteen pieces, the last one
    // 68579 bytes.
    auto part = std::string_view(data).substr(i, 70001);
    EXPECT_TRUE((*w)->write(base::asBytes(part)).has_value());
  }
  EXPECT_TRUE((*w)->close().has_value());
  return out.data;
}

base::Result<std::pair<std::string, std::string>> decompress(const std::string& packed,
                                                             DecoderSettings s = {}) {
  // Reads of at most 1000 bytes make the decoder assemble headers and data from many small pieces.
  StringReader in(packed, 1000);
  DefaultDecoder dec(s);
  auto d = TRY(dec.Decompress(base::Context::background(), in));
  std::string plain = TRY(readAll(*d.reader));
  // Closing goes through TRY, so an error reported only at close also fails the round trip.
  TRY(d.reader->close());
  return std::pair{d.kind, plain};
}

TEST(Compress, RoundTripsAndToolsReadOurOutput) {
  TempDir dir;
  std::string data = sampleData(1024 * 1024 + 17);
  writeFile(dir / "plain", data);
  struct Case {
    std::string_view kind;
    int level;
    std::optional<XzPlan> plan;
    const char* tool;
  };
  // Drives the xz encoder through an explicit plan instead of the default one.
  XzPlan two{2, 1024 * 1024, 0};
  for (const Case& c : {Case{kXz, 6, std::nullopt, "xz -dc"}, Case{kXz, 1, two, "xz -dc"},
                        Case{kGzip, 6, std::nullopt, "gzip -dc"},
                        Case{kBzip2, 6, std::nullopt, "bzip2 -dc"}}) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.level));
    std::string packed = compress(c.kind, c.level, data, c.plan);
    // sampleData is compressible, so every format must actually shrink it.
    ASSERT_LT(packed.size(), data.size());
    auto back = decompress(packed);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->first, c.kind);
    EXPECT_TRUE(back->second == data);
    writeFile(dir / "packed", packed);
    // The pipeline's status is cmp's, so a failing tool shows up as output that differs from the
    // plain file.
    EXPECT_EQ(run(std::string(c.tool) + " " + dir / "packed" + " | cmp -s - " + dir / "plain"), 0);
  }
}

// bzip2 input is cut into one stream per block's worth, compressed on several threads: the
// bytes must not depend on the thread count, and bzip2 itself must read the streams as one
// file, whatever the input's length around the piece size (empty input included).
TEST(Compress, Bzip2PiecesAreTheSameOnAnyNumberOfThreads) {
  TempDir dir;
  const std::size_t piece = Bzip2Piece(1);
  // The sizes cover empty input, one byte short of a piece, exactly one piece, and three pieces
  // plus a five-byte remainder.
  for (std::size_t size : {std::size_t{0}, piece - 1, piece, 3 * piece + 5}) {
    SCOPED_TRACE(size);
    std::string data = sampleData(size);
    std::string packed[3];
    for (std::uint32_t threads : {1u, 2u, 4u}) {
      StringWriter out;
      DefaultEncoder enc(XzPlan{}, threads);
      auto w = enc.Compress(base::Context::background(), out, kBzip2, 1);
      ASSERT_TRUE(w.has_value());
      for (std::size_t i = 0; i < data.size(); i += 70001)
        ASSERT_TRUE((*w)->write(base::asBytes(std::string_view(data).substr(i, 70001))).has_value());
      ASSERT_TRUE((*w)->close().has_value());
      // Thread counts 1, 2 and 4 land at indexes 0, 1 and 2.
      packed[threads / 2] = out.data;
    }
    EXPECT_EQ(packed[0], packed[1]);
    EXPECT_EQ(packed[0], packed[2]);
    writeFile(dir / "plain", data);
    writeFile(dir / "packed", packed[0]);
    EXPECT_EQ(run("bzip2 -dc " + dir / "packed" + " | cmp -s - " + dir / "plain"), 0);
    auto back = decompress(packed[0]);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(back->second == data);
  }
}

// An output that fails once leaves a hole in the streams: every later write and close must
// fail too, so that no later piece is written after the hole.
TEST(Compress, Bzip2OutputFailureStaysFailed) {
  // Lets the first write through, fails the second, and counts every call.
  struct FailingOnce : StringWriter {
    int calls = 0;
    base::Status write(std::span<const unsigned char> d) override {
      if (++calls == 2) return base::fail("disk full");
      return StringWriter::write(d);
    }
  } out;
  DefaultEncoder enc(XzPlan{}, 2);
  auto w = enc.Compress(base::Context::background(), out, kBzip2, 1);
  ASSERT_TRUE(w.has_value());
  std::string data = sampleData(8 * Bzip2Piece(1));
  bool failed = false;
  // Stops at the first write that reports failure; if the encoder buffers so that no write fails,
  // the failure shows at close instead.
  for (std::size_t i = 0; i < data.size() && !failed; i += 70001)
    failed = !(*w)->write(base::asBytes(std::string_view(data).substr(i, 70001))).has_value();
  if (failed) {
    EXPECT_FALSE((*w)->write(base::asBytes(std::string_view("more"))).has_value());
  }
  EXPECT_FALSE((*w)->close().has_value());
  EXPECT_FALSE((*w)->close().has_value());
  // Exactly two calls reached the output, so nothing was written after the failed one.
  EXPECT_EQ(out.calls, 2);
}

// The stream's single LZMA2 filter carries the format's dictionary and lc/lp/pb.
TEST(Compress, XzWritesTheFormatSettings) {
  std::string packed = compress(kXz, 6, sampleData(100000));
  // 32 bytes covers the 12-byte stream header plus the block and chunk headers read below.
  ASSERT_GT(packed.size(), 32u);
  EXPECT_EQ(packed[7], 0x04);  // CRC64
  // The block header follows the 12-byte xz stream header, which is six magic bytes, two flag
  // bytes and a CRC32.
  const unsigned char* blk = reinterpret_cast<const unsigned char*>(packed.data()) + 12;
  // The first byte stores the header size in 4-byte units less one; for example, 2 means 12 bytes.
  std::size_t headerSize = (blk[0] + 1) * 4;
  EXPECT_EQ(blk[1] & 0x03, 0);  // one filter
  std::size_t pos = 2;
  // The optional compressed and uncompressed sizes are variable-length integers whose bytes carry
  // 0x80 while more follow; skipping them reaches the filter flags.
  if (blk[1] & 0x40) while (blk[pos++] & 0x80) {}
  if (blk[1] & 0x80) while (blk[pos++] & 0x80) {}
  EXPECT_EQ(blk[pos], 0x21);  // LZMA2
  // The LZMA2 filter has a single property byte, the dictionary size code.
  EXPECT_EQ(blk[pos + 1], 1);
  std::uint64_t dict = 0;
  ASSERT_TRUE(lzma2DictionarySize(blk[pos + 2], dict));
  // The code must name 2 MiB even though level 6 was requested.
  EXPECT_EQ(dict, 2u * 1024 * 1024);
  // The first chunk resets the dictionary and states lc/lp/pb: (pb*5+lp)*9+lc = 93.
  const unsigned char* chunk = blk + headerSize;
  // Control bytes from 0xE0 up mark an LZMA chunk with a dictionary reset and new properties;
  // bytes 1 to 4 hold its sizes, so byte 5 is the properties byte.
  EXPECT_GE(chunk[0], 0xE0);
  // lc = 3, lp = 0, pb = 2 give (2*5+0)*9+3 = 93.
  EXPECT_EQ(chunk[5], 93);
}

TEST(Compress, Errors) {
  StringWriter out;
  DefaultEncoder enc;
  auto ctx = base::Context::background();
  EXPECT_EQ(enc.Compress(ctx, out, "zstd", 3).error().message(),
            "archive: unknown compression \"zstd\"");
  EXPECT_EQ(enc.Compress(ctx, out, kXz, 0).error().message(),
            "archive: xz compression level must be 1..9");
  EXPECT_EQ(enc.Compress(ctx, out, kXz, 10).error().message(),
            "archive: xz compression level must be 1..9");
  // Out-of-range gzip and bzip2 levels are refused too, though their messages are not pinned here.
  EXPECT_FALSE(enc.Compress(ctx, out, kGzip, 12).has_value());
  EXPECT_FALSE(enc.Compress(ctx, out, kBzip2, 0).has_value());
  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  EXPECT_TRUE(enc.Compress(cancelled, out, kGzip, 6).error().is(base::ErrCanceled));

  EXPECT_EQ(decompress("PK\x03\x04 not compressed").error().message(),
            "archive: unsupported compression signature");
  // A single byte is too short to decode and must fail.
  EXPECT_FALSE(decompress("\x1f").has_value());
}

TEST(Compress, PlanComesFromLiblzma) {
  // BT4 at level 9 needs far more than "5 x dictionary + 12 MiB" suggests.
  auto nine = PlanXz(9, 0, 1);
  ASSERT_TRUE(nine.has_value());
  EXPECT_GT(nine->memory, 182u * 1024 * 1024);
  auto one = PlanXz(6, 0, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->threads, 1u);
  EXPECT_GT(one->memory, 12u * 1024 * 1024);
  auto two = PlanXz(6, 1024ull * 1024 * 1024, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->threads, 2u);
  EXPECT_GT(two->memory, 2 * one->memory);
  // Blocks stay few enough for the guard even for a 4 TiB input.
  auto big = PlanXz(1, 1ull << 40, 2, 4ull << 40);
  ASSERT_TRUE(big.has_value());
  // Keeping the count within half of kMaxXzBlocks leaves room to spare, so the block size must be
  // at least 4 TiB divided by that half.
  EXPECT_LE((4ull << 40) / big->blockSize, kMaxXzBlocks / 2);
  // Too small an allowance falls back to one thread; reserving it reports the shortage.
  auto tight = PlanXz(9, 64 * 1024 * 1024, 2);
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(tight->threads, 1u);
  auto budget = memory::Resolve("128MiB", 2, 2, nullptr);
  ASSERT_TRUE(budget.has_value());
  // tight keeps level 9, so its memory still exceeds what a 128 MiB budget can grant.
  auto reserved = memory::Reserve(*budget, static_cast<std::int64_t>(tight->memory));
  EXPECT_FALSE(reserved.has_value());
  EXPECT_EQ(PlanXz(0, 1, 1).error().message(), "archive: xz compression level must be 1..9");
}

// xz input made by the real tool, for the guard's cases.
std::string xzTool(TempDir& dir, const std::string& data, const std::string& args) {
  // Writes data to in and returns what xz -zc with the given arguments produced; each call
  // overwrites the previous files in dir.
  writeFile(dir / "in", data);
  EXPECT_EQ(run("xz -zc " + args + " < " + dir / "in" + " > " + dir / "out"), 0);
  return readFile(dir / "out");
}

TEST(XzGuard, DictionaryLimitFollowsTheBudget) {
  TempDir dir;
  std::string data = sampleData(200000);
  // Encoded by our own encoder at level 9, so its dictionary is the one the guard weighs against
  // each budget.
  std::string level9 = compress(kXz, 9, data);
  for (auto [maximum, accepted] : {std::pair{"48MiB", false}, std::pair{"64MiB", true}}) {
    SCOPED_TRACE(maximum);
    auto budget = memory::Resolve(maximum, 1, 1, nullptr);
    ASSERT_TRUE(budget.has_value());
    auto ctx = memory::WithBudget(base::Context::background(), *budget);
    StringReader in(level9);
    DefaultDecoder dec;
    std::uint64_t before = xzDecoderAllocatedBytes();
    // Opening succeeds under both budgets; the dictionary check happens once data is read.
    auto d = dec.Decompress(ctx, in);
    ASSERT_TRUE(d.has_value());
    auto plain = readAll(*d->reader);
    if (accepted) {
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      EXPECT_TRUE(*plain == data);
    } else {
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().message(),
                "archive: xz dictionary exceeds memory limit (12MiB); increase --memory-max");
      // Refused before liblzma allocated a dictionary.
      EXPECT_LT(xzDecoderAllocatedBytes() - before, 1024u * 1024);
    }
  }
}

TEST(XzGuard, ContainerCases) {
  TempDir dir;
  std::string data = sampleData(300000, 7);
  DecoderSettings s;
  // An explicit dictionary limit lets these cases run without a memory budget on the context.
  s.dictionaryLimit = 64 * 1024 * 1024;

  // A branch-converter filter before LZMA2: refused before decompression.
  auto two = decompress(xzTool(dir, data, "--x86 --lzma2=preset=1"), s);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "archive: unsupported xz filter chain");

  // SHA-256 checks and several blocks are accepted.
  auto sha = decompress(xzTool(dir, data, "--check=sha256 --block-size=65536 -3"), s);
  ASSERT_TRUE(sha.has_value()) << sha.error().message();
  EXPECT_TRUE(sha->second == data);

  // Two streams with stream padding between them.
  std::string first = xzTool(dir, data, "-1");
  std::string second = xzTool(dir, "tail", "--check=crc32 -1");
  // The eight zero bytes are stream padding, which xz requires to be a multiple of four bytes.
  auto cat = decompress(first + std::string(8, '\0') + second, s);
  ASSERT_TRUE(cat.has_value()) << cat.error().message();
  EXPECT_TRUE(cat->second == data + "tail");

  // A truncated stream and a flipped byte fail cleanly, wherever they happen.
  std::string good = compress(kXz, 6, data);
  // The cuts drop the last byte, the last 20 bytes, half the stream, or everything after the first
  // byte of the block header.
  for (std::size_t cut : {good.size() - 1, good.size() - 20, good.size() / 2, std::size_t{13}}) {
    EXPECT_FALSE(decompress(good.substr(0, cut), s).has_value()) << cut;
  }
  // Flipping 0x40 hits the stream flags, the block header, the compressed data, and two spots near
  // the end of the stream.
  for (std::size_t at : {std::size_t{6}, std::size_t{13}, good.size() / 2, good.size() - 30,
                         good.size() - 5}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    EXPECT_FALSE(decompress(bad, s).has_value()) << at;
  }
  // A multi-threaded archive decodes with several threads too.
  std::string mt = compress(kXz, 2, sampleData(5 * 1024 * 1024, 3), XzPlan{2, 1024 * 1024, 0});
  DecoderSettings par = s;
  par.threads = 2;
  par.threadingMemory = 64 * 1024 * 1024;
  auto pm = decompress(mt, par);
  ASSERT_TRUE(pm.has_value()) << pm.error().message();
  EXPECT_EQ(pm->second.size(), 5u * 1024 * 1024);
}

TEST(XzGuard, DictionaryCodes) {
  std::uint64_t d = 0;
  // Even codes give 2^(code/2+12) and odd codes 3*2^(code/2+11): code 1 gives 3*2048 = 6144, code
  // 40 is the format's 4 GiB - 1 cap, and 41 is invalid.
  EXPECT_TRUE(lzma2DictionarySize(0, d));
  EXPECT_EQ(d, 4096u);
  EXPECT_TRUE(lzma2DictionarySize(1, d));
  EXPECT_EQ(d, 6144u);
  EXPECT_TRUE(lzma2DictionarySize(40, d));
  EXPECT_EQ(d, 0xFFFFFFFFu);
  EXPECT_FALSE(lzma2DictionarySize(41, d));
}

TEST(Compress, GzipAndBzip2MembersConcatenate) {
  TempDir dir;
  writeFile(dir / "a", "first part\n");
  writeFile(dir / "b", "second part\n");
  for (std::string tool : {"gzip", "bzip2"}) {
    ASSERT_EQ(run(tool + " -c " + dir / "a" + " > " + dir / "ab"), 0);
    // The second member is appended to the same file, so ab holds two complete streams back to
    // back.
    ASSERT_EQ(run(tool + " -c " + dir / "b" + " >> " + dir / "ab"), 0);
    auto back = decompress(readFile(dir / "ab"));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->second, "first part\nsecond part\n");
    std::string packed = readFile(dir / "ab");
    // Dropping three bytes cuts into the last member's trailer, which must be an error rather than
    // a short result.
    EXPECT_FALSE(decompress(packed.substr(0, packed.size() - 3)).has_value()) << tool;
  }
}

}  // namespace
}  // namespace kelmor::archive
