#pragma once
// Hex, Base64 (RFC 4648), SHA-256 and UUIDs.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::base {

std::string hexEncode(std::span<const unsigned char> bytes);
Result<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::span<const unsigned char> bytes);
Result<std::string> base64Decode(std::string_view text);

inline std::span<const unsigned char> asBytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Incremental SHA-256 through OpenSSL's EVP (uses the CPU's SHA extensions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const unsigned char> data);
  void update(std::string_view s) { update(asBytes(s)); }
  std::array<unsigned char, 32> finish();
  // 64 lower-case hex digits.
  std::string finishHex();

 private:
  void* ctx_;
};

std::string sha256Hex(std::string_view data);
// Whether a text is 64 lower-case hex digits.
bool isSha256Hex(std::string_view s);

// Cryptographically secure random bytes.
void randomBytes(std::span<unsigned char> out);

struct Uuid {
  std::array<unsigned char, 16> bytes{};
  static Uuid random();  // version 4
  // Version 5 (SHA-1, name-based) in the given namespace.
  static Uuid nameBased(const Uuid& ns, std::string_view name);
  static Result<Uuid> parse(std::string_view text);
  std::string toString() const;  // 8-4-4-4-12 lower-case
  bool isNil() const;
  auto operator<=>(const Uuid&) const = default;
};

// The RFC 4122 namespaces.
extern const Uuid kNamespaceURL;
extern const Uuid kNamespaceDNS;

}  // namespace kelmor::base
