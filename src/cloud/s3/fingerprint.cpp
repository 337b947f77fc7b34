#include "cloud/s3/fingerprint.hpp"

// Compiled into this file alone: no shared library to load at start-up.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace kelmor::cloud::s3 {

namespace {
XXH3_state_t* stateOf(unsigned char* p) { return std::launder(reinterpret_cast<XXH3_state_t*>(p)); }
}  // namespace

Fingerprint::Fingerprint() {
  static_assert(sizeof(XXH3_state_t) <= kStateSize);
  static_assert(alignof(XXH3_state_t) <= 64);
  new (state_) XXH3_state_t;
  reset();
}

void Fingerprint::reset() { XXH3_64bits_reset(stateOf(state_)); }

void Fingerprint::update(std::span<const unsigned char> data) {
  XXH3_64bits_update(stateOf(state_), data.data(), data.size());
}

std::uint64_t Fingerprint::value() const {
  return XXH3_64bits_digest(stateOf(const_cast<unsigned char*>(state_)));
}

}  // namespace kelmor::cloud::s3
