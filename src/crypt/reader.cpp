// The decrypting side: finds the session key, checks the MDC at the end of the data and
// hands out the literal data, through an optional compressed-data packet.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/format.hpp"
#include "crypt/cipher.hpp"
#include "crypt/decompress.hpp"
#include "crypt/evp.hpp"
#include "crypt/packet.hpp"
#include "crypt/s2k.hpp"

namespace kelmor::crypt {

using base::Error;
using base::Errorf;
using base::fail;
using base::ok;
using base::Result;
using base::Status;
using namespace internal;

namespace {

// The cipher block plus its two repeated check bytes: 18 bytes for AES.
constexpr std::size_t kPrefixSize = kAesBlock + 2;
// 0xD3 0x14 is the new-format header for tag 19 with a one-octet length of 20.
constexpr std::size_t kMdcPacketSize = 22;  // header D3 14 + SHA-1
// Session key packets longer than this are refused before their body is read into memory.
constexpr std::size_t kMaxSessionKeyPacket = 1024;

// One symmetric-key encrypted session key packet.
struct SessionKeyPacket {
  std::uint8_t cipher = 0;
  S2k s2k;
  std::vector<unsigned char> sealedKey;  // empty: the S2K output is the session key
};

// Layout: version 4, cipher, S2K type, S2K hash, then for salted and iterated an 8-byte salt, for
// iterated one count octet, and any remaining bytes as the sealed session key.
Result<SessionKeyPacket> parseSessionKeyPacket(std::span<const unsigned char> b) {
  const Error bad("crypt: invalid session key packet");
  if (b.size() < 4) return fail(bad);
  if (b[0] != 4) return fail(Errorf("crypt: unsupported session key packet version %d", b[0]));
  SessionKeyPacket p;
  p.cipher = b[1];
  if (cipherKeySize(p.cipher) == 0)
    return fail(Errorf("crypt: unsupported cipher algorithm %d", p.cipher));
  p.s2k.type = b[2];
  p.s2k.hash = b[3];
  std::size_t at = 4;
  switch (p.s2k.type) {
    case kS2kSimple:
      break;
    case kS2kSalted:
    case kS2kIterated:
      // Salted needs 8 more bytes, iterated 9.
      if (b.size() < at + 8 + (p.s2k.type == kS2kIterated ? 1 : 0)) return fail(bad);
      std::memcpy(p.s2k.salt.data(), b.data() + at, 8);
      at += 8;
      if (p.s2k.type == kS2kIterated) p.s2k.countCode = b[at++];
      break;
    default:
      return fail(Errorf("crypt: unsupported string-to-key type %d", p.s2k.type));
  }
  // Checking the hash here makes an unsupported packet fail at parse time, before any key
  // derivation.
  if (!hashFor(p.s2k.hash))
    return fail(Errorf("crypt: unsupported string-to-key hash %d", p.s2k.hash));
  p.sealedKey.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return p;
}

// A session key candidate from one packet and the passphrase; algo 0 when the passphrase
// visibly does not open it.
struct SessionKey {
  std::uint8_t algo = 0;
  base::SecretBuffer key;
};

// Derives a key-encryption key sized for the packet's cipher. With no sealed key it is the session
// key itself, under the packet's cipher.
Result<SessionKey> sessionKey(const SessionKeyPacket& p, const base::SecretBuffer& passphrase) {
  SessionKey found;
  base::SecretBuffer kek(cipherKeySize(p.cipher));
  TRY(deriveKey(p.s2k, passphrase.span(), std::span<unsigned char>(kek.data(), kek.size())));
  if (p.sealedKey.empty()) {
    found.algo = p.cipher;
    found.key = std::move(kek);
    return found;
  }
  // Otherwise the sealed key is decrypted with zero-IV CFB into an algorithm octet followed by the
  // session key.
  base::SecretBuffer plain(p.sealedKey.size());
  auto ctx = TRY(newCfb(p.cipher, kek.data(), false));
  if (!cfb(ctx.get(), plain.data(), p.sealedKey.data(), p.sealedKey.size()))
    return fail(Error("crypt: cannot decrypt session key"));
  // A wrong key gives a random algorithm byte: it rarely names an AES of this key length.
  const std::uint8_t algo = plain.data()[0];
  // The algorithm's key size must equal the remaining bytes, e.g. 33 decrypted bytes need an
  // algorithm with a 32-byte key. A mismatch returns algo 0, not an error, so other packets can
  // still be tried; a match is only confirmed later by the SEIPD prefix check.
  if (cipherKeySize(algo) == 0 || cipherKeySize(algo) != plain.size() - 1) return found;
  found.algo = algo;
  found.key = base::SecretBuffer(plain.size() - 1);
  std::memcpy(found.key.data(), plain.data() + 1, found.key.size());
  return found;
}

// The plaintext of a SEIPD packet without its trailing MDC packet, which it checks at the
// end of the data.
class SeipdReader final : public base::Reader {
 public:
  // buf_ holds decrypted bytes not yet handed out in [start_, end_).
  SeipdReader(BodyReader& body, CfbDecrypter dec, MdCtx mdc)
      : body_(body), dec_(std::move(dec)), mdc_(std::move(mdc)), buf_(64 * 1024) {}

  Result<std::size_t> read(std::span<unsigned char> out) override {
    if (done_ || out.empty()) return 0;
    for (;;) {
      const std::size_t avail = end_ - start_;
      // Keeps more than 22 bytes in hand while input remains, so the MDC packet can always be held
      // back.
      if (!eof_ && avail <= kMdcPacketSize) {
        TRY(refill());
        continue;
      }
      if (avail > kMdcPacketSize) {
        // The last 22 bytes seen so far may be the MDC packet: hold them back.
        const std::size_t n = std::min(out.size(), avail - kMdcPacketSize);
        std::memcpy(out.data(), buf_.data() + start_, n);
        if (EVP_DigestUpdate(mdc_.get(), buf_.data() + start_, n) != 1)
          return fail(Error("crypt: hashing failed"));
        start_ += n;
        return n;
      }
      // At the end of the body exactly the held-back tail remains; after it is verified, done_
      // makes later reads return 0 without checking again.
      TRY(verify(avail));
      done_ = true;
      return 0;
    }
  }

  // Reads to the end, which checks the MDC.
  Status drain() {
    unsigned char scratch[4096];
    while (TRY(read(scratch)) > 0) {
    }
    return ok();
  }

 private:
  // Only called with at most 22 bytes in hand, so after compacting there is always room to read
  // into.
  Status refill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    const std::size_t n = TRY(body_.read(std::span<unsigned char>(buf_).subspan(end_)));
    if (n == 0) {
      eof_ = true;
      return ok();
    }
    // Decrypts in place, which CfbDecrypter::update allows.
    if (!dec_->update(buf_.data() + end_, buf_.data() + end_, n))
      return fail(Error("crypt: decryption failed"));
    end_ += n;
    return ok();
  }

  Status verify(std::size_t avail) {
    const unsigned char* m = buf_.data() + start_;
    // The tail must be exactly the 22-byte MDC packet: header 0xD3 0x14, then the 20-byte SHA-1.
    if (avail != kMdcPacketSize || m[0] != (0xC0 | kTagMdc) || m[1] != 20)
      return fail(ErrIntegrity);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The two header bytes are part of the hashed data, so they are fed in before finishing the
    // digest.
    if (EVP_DigestUpdate(mdc_.get(), m, 2) != 1 ||
        EVP_DigestFinal_ex(mdc_.get(), digest, &len) != 1 || len != 20)
      return fail(Error("crypt: hashing failed"));
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(digest, m + 2, 20) != 0) return fail(ErrIntegrity);
    // Destroying the decrypter frees its cipher context once the data is verified.
    dec_.reset();
    return ok();
  }

  BodyReader& body_;
  std::optional<CfbDecrypter> dec_;
  MdCtx mdc_;
  std::vector<unsigned char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false, done_ = false;
};

// Readers stack in member order: outer_ over the input, seipdBody_, seipd_, plain_, then
// optionally compBody_, decomp_ and compSrc_, then literal_. Each holds a reference to the one
// before it, and reverse destruction order removes each reader before its source.
class MessageReader final : public base::Reader {
 public:
  // outer_ gets the address of the copy ctx_, which is declared first, so it is built before
  // outer_ and outlives it.
  MessageReader(const base::Context& ctx, base::Reader& in)
      : ctx_(ctx), outer_(std::make_unique<ByteSource>(in, &ctx_)) {}

  Status open(const base::SecretBuffer& passphrase) {
    std::vector<SessionKeyPacket> packets;
    // Holds the last parse error, reported only when no session key packet could be parsed at all.
    std::optional<Error> unsupported;
    PacketHeader h;
    for (;;) {
      auto next = TRY(readHeader(*outer_));
      if (!next) return fail(Error("crypt: no encrypted data"));
      h = *next;
      if (h.tag == kTagSeipd) break;
      switch (h.tag) {
        case kTagSkesk: {
          if (h.kind != BodyLength::definite || h.length > kMaxSessionKeyPacket)
            return fail(Error("crypt: invalid session key packet"));
          std::vector<unsigned char> body(static_cast<std::size_t>(h.length));
          TRY(outer_->full(body));
          auto p = parseSessionKeyPacket(body);
          if (p)
            packets.push_back(std::move(*p));
          else
            unsupported = p.error();
          break;
        }
        case kTagPkesk:
        case kTagMarker: {
          // Going through a BodyReader skips partial-length bodies correctly too.
          BodyReader skipped(*outer_, h);
          TRY(skipped.skip());
          break;
        }
        case kTagSymmetric:
          return fail(Error("crypt: encrypted data without integrity protection is refused"));
        case kTagAead:
          return fail(Error("crypt: AEAD encrypted data is not supported"));
        case kTagCompressed:
        case kTagLiteral:
          return fail(Error("crypt: message is not encrypted"));
        default:
          return fail(Errorf("crypt: unexpected packet type %d", h.tag));
      }
    }
    if (packets.empty())
      return fail(unsupported ? *unsupported : Error("crypt: no passphrase-encrypted session key"));

    // The SEIPD body starts with a version octet, then the 18-byte encrypted prefix.
    seipdBody_ = std::make_unique<BodyReader>(*outer_, h);
    unsigned char version = 0;
    TRY(seipdBody_->full(std::span<unsigned char>(&version, 1)));
    if (version != 1) return fail(Errorf("crypt: unsupported encrypted data version %d", version));
    unsigned char sealed[kPrefixSize];
    TRY(seipdBody_->full(sealed));

    CfbDecrypter dec = TRY(findSessionKey(packets, passphrase, sealed));
    // After findSessionKey, sealed holds the decrypted prefix, which starts the MDC hash.
    MdCtx mdc(EVP_MD_CTX_new());
    if (!mdc || EVP_DigestInit_ex(mdc.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(mdc.get(), sealed, sizeof sealed) != 1)
      return fail(Error("crypt: cannot initialise hash"));
    seipd_ = std::make_unique<SeipdReader>(*seipdBody_, std::move(dec), std::move(mdc));
    // No context here: every read that reaches the input goes through outer_, which checks it.
    plain_ = std::make_unique<ByteSource>(*seipd_, nullptr);

    auto inner = openLiteral();
    // An error from the inner packets may come from damaged ciphertext, so diagnose() may replace
    // it with the integrity error.
    if (!inner) return fail(diagnose(inner.error()));
    return ok();
  }

  Result<std::size_t> read(std::span<unsigned char> out) override {
    // Errors are sticky: once failed, every read returns the same error.
    if (failed_) return fail(*failed_);
    if (finished_) return 0;
    TRY(ctx_.err());
    auto n = literal_->read(out);
    if (!n) return keep(n.error());
    if (*n > 0) return n;
    // When the literal body ends, finish() checks what follows and drives the SEIPD to its end,
    // which checks the MDC, before the end is reported.
    if (auto s = finish(); !s) return keep(s.error());
    finished_ = true;
    return 0;
  }

 private:
  // Tries each session key packet against the SEIPD prefix (its last two bytes repeat the
  // two before). Returns the decrypting context positioned after the prefix; `prefix` is
  // turned into plaintext.
  Result<CfbDecrypter> findSessionKey(const std::vector<SessionKeyPacket>& packets,
                                   const base::SecretBuffer& passphrase,
                                   unsigned char (&prefix)[kPrefixSize]) {
    std::optional<Error> lastError;
    bool tried = false;
    for (const auto& p : packets) {
      auto found = sessionKey(p, passphrase);
      if (!found) {
        lastError = found.error();
        continue;
      }
      tried = true;
      // The passphrase visibly does not open this packet, so the next one is tried.
      if (found->algo == 0) continue;
      auto dec = TRY(CfbDecrypter::open(found->algo, found->key.data()));
      unsigned char plain[kPrefixSize];
      // Decrypts into a separate buffer, leaving prefix as ciphertext for the next candidate.
      if (!dec.update(plain, prefix, kPrefixSize)) return fail(Error("crypt: decryption failed"));
      // For AES the bytes at 16 and 17 must repeat those at 14 and 15; a wrong key passes this
      // about once in 65536.
      if (plain[kAesBlock] == plain[kAesBlock - 2] &&
          plain[kAesBlock + 1] == plain[kAesBlock - 1]) {
        std::memcpy(prefix, plain, kPrefixSize);
        return dec;
      }
    }
    // A real error is reported only when no packet could even be tried; otherwise the passphrase
    // is taken to be wrong.
    if (!tried && lastError) return fail(*lastError);
    return fail(ErrIncorrectPassphrase);
  }

  // Walks the decrypted packets up to the literal data, through one compressed packet.
  Status openLiteral() {
    ByteSource* src = plain_.get();
    for (;;) {
      auto next = TRY(readHeader(*src));
      if (!next) return fail(Error("crypt: no literal data in message"));
      const PacketHeader h = *next;
      switch (h.tag) {
        case kTagLiteral: {
          // Literal body: format octet, name length, name, then a 4-byte date; e.g. a name length
          // of 8 means 12 more bytes to discard before the data.
          literal_ = std::make_unique<BodyReader>(*src, h);
          unsigned char head[2];
          TRY(literal_->full(head));
          // The file name and the date are not used.
          std::vector<unsigned char> rest(head[1] + 4u);
          TRY(literal_->full(rest));
          return ok();
        }
        case kTagCompressed: {
          // Only one compressed layer is accepted.
          if (compBody_) return fail(Error("crypt: nested compressed data"));
          compBody_ = std::make_unique<BodyReader>(*src, h);
          unsigned char algo = 0;
          TRY(compBody_->full(std::span<unsigned char>(&algo, 1)));
          // compSrc_ gives the decompressed stream byte access, and switching src makes the next
          // headers come from inside it.
          decomp_ = TRY(newDecompressor(algo, *compBody_));
          compSrc_ = std::make_unique<ByteSource>(*decomp_, nullptr);
          src = compSrc_.get();
          break;
        }
        case kTagMarker:
        case kTagOnePassSignature: {
          BodyReader skipped(*src, h);
          TRY(skipped.skip());
          break;
        }
        default:
          return fail(Errorf("crypt: unexpected packet type %d in encrypted data", h.tag));
      }
    }
  }

  // After the literal data: signatures or markers may follow, nothing else. Reaching the
  // end of the decrypted data checks the MDC.
  static Status skipTrailing(ByteSource& src) {
    for (;;) {
      auto next = TRY(readHeader(src));
      // A clean end of the stream ends the message.
      if (!next) return ok();
      if (next->tag != kTagSignature && next->tag != kTagMarker)
        return fail(Errorf("crypt: unexpected packet type %d after literal data", next->tag));
      BodyReader skipped(src, *next);
      TRY(skipped.skip());
    }
  }

  Status finish() {
    // Inside a compressed packet, trailing packets are checked and then the rest of the compressed
    // body is skipped, so that the decrypted stream stands at the next packet.
    if (compSrc_) {
      TRY(skipTrailing(*compSrc_));
      TRY(compBody_->skip());
    }
    // Reaching the end of plain_ makes SeipdReader verify the MDC.
    TRY(skipTrailing(*plain_));
    // Any byte after the SEIPD packet in the input is refused.
    if (TRY(outer_->byte())) return fail(Error("crypt: unexpected data after message"));
    return ok();
  }

  // Damaged ciphertext can garble the packets inside before the MDC is reached; checking
  // the MDC then names the real cause.
  Error diagnose(const Error& err) {
    // Errors that already name their cause, or that came before the SEIPD reader existed, are kept
    // as they are.
    if (err.is(ErrIntegrity) || err.is(ErrTruncated) || err.is(base::ErrCanceled) ||
        err.is(base::ErrDeadlineExceeded) || !seipd_)
      return err;
    // Reads on from where the SEIPD reader stands to its end; an integrity failure found there
    // replaces the original error.
    if (auto v = seipd_->drain(); !v && v.error().is(ErrIntegrity)) return v.error();
    return err;
  }

  Result<std::size_t> keep(const Error& err) {
    // Stored so that every later read returns the same diagnosed error.
    failed_ = diagnose(err);
    return fail(*failed_);
  }

  base::Context ctx_;
  std::unique_ptr<ByteSource> outer_;
  std::unique_ptr<BodyReader> seipdBody_;
  std::unique_ptr<SeipdReader> seipd_;
  std::unique_ptr<ByteSource> plain_;
  std::unique_ptr<BodyReader> compBody_;
  std::unique_ptr<base::Reader> decomp_;
  std::unique_ptr<ByteSource> compSrc_;
  std::unique_ptr<BodyReader> literal_;
  std::optional<Error> failed_;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<base::Reader>> Cipher::decrypt(const base::Context& ctx, base::Reader& in,
                                                      const base::SecretBuffer& passphrase) {
  auto r = std::make_unique<MessageReader>(ctx, in);
  // Open errors get the "crypt: decrypt:" prefix, wrapping the cause.
  if (auto s = r->open(passphrase); !s) return fail(Errorf("crypt: decrypt: %w", s.error()));
  return std::unique_ptr<base::Reader>(std::move(r));
}

Result<std::unique_ptr<base::Reader>> decrypt(const base::Context& ctx, base::Reader& in,
                                              const base::SecretBuffer& passphrase) {
  // Uses a default-constructed Cipher.
  return Cipher().decrypt(ctx, in, passphrase);
}

}  // namespace kelmor::crypt
