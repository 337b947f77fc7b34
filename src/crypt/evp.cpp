#include "crypt/evp.hpp"

#include <algorithm>

#include "crypt/s2k.hpp"

namespace kelmor::crypt::internal {

base::Result<CipherCtx> newCfb(std::uint8_t algo, const unsigned char* key, bool encrypt) {
  const auto* cipher = static_cast<const EVP_CIPHER*>(cipherFor(algo));
  static const unsigned char zeroIv[kAesBlock] = {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, zeroIv, encrypt ? 1 : 0) != 1)
    return base::fail(base::Error("crypt: cannot initialise cipher"));
  return ctx;
}

bool cfb(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, std::size_t n) {
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) != 1 || outl != chunk) return false;
    out += chunk;
    in += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace kelmor::crypt::internal
