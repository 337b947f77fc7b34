#pragma once
// Readers for the body of an OpenPGP compressed-data packet.

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kelmor::crypt::internal {

inline constexpr std::uint8_t kCompressNone = 0;
inline constexpr std::uint8_t kCompressZip = 1;  // raw deflate
inline constexpr std::uint8_t kCompressZlib = 2;
inline constexpr std::uint8_t kCompressBzip2 = 3;

// A reader of the decompressed data; its end requires the end of the compressed stream.
base::Result<std::unique_ptr<base::Reader>> newDecompressor(std::uint8_t algo, base::Reader& in);

}  // namespace kelmor::crypt::internal
