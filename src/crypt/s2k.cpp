/*
 * Derives keys from passphrases with the OpenPGP string-to-key methods and maps algorithm
 * identifiers to key sizes and OpenSSL EVP objects. The lookups return 0 or null for anything
 * else, so callers use them as support checks. deriveKey hashes salt and passphrase once, or for
 * the iterated type up to a byte count fed from a prebuilt repeated buffer; keys longer than one
 * digest take further hash rounds preloaded with zero bytes.
 */
#include "crypt/s2k.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/format.hpp"
#include "base/secret.hpp"

namespace kelmor::crypt::internal {

using base::Errorf;
using base::fail;
using base::ok;
using base::Status;

std::uint64_t s2kCount(std::uint8_t code) {
  // (16 + low four bits) shifted by (high four bits + 6); e.g. code 0x60 gives 16 << 12 = 65536
  // bytes, and 0xFF gives 31 << 21.
  return static_cast<std::uint64_t>(16 + (code & 15)) << ((code >> 4) + 6);
}

std::size_t cipherKeySize(std::uint8_t algo) {
  switch (algo) {
    case kCipherAes128:
      return 16;
    case kCipherAes192:
      return 24;
    case kCipherAes256:
      return 32;
    default:
      return 0;
  }
}

// Returns the ECB or the 128-bit CFB variant of the AES with that key size, untyped; callers cast
// it to the EVP type.
const void* cipherFor(std::uint8_t algo, bool ecb) {
  switch (algo) {
    case kCipherAes128:
      return ecb ? EVP_aes_128_ecb() : EVP_aes_128_cfb128();
    case kCipherAes192:
      return ecb ? EVP_aes_192_ecb() : EVP_aes_192_cfb128();
    case kCipherAes256:
      return ecb ? EVP_aes_256_ecb() : EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

const void* hashFor(std::uint8_t algo) {
  switch (algo) {
    case kHashSha1:
      return EVP_sha1();
    case kHashSha224:
      return EVP_sha224();
    case kHashSha256:
      return EVP_sha256();
    case kHashSha384:
      return EVP_sha384();
    case kHashSha512:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// salt||passphrase repeated to fill a buffer of whole periods, so that consecutive
// buffers continue the sequence; the count is then hashed in large updates.
base::SecretBuffer repeatedPattern(std::span<const unsigned char> salt,
                                   std::span<const unsigned char> pass) {
  // e.g. salt 8 and passphrase 12 give a period of 20 and 3276 periods, 65520 bytes. A period over
  // 65536 bytes still gets one copy.
  const std::size_t period = salt.size() + pass.size();
  const std::size_t periods = std::max<std::size_t>(1, (std::size_t{1} << 16) / period);
  base::SecretBuffer buf(period * periods);
  for (std::size_t i = 0; i < periods; ++i) {
    std::copy(salt.begin(), salt.end(), buf.data() + i * period);
    std::copy(pass.begin(), pass.end(), buf.data() + i * period + salt.size());
  }
  return buf;
}

}  // namespace

Status deriveKey(const S2k& s2k, std::span<const unsigned char> passphrase,
                 std::span<unsigned char> key) {
  const auto* md = static_cast<const EVP_MD*>(hashFor(s2k.hash));
  if (!md) return fail(Errorf("crypt: unsupported string-to-key hash %d", s2k.hash));
  if (s2k.type != kS2kSimple && s2k.type != kS2kSalted && s2k.type != kS2kIterated)
    return fail(Errorf("crypt: unsupported string-to-key type %d", s2k.type));

  std::span<const unsigned char> salt;
  // The simple type hashes no salt.
  if (s2k.type != kS2kSimple) salt = s2k.salt;
  base::SecretBuffer pattern;
  std::uint64_t total = 0;
  if (s2k.type == kS2kIterated) {
    pattern = repeatedPattern(salt, passphrase);
    // A count smaller than one salt+passphrase still hashes all of it once.
    total = std::max<std::uint64_t>(s2kCount(s2k.countCode), salt.size() + passphrase.size());
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail("crypt: out of memory");
  const std::size_t mdLen = static_cast<std::size_t>(EVP_MD_get_size(md));
  unsigned char digest[EVP_MAX_MD_SIZE];
  static const unsigned char zeros[64] = {};
  std::size_t done = 0;
  // Longer keys than one digest use further contexts preloaded with 1, 2, ... zero bytes.
  for (std::size_t round = 0; done < key.size(); ++round) {
    // Up to 64 zero bytes can be preloaded, so at most 65 rounds.
    if (round > sizeof zeros) return fail("crypt: key too long for string-to-key");
    bool good = EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
                EVP_DigestUpdate(ctx.get(), zeros, round) == 1;
    if (s2k.type == kS2kIterated) {
      std::uint64_t left = total;
      while (good && left > 0) {
        // Each update is either the whole pattern, which ends on a period boundary, or the last
        // bytes of the count, so the salt and passphrase sequence continues unbroken.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, pattern.size()));
        good = EVP_DigestUpdate(ctx.get(), pattern.data(), n) == 1;
        left -= n;
      }
    } else {
      good = good && EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) == 1 &&
             EVP_DigestUpdate(ctx.get(), passphrase.data(), passphrase.size()) == 1;
    }
    unsigned int got = 0;
    good = good && EVP_DigestFinal_ex(ctx.get(), digest, &got) == 1 && got == mdLen;
    if (!good) {
      // The digest may hold key material from earlier rounds, so it is wiped on failure too.
      base::secureWipe(digest, sizeof digest);
      return fail("crypt: string-to-key hashing failed");
    }
    // The last round takes only what the key still needs.
    const std::size_t take = std::min(mdLen, key.size() - done);
    std::copy(digest, digest + take, key.data() + done);
    done += take;
  }
  base::secureWipe(digest, sizeof digest);
  return ok();
}

}  // namespace kelmor::crypt::internal
