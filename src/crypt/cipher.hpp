#pragma once
// OpenPGP passphrase encryption (RFC 4880 packets, binary, no armour).
//
// Written messages are always:
//   SKESK v4 (AES-256, iterated+salted S2K with SHA-512 at the largest count, carrying an
//   encrypted random 32-byte session key), then SEIPD v1 with MDC in partial-length chunks,
//   holding one binary literal packet (empty name, date 0). No compression, no AEAD.
// The reader also takes what `gpg --symmetric` writes, but only integrity-protected data.

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/secret.hpp"

namespace kelmor::crypt {

// The passphrase did not open the message.
extern const base::Error ErrIncorrectPassphrase;  // "crypt: incorrect passphrase"
// The modification detection code is missing or does not match.
extern const base::Error ErrIntegrity;  // "crypt: integrity check failed"
// The message ended early.
extern const base::Error ErrTruncated;  // "crypt: truncated message"

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  // Writes the session-key packet to `out` at once and returns the writer of the literal
  // data. Its close() finishes the message; it does not close `out`, which must outlive it.
  virtual base::Result<std::unique_ptr<base::Writer>> encrypt(
      const base::Context& ctx, base::Writer& out, const base::SecretBuffer& passphrase) = 0;
};

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  // Opens the message in `in` (which must outlive the result) and returns the reader of its
  // literal data. The content is unauthenticated until read() has returned 0: the integrity
  // check runs at the end, and a failure is that last read's error.
  virtual base::Result<std::unique_ptr<base::Reader>> decrypt(
      const base::Context& ctx, base::Reader& in, const base::SecretBuffer& passphrase) = 0;
};

class Cipherer : public Encryptor, public Decryptor {};

class Cipher final : public Cipherer {
 public:
  base::Result<std::unique_ptr<base::Writer>> encrypt(
      const base::Context& ctx, base::Writer& out, const base::SecretBuffer& passphrase) override;
  base::Result<std::unique_ptr<base::Reader>> decrypt(
      const base::Context& ctx, base::Reader& in, const base::SecretBuffer& passphrase) override;
};

// The built-in cipher.
base::Result<std::unique_ptr<base::Writer>> encrypt(const base::Context& ctx, base::Writer& out,
                                                    const base::SecretBuffer& passphrase);
base::Result<std::unique_ptr<base::Reader>> decrypt(const base::Context& ctx, base::Reader& in,
                                                    const base::SecretBuffer& passphrase);

}  // namespace kelmor::crypt
