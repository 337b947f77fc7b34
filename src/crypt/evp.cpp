/*
 * Wraps OpenSSL EVP contexts for OpenPGP's CFB encryption. newCfb and cfb drive the library's own
 * cipher with a zero IV, feeding large buffers in chunks that fit its int length. CfbDecrypter
 * instead runs the block cipher forwards, without padding, and builds CFB decryption itself. It
 * keeps the last ciphertext block in reg_, the current keystream block in ks_, and its position
 * within that block in num_, so successive update calls of any size continue one stream.
 */
#include "crypt/evp.hpp"

#include <algorithm>
#include <cstring>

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
    // Each chunk is at most 2^30 bytes so that it fits the int length of EVP_CipherUpdate.
    const int chunk = static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30));
    int outl = 0;
    // CFB is a stream mode, so every input byte must produce exactly one output byte; anything
    // else is a failure.
    if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) != 1 || outl != chunk) return false;
    out += chunk;
    in += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

base::Result<CfbDecrypter> CfbDecrypter::open(std::uint8_t algo, const unsigned char* key) {
  // CFB runs the block cipher forwards in both directions.
  const auto* cipher = static_cast<const EVP_CIPHER*>(cipherFor(algo, true));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return base::fail(base::Error("crypt: cannot initialise cipher"));
  return CfbDecrypter(std::move(ctx));
}

bool CfbDecrypter::encryptBlocks(unsigned char* out, const unsigned char* in, std::size_t n) {
  int outl = 0;
  return EVP_EncryptUpdate(ecb_.get(), out, &outl, in, static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(outl) == n;
}

bool CfbDecrypter::update(unsigned char* out, const unsigned char* in, std::size_t n) {
  constexpr std::size_t kRun = 4096;  // blocks per call of the block cipher
  while (n > 0) {
    // The bulk path runs only when the register is block-aligned and at least one whole block
    // remains.
    if (num_ == 0 && n >= kBlock) {
      // Whole blocks: the inputs are the register and each ciphertext block but the last.
      std::size_t blocks = std::min(n / kBlock, kRun);
      std::size_t bytes = blocks * kBlock;
      inputs_.resize(bytes);
      std::memcpy(inputs_.data(), reg_.data(), kBlock);
      std::memcpy(inputs_.data() + kBlock, in, bytes - kBlock);
      // The register is taken from the ciphertext before any output is written.
      std::memcpy(reg_.data(), in + bytes - kBlock, kBlock);
      if (!encryptBlocks(inputs_.data(), inputs_.data(), bytes)) return false;
      for (std::size_t i = 0; i < bytes; ++i) out[i] = in[i] ^ inputs_[i];
      out += bytes;
      in += bytes;
      n -= bytes;
      continue;
    }
    // Part of a block.
    if (num_ == 0 && !encryptBlocks(ks_.data(), reg_.data(), kBlock)) return false;
    while (n > 0 && num_ < kBlock) {
      unsigned char c = *in++;
      *out++ = c ^ ks_[num_];
      // Each ciphertext byte goes into the register, so the next keystream block derives from it.
      reg_[num_++] = c;
      --n;
    }
    // A block fully used resets num_, so the next call may take the bulk path.
    if (num_ == kBlock) num_ = 0;
  }
  return true;
}

}  // namespace kelmor::crypt::internal
