#pragma once
// Thin RAII over OpenSSL's EVP for the OpenPGP layer.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// CFB decryption with a zero IV, for long messages. Unlike encryption, the keystream of
// every block comes from ciphertext already at hand, so runs of blocks go through the
// block cipher at once (in ECB mode, which AES-NI pipelines) instead of one at a time:
// about ten times the speed of cfb().
class CfbDecrypter {
 public:
  static base::Result<CfbDecrypter> open(std::uint8_t algo, const unsigned char* key);
  // Decrypts the next n bytes of the message (in may equal out).
  bool update(unsigned char* out, const unsigned char* in, std::size_t n);

 private:
  static constexpr std::size_t kBlock = 16;
  explicit CfbDecrypter(CipherCtx ecb) : ecb_(std::move(ecb)) {}
  bool encryptBlocks(unsigned char* out, const unsigned char* in, std::size_t n);

  CipherCtx ecb_;
  // Within a block: the keystream and, so far, the block's ciphertext. Between blocks
  // (num_ == 0), reg_ holds the last ciphertext block.
  std::array<unsigned char, kBlock> ks_{};
  std::array<unsigned char, kBlock> reg_{};
  std::size_t num_ = 0;
  std::vector<unsigned char> inputs_;  // the block cipher's inputs for a run of blocks
};

}  // namespace kelmor::crypt::internal
