#pragma once
// String-to-key specifiers and the symmetric algorithms they feed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace kelmor::crypt::internal {

// OpenPGP algorithm identifiers used here.
inline constexpr std::uint8_t kCipherAes128 = 7;
inline constexpr std::uint8_t kCipherAes192 = 8;
inline constexpr std::uint8_t kCipherAes256 = 9;
inline constexpr std::uint8_t kHashSha1 = 2;
inline constexpr std::uint8_t kHashSha256 = 8;
inline constexpr std::uint8_t kHashSha384 = 9;
inline constexpr std::uint8_t kHashSha512 = 10;
inline constexpr std::uint8_t kHashSha224 = 11;

inline constexpr std::uint8_t kS2kSimple = 0;
inline constexpr std::uint8_t kS2kSalted = 1;
inline constexpr std::uint8_t kS2kIterated = 3;
// The largest count the one-byte encoding expresses: 65011712 bytes.
inline constexpr std::uint8_t kS2kMaxCountCode = 0xFF;

inline constexpr std::size_t kAesBlock = 16;

struct S2k {
  std::uint8_t type = kS2kIterated;
  std::uint8_t hash = kHashSha512;
  std::array<unsigned char, 8> salt{};
  std::uint8_t countCode = kS2kMaxCountCode;
};

// Bytes hashed for a count code.
std::uint64_t s2kCount(std::uint8_t code);
// Key length of an AES algorithm identifier; 0 when it is not one we support.
std::size_t cipherKeySize(std::uint8_t algo);
// Opaque OpenSSL handles (EVP_CIPHER / EVP_MD), null when unsupported. Ciphers are in CFB
// mode, as messages use them, or with ecb the block cipher alone.
const void* cipherFor(std::uint8_t algo, bool ecb = false);
const void* hashFor(std::uint8_t algo);

// Derives key.size() bytes from the passphrase. Fails for an unsupported hash or type.
base::Status deriveKey(const S2k& s2k, std::span<const unsigned char> passphrase,
                       std::span<unsigned char> key);

}  // namespace kelmor::crypt::internal
