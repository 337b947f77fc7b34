#pragma once
// Whole-archive readers: decrypt when needed, decompress, walk the tar members, and
// check what follows the end-of-archive blocks.

#include <functional>
#include <memory>
#include <string>

#include "archive/bufio.hpp"
#include "archive/compress.hpp"
#include "archive/tar.hpp"
#include "base/context.hpp"
#include "base/secret.hpp"
#include "crypt/cipher.hpp"

namespace kelmor::archive {

// Called for each member with its header and content reader.
using MemberFunc = std::function<base::Status(const TarHeader& header, base::Reader& content)>;

// The plain (decrypted) stream of an archive: the input itself when it starts with a
// compression signature, else its decryption. Owns its stages; src is borrowed.
class PlainReader : public base::Reader {
 public:
  base::Result<std::size_t> read(std::span<unsigned char> buf) override;
  bool encrypted() const { return decrypted_ != nullptr; }

 private:
  friend base::Result<std::unique_ptr<PlainReader>> plainWith(const base::Context&,
                                                              crypt::Decryptor*, base::Reader&,
                                                              const base::SecretBuffer&);
  std::unique_ptr<CancelReader> cancel_;
  std::unique_ptr<BufReader> buffered_;
  std::unique_ptr<base::Reader> decrypted_;
};

// decryptor may be null (the built-in cipher).
base::Result<std::unique_ptr<PlainReader>> plainWith(const base::Context& ctx,
                                                     crypt::Decryptor* decryptor,
                                                     base::Reader& src,
                                                     const base::SecretBuffer& passphrase);

// Reads the rest of a stream; anything but zero bytes is an error.
base::Status drain(base::Reader& r);
// Every member of a tar stream, each name checked with SafeName, then the stream drained.
base::Status eachMember(const base::Context& ctx, base::Reader& stream, const MemberFunc& fn);
// After the tar stream: reads the plain stream to its end, which completes the integrity
// check, and closes the decoder; returns the compression kind.
base::Result<std::string> finishScan(base::Reader& plain, Decompressed& dec);

// Scans an archive; returns its compression kind.
base::Result<std::string> Scan(const base::Context& ctx, base::Reader& src,
                               const base::SecretBuffer& passphrase, const MemberFunc& fn);
// decoder and decryptor may be null (the built-in ones).
base::Result<std::string> scanWith(const base::Context& ctx, Decoder* decoder,
                                   crypt::Decryptor* decryptor, base::Reader& src,
                                   const base::SecretBuffer& passphrase, const MemberFunc& fn);

// Reads every member of the archive file to its end.
base::Result<std::string> Validate(const base::Context& ctx, const std::string& path,
                                   const base::SecretBuffer& passphrase);

// Writes the plain compressed archive of an encrypted one; output empty: next to the
// input, named after its stem and kind. Returns the kind.
base::Result<std::string> DecryptFile(const base::Context& ctx, const std::string& input,
                                      const std::string& output,
                                      const base::SecretBuffer& passphrase);

// A new empty file ".kelmor-XXXXXX" (mode 0600) in dir; returns its path and descriptor.
base::Result<std::pair<std::string, base::Fd>> createTemp(const std::string& dir);

}  // namespace kelmor::archive
