#pragma once
// Walks the .xz container ahead of the decoder and refuses, before liblzma allocates
// anything, blocks whose dictionary is larger than the memory budget allows, filter
// chains other than a single LZMA2 filter, and inputs with too many blocks.

#include <cstdint>
#include <vector>

#include "base/io.hpp"

namespace kelmor::archive {

inline constexpr std::uint64_t kMaxXzBlocks = 65536;

class XzGuard : public base::Reader {
 public:
  // input is borrowed; limit is the largest dictionary accepted, in bytes.
  XzGuard(base::Reader& input, std::uint64_t limit) : input_(input), limit_(limit) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override;

 private:
  enum class Stage { header, block, chunk, index };
  base::Status parse(bool& end);
  base::Status parseHeader(bool& end);
  base::Status parseBlock();
  base::Status parseChunk();
  base::Status parseIndex();
  base::Status take(std::size_t n, std::vector<unsigned char>& out);
  base::Result<std::uint64_t> takeVli(std::uint64_t& counted);

  base::Reader& input_;
  std::uint64_t limit_;
  Stage stage_ = Stage::header;
  std::vector<unsigned char> queued_;
  std::size_t queuedPos_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t blockSize_ = 0;
  std::uint32_t checkSize_ = 0;
  std::uint64_t blocks_ = 0;
  bool end_ = false;
};

// The dictionary size that an LZMA2 properties byte encodes; false when invalid.
bool lzma2DictionarySize(unsigned char props, std::uint64_t& size);

}  // namespace kelmor::archive
