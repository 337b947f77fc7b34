// The encrypting side: SKESK v4, then SEIPD v1 (with MDC) holding one literal packet.

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "crypt/cipher.hpp"
#include "crypt/evp.hpp"
#include "crypt/packet.hpp"
#include "crypt/s2k.hpp"

namespace kelmor::crypt {

using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;
using namespace internal;

namespace {

// 64 KiB chunks for both the literal packet and the encrypted packet.
constexpr unsigned kChunkLog = 16;
constexpr std::size_t kSessionKeySize = 32;

class MessageWriter final : public base::Writer {
 public:
  explicit MessageWriter(base::Writer& out)
      : out_(out),
        seipd_(kTagSeipd, kChunkLog,
               [this](std::span<const unsigned char> d) { return out_.write(d); }),
        literal_(kTagLiteral, kChunkLog,
                 [this](std::span<const unsigned char> d) { return encryptPlain(d, true); }) {}

  // Writes the session-key packet and opens the encrypted and literal packets.
  Status start(const base::SecretBuffer& passphrase) {
    WipedKey<kSessionKeySize> session;
    base::randomBytes(session.bytes);
    TRY(writeSessionKeyPacket(passphrase, session.bytes));

    enc_ = TRY(newCfb(kCipherAes256, session.bytes.data(), true));
    mdc_.reset(EVP_MD_CTX_new());
    if (!mdc_ || EVP_DigestInit_ex(mdc_.get(), EVP_sha1(), nullptr) != 1)
      return fail(Error("crypt: cannot initialise hash"));

    const unsigned char version = 1;
    TRY(seipd_.write(std::span<const unsigned char>(&version, 1)));
    // A random block with its last two bytes repeated, hashed into the MDC like the data.
    std::array<unsigned char, kAesBlock + 2> prefix;
    base::randomBytes(std::span<unsigned char>(prefix.data(), kAesBlock));
    prefix[kAesBlock] = prefix[kAesBlock - 2];
    prefix[kAesBlock + 1] = prefix[kAesBlock - 1];
    TRY(encryptPlain(prefix, true));

    // Literal header: binary, empty file name, date 0.
    static const unsigned char header[] = {'b', 0, 0, 0, 0, 0};
    return literal_.write(header);
  }

  Status write(std::span<const unsigned char> data) override {
    TRY(usable());
    return keep(literal_.write(data));
  }

  // A second close() is harmless: stacked writers are often closed on several paths.
  Status close() override {
    if (closed_ && !failed_) return ok();
    TRY(usable());
    closed_ = true;
    return keep(finish());
  }

 private:
  Status writeSessionKeyPacket(const base::SecretBuffer& passphrase,
                               std::span<const unsigned char, kSessionKeySize> session) {
    S2k s2k;  // iterated and salted, SHA-512, the largest count
    base::randomBytes(s2k.salt);
    WipedKey<32> kek;
    TRY(deriveKey(s2k, passphrase.span(), kek.bytes));

    WipedKey<1 + kSessionKeySize> plain;
    plain.bytes[0] = kCipherAes256;
    std::memcpy(plain.bytes.data() + 1, session.data(), kSessionKeySize);
    std::array<unsigned char, 1 + kSessionKeySize> sealed;
    auto ctx = TRY(newCfb(kCipherAes256, kek.bytes.data(), true));
    if (!cfb(ctx.get(), sealed.data(), plain.bytes.data(), plain.bytes.size()))
      return fail(Error("crypt: cannot encrypt session key"));

    std::array<unsigned char, 2 + 4 + 8 + 1 + sealed.size()> packet;
    std::size_t n = 0;
    packet[n++] = 0xC0 | kTagSkesk;
    packet[n++] = static_cast<unsigned char>(packet.size() - 2);
    packet[n++] = 4;  // version
    packet[n++] = kCipherAes256;
    packet[n++] = s2k.type;
    packet[n++] = s2k.hash;
    std::memcpy(packet.data() + n, s2k.salt.data(), s2k.salt.size());
    n += s2k.salt.size();
    packet[n++] = s2k.countCode;
    std::memcpy(packet.data() + n, sealed.data(), sealed.size());
    return out_.write(packet);
  }

  // Hashes (for the MDC) and encrypts plaintext into the encrypted packet.
  Status encryptPlain(std::span<const unsigned char> data, bool hash) {
    if (hash && EVP_DigestUpdate(mdc_.get(), data.data(), data.size()) != 1)
      return fail(Error("crypt: hashing failed"));
    while (!data.empty()) {
      auto room = seipd_.space();
      const std::size_t n = std::min(room.size(), data.size());
      if (!cfb(enc_.get(), room.data(), data.data(), n))
        return fail(Error("crypt: encryption failed"));
      TRY(seipd_.commit(n));
      data = data.subspan(n);
    }
    return ok();
  }

  Status finish() {
    TRY(literal_.finish());
    // The MDC packet: its own header is covered by the hash, its digest is not.
    std::array<unsigned char, 22> mdc{0xC0 | kTagMdc, 20};
    unsigned int len = 0;
    if (EVP_DigestUpdate(mdc_.get(), mdc.data(), 2) != 1 ||
        EVP_DigestFinal_ex(mdc_.get(), mdc.data() + 2, &len) != 1 || len != 20)
      return fail(Error("crypt: hashing failed"));
    TRY(encryptPlain(mdc, false));
    TRY(seipd_.finish());
    enc_.reset();  // frees and wipes the key schedule
    return ok();
  }

  Status usable() const {
    if (failed_) return fail(*failed_);
    if (closed_) return fail(Error("crypt: write after close"));
    return ok();
  }
  // Remembers the first failure: a half-written message cannot be continued.
  Status keep(Status s) {
    if (!s) failed_ = s.error();
    return s;
  }

  base::Writer& out_;
  Framer seipd_;
  Framer literal_;
  CipherCtx enc_;
  MdCtx mdc_;
  std::optional<Error> failed_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<base::Writer>> Cipher::encrypt(const base::Context& ctx, base::Writer& out,
                                                      const base::SecretBuffer& passphrase) {
  TRY(ctx.err());
  if (passphrase.empty()) return fail(Error("crypt: empty passphrase"));
  auto w = std::make_unique<MessageWriter>(out);
  TRY(w->start(passphrase));
  return std::unique_ptr<base::Writer>(std::move(w));
}

Result<std::unique_ptr<base::Writer>> encrypt(const base::Context& ctx, base::Writer& out,
                                              const base::SecretBuffer& passphrase) {
  return Cipher().encrypt(ctx, out, passphrase);
}

}  // namespace kelmor::crypt
