/*
 * Byte-level encodings, partly built on OpenSSL: hex and Base64 in both directions, SHA-256
 * digests, random bytes and 16-byte UUIDs. Decoders return Result errors on malformed text, while
 * a failed OpenSSL context setup or a failed random source aborts the process. Uuid::parse and
 * toString convert to and from the same 8-4-4-4-12 form.
 */
#include "base/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "base/format.hpp"

namespace kelmor::base {

std::string hexEncode(std::span<const unsigned char> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high nibble comes first, so byte 0xA7 becomes "a7". Output is always lower-case and
  // exactly twice the input length.
  for (unsigned char b : bytes) out += digits[b >> 4], out += digits[b & 15];
  return out;
}

static int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return fail("encoding: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int a = hexVal(hex[i]), b = hexVal(hex[i + 1]);
    if (a < 0 || b < 0) return fail(Errorf("encoding: invalid byte %q in hex string", hex.substr(i, 2)));
    // Combines the pair as high nibble then low: "7f" gives 7*16+15 = 127.
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

std::string base64Encode(std::span<const unsigned char> bytes) {
  // The buffer is sized for padded output, four characters for each started group of three bytes:
  // 5 bytes give 4*((5+2)/3) = 8 characters. The resize then trims to the length EVP_EncodeBlock
  // reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4) return fail("encoding: illegal base64 data");
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pads = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // '=' is accepted only in the last two positions, and the check below lets nothing but '='
      // follow it.
      if (i < text.size() - 2) return fail("encoding: illegal base64 data");
      ++pads;
      continue;
    }
    if (pads) return fail("encoding: illegal base64 data");
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return fail("encoding: illegal base64 data");
    // Each character adds six bits, and a byte is emitted as soon as eight are pending. So "TWE="
    // yields 18 bits, which is two bytes, and the last two bits are dropped; only the low bits of
    // acc are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

Sha256::Sha256() {
  auto* c = EVP_MD_CTX_new();
  // Aborts instead of reporting, since the class has no error path: a failed context allocation or
  // digest init ends the process.
  if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) std::abort();
  ctx_ = c;
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const unsigned char> data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  return out;
}
std::string Sha256::finishHex() {
  auto d = finish();
  return hexEncode(d);
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// Accepts lower-case only, matching finishHex output, so an upper-case digest is rejected.
bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void randomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Uuid Uuid::random() {
  Uuid u;
  randomBytes(u.bytes);
  // Forces the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant; the
  // other 122 bits stay random.
  u.bytes[6] = static_cast<unsigned char>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<unsigned char>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Uuid Uuid::nameBased(const Uuid& ns, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  auto* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
  EVP_DigestUpdate(c, ns.bytes.data(), ns.bytes.size());
  EVP_DigestUpdate(c, name.data(), name.size());
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  Uuid u;
  // Keeps the first 16 of SHA-1's 20 digest bytes, then stamps version 5 and the same variant bits
  // as random().
  std::memcpy(u.bytes.data(), md, 16);
  u.bytes[6] = static_cast<unsigned char>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<unsigned char>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  // Accepts the 36-character hyphenated form, optionally in braces or with "urn:uuid:".
  std::string_view t = text;
  // The prefix is stripped only when exactly 36 characters follow it (9 + 36 = 45); braces
  // likewise need 1 + 36 + 1 = 38 characters.
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string hex;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      // Hyphens must sit at 8, 13, 18 and 23. The 32 characters between them are collected for
      // hexDecode, which rejects any non-hex digit.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (t[i] != '-') return fail(Errorf("invalid UUID format"));
      } else {
        hex += t[i];
      }
    }
  } else if (t.size() == 32) {
    // A bare 32-digit form without hyphens is also accepted.
    hex = t;
  } else {
    return fail(Errorf("invalid UUID length: %d", t.size()));
  }
  auto raw = hexDecode(hex);
  if (!raw) return fail(Errorf("invalid UUID format"));
  Uuid u;
  std::memcpy(u.bytes.data(), raw->data(), 16);
  return u;
}

std::string Uuid::toString() const {
  std::string h = hexEncode(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool Uuid::isNil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

// Parsed once during static initialization; the dereference assumes parsing succeeds.
const Uuid kNamespaceDNS = *Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const Uuid kNamespaceURL = *Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");

}  // namespace kelmor::base
