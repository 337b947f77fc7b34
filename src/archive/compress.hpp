#pragma once
// Compression of the tar stream (xz, gzip, bzip2) and the decoder that recognises the
// kind from the data.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "archive/bufio.hpp"
#include "base/context.hpp"
#include "base/io.hpp"

namespace kelmor::archive {

inline constexpr std::string_view kXz = "xz";
inline constexpr std::string_view kGzip = "gzip";
inline constexpr std::string_view kBzip2 = "bzip2";

// How the xz encoder runs: thread count, block size and the memory liblzma says it needs.
struct XzPlan {
  std::uint32_t threads = 1;
  std::uint64_t blockSize = 0;  // 0 with one thread: a single block
  std::uint64_t memory = 0;     // bytes the encoder needs, from liblzma
};

// Dictionary of an xz level: 2^(level+15) bytes.
std::uint64_t XzDictionary(int level);
// The encoder's search settings at a level, as text ("mode=normal mf=hc4 nice=32 depth=0").
std::string xzSearchSettings(int level);
// Chooses the most threads (up to maxThreads) whose encoder fits in allowance bytes.
// When even one thread does not fit, the one-thread plan is returned; reserving its
// memory from the budget then reports the failure. sizeHint (input bytes, 0 when unknown)
// keeps the block count of large archives far below what readers accept.
base::Result<XzPlan> PlanXz(int level, std::uint64_t allowance, std::uint32_t maxThreads,
                            std::uint64_t sizeHint = 0);

class Encoder {
 public:
  virtual ~Encoder() = default;
  // A writer that compresses into dst (borrowed); its close() finishes the stream but
  // does not close dst.
  virtual base::Result<std::unique_ptr<base::Writer>> Compress(const base::Context& ctx,
                                                               base::Writer& dst,
                                                               std::string_view kind,
                                                               int level) = 0;
};

class DefaultEncoder : public Encoder {
 public:
  DefaultEncoder() = default;
  explicit DefaultEncoder(XzPlan plan, std::uint32_t bzip2Threads = 1)
      : plan_(plan), bzip2Threads_(bzip2Threads) {}
  base::Result<std::unique_ptr<base::Writer>> Compress(const base::Context& ctx,
                                                       base::Writer& dst, std::string_view kind,
                                                       int level) override;

 private:
  std::optional<XzPlan> plan_;  // one thread when absent
  std::uint32_t bzip2Threads_ = 1;
};

// Input bytes of each bzip2 stream the encoder writes at a level: one block's worth.
std::size_t Bzip2Piece(int level);
// Memory of each bzip2 compression thread at a level, its share of the pieces included.
std::uint64_t Bzip2WorkerMemory(int level);

struct Decompressed {
  std::unique_ptr<ReadCloser> reader;
  std::string kind;
  bool threaded = false;  // the reader decodes ahead on threads of its own
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Reads src (borrowed) through a 4096-byte buffer and picks the kind by signature.
  virtual base::Result<Decompressed> Decompress(const base::Context& ctx, base::Reader& src) = 0;
};

struct DecoderSettings {
  std::optional<std::uint64_t> dictionaryLimit;  // the budget's decoder limit when absent
  std::uint32_t threads = 0;          // xz blocks decoded in parallel; 0: one per core, up to 4
  std::uint64_t threadingMemory = 0;  // memory the parallel xz decoder may use; 0: from the budget
};

class DefaultDecoder : public Decoder {
 public:
  DefaultDecoder() = default;
  explicit DefaultDecoder(DecoderSettings s) : settings_(s) {}
  base::Result<Decompressed> Decompress(const base::Context& ctx, base::Reader& src) override;

 private:
  DecoderSettings settings_;
};

// The dictionary limit of the xz decoder under the context's memory budget.
std::uint64_t decoderLimit(const base::Context& ctx);
// What the parallel xz decoder may use under the context's budget: what the budget leaves
// usable, never less than the dictionary limit. Blocks that need more are decoded by one
// thread, as they come.
std::uint64_t decoderThreadingMemory(const base::Context& ctx);

// Whether bytes start with one of the three compression signatures; returns the kind.
std::optional<std::string_view> signatureKind(std::span<const unsigned char> head);

#ifdef KELMOR_TEST_HOOKS
// Bytes the xz decoders have asked liblzma's allocator for, since the start.
std::uint64_t xzDecoderAllocatedBytes();
#endif

}  // namespace kelmor::archive
