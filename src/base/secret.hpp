#pragma once
// Byte buffers for passphrases and keys: move-only, wiped when released.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kelmor::base {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t n) : bytes_(n) {}
  SecretBuffer(std::string_view s) : bytes_(s.begin(), s.end()) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  ~SecretBuffer() { wipe(); }

  // An explicit copy, for the few places that need two owners.
  SecretBuffer clone() const;
  void wipe();
  // Appends; the old storage is wiped before it is released.
  void append(std::span<const unsigned char> more);
  void push_back(unsigned char c);
  void resize(std::size_t n);

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::span<const unsigned char> span() const { return bytes_; }
  // Constant-time comparison.
  bool equals(const SecretBuffer& other) const;

 private:
  std::vector<unsigned char> bytes_;
};

// Overwrites memory in a way the compiler keeps.
void secureWipe(void* p, std::size_t n);

}  // namespace kelmor::base
