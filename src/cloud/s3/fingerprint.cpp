/*
 * Keeps a 64-bit XXH3 hashing state in an aligned byte buffer inside each Fingerprint, built there
 * with placement new. Each update goes through a function pointer chosen once at static
 * initialisation: the AVX2 build of the same update when the processor reports AVX2, the baseline
 * build otherwise. Both builds give the same value.
 */
#include "cloud/s3/fingerprint.hpp"

// Compiled into this file alone: no shared library to load at start-up.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace kelmor::cloud::s3 {

#if defined(__x86_64__) && defined(__GNUC__)
namespace internal {
void fingerprintUpdateAvx2(void* state, const void* data, std::size_t size);
}
#endif

namespace {

// std::launder makes the byte buffer usable as the XXH3_state_t that the constructor built in it.
XXH3_state_t* stateOf(unsigned char* p) { return std::launder(reinterpret_cast<XXH3_state_t*>(p)); }

void updateBaseline(void* state, const void* data, std::size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

using UpdateFn = void (*)(void*, const void*, std::size_t);

UpdateFn pickUpdate() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) return internal::fingerprintUpdateAvx2;
#endif
  return updateBaseline;
}

// Set once when the program starts, so no call to update tests the processor again.
const UpdateFn updateFn = pickUpdate();

}  // namespace

Fingerprint::Fingerprint() {
  // Keeps the state buffer big enough and aligned enough for the XXH3 state built in it.
  static_assert(sizeof(XXH3_state_t) <= kStateSize);
  static_assert(alignof(XXH3_state_t) <= 64);
  new (state_) XXH3_state_t;
  reset();
}

void Fingerprint::reset() { XXH3_64bits_reset(stateOf(state_)); }

void Fingerprint::update(std::span<const unsigned char> data) {
  updateFn(stateOf(state_), data.data(), data.size());
}

std::uint64_t Fingerprint::value() const {
  return XXH3_64bits_digest(stateOf(const_cast<unsigned char*>(state_)));
}

}  // namespace kelmor::cloud::s3
