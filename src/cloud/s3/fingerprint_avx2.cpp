// The fingerprint's inner loop built for AVX2, used where the processor has it (about
// twice the speed of the baseline SSE2 loop; the result is the same).
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC target("avx2")
#include <immintrin.h>
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

#include <cstddef>

namespace kelmor::cloud::s3::internal {

void fingerprintUpdateAvx2(void* state, const void* data, std::size_t size) {
  XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

}  // namespace kelmor::cloud::s3::internal
#endif
