#pragma once
// A cheap running checksum (64-bit XXH3) of a byte stream. An upload takes one of every
// section of the file while hashing it, and another of the bytes it reads for sending, so a
// file changed in between is caught without hashing it a second time with SHA-256: this
// costs a small fraction of that, and only has to notice accidental changes (the SHA-256
// of the first pass stays the object's identity).

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelmor::cloud::s3 {

class Fingerprint {
 public:
  Fingerprint();
  void reset();
  void update(std::span<const unsigned char> data);
  std::uint64_t value() const;

 private:
  static constexpr std::size_t kStateSize = 640;
  alignas(64) unsigned char state_[kStateSize];
};

}  // namespace kelmor::cloud::s3
