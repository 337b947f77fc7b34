/*
 * Holds secret bytes in a vector and wipes the storage with OPENSSL_cleanse before giving it up:
 * on destruction, before a move assignment takes new contents, and when growth moves the bytes to
 * a larger allocation. Growth is done by hand, so the vector never reallocates on its own.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace kelmor::base {

void secureWipe(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

SecretBuffer SecretBuffer::clone() const {
  SecretBuffer c;
  c.bytes_.reserve(bytes_.size());
  c.bytes_.assign(bytes_.begin(), bytes_.end());
  return c;
}

void SecretBuffer::wipe() {
  // The whole capacity is wiped, because bytes past size can still hold data.
  secureWipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

void SecretBuffer::append(std::span<const unsigned char> more) {
  if (bytes_.size() + more.size() > bytes_.capacity()) {
    std::vector<unsigned char> grown;
    // Twice the needed size plus 16 leaves room for later appends. The insert below then fits
    // without a reallocation that would go unwiped.
    grown.reserve((bytes_.size() + more.size()) * 2 + 16);
    grown.assign(bytes_.begin(), bytes_.end());
    secureWipe(bytes_.data(), bytes_.capacity());
    bytes_.swap(grown);
  }
  bytes_.insert(bytes_.end(), more.begin(), more.end());
}

void SecretBuffer::push_back(unsigned char c) { append(std::span<const unsigned char>(&c, 1)); }

void SecretBuffer::resize(std::size_t n) {
  if (n < bytes_.size()) secureWipe(bytes_.data() + n, bytes_.size() - n);
  if (n > bytes_.capacity()) {
    std::vector<unsigned char> grown(n);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    secureWipe(bytes_.data(), bytes_.capacity());
    bytes_.swap(grown);
  } else {
    bytes_.resize(n);
  }
}

bool SecretBuffer::equals(const SecretBuffer& other) const {
  if (bytes_.size() != other.bytes_.size()) return false;
  // Sizes are compared openly first. CRYPTO_memcmp then takes the same time wherever the bytes
  // differ.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

}  // namespace kelmor::base
