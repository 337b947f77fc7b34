#pragma once
// Thin RAII over OpenSSL's EVP for the OpenPGP layer.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace kelmor::crypt::internal {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Freeing a cipher context also wipes its key schedule.
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A key buffer that is wiped on every exit.
template <std::size_t N>
struct WipedKey {
  std::array<unsigned char, N> bytes{};
  ~WipedKey() { base::secureWipe(bytes.data(), bytes.size()); }
};

// Plain CFB with a zero IV, as OpenPGP uses it for session keys and SEIPD data.
base::Result<CipherCtx> newCfb(std::uint8_t algo, const unsigned char* key, bool encrypt);
// CFB over n bytes (in may equal out).
bool cfb(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, std::size_t n);

}  // namespace kelmor::crypt::internal
