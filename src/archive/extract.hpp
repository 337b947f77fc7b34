#pragma once
// Extraction: every write goes through a confined directory handle, member names are
// checked again, hard links are made after all members and directory metadata last,
// deepest first.

#include <string>

#include "archive/compress.hpp"
#include "base/context.hpp"
#include "base/secret.hpp"
#include "crypt/cipher.hpp"
#include "fsutil/dir_handle.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"

namespace kelmor::archive {

struct ExtractOptions {
  Decoder* decoder = nullptr;             // the built-in decoder when null
  crypt::Decryptor* Decryptor = nullptr;  // the built-in cipher when null
  std::string Input;                      // the archive file
  std::string Output;                     // the directory to create (Extract only)
  const base::SecretBuffer* Password = nullptr;
  bool StripWrapper = false;
  bool Overlay = false;
  bool DeferDirectoryMetadata = false;
  repository::Cataloger* Catalog = nullptr;  // when set, entries are stored there too
  std::string Snapshot;
};

struct Extracted {
  std::string kind;
  model::Manifest manifest;
};

// Creates Output holding the archive's content; nothing is left behind on failure.
base::Result<Extracted> Extract(const base::Context& ctx, const ExtractOptions& o);
// Extracts Input into an existing directory; returns the compression kind.
base::Result<std::string> ExtractInto(const base::Context& ctx, const std::string& dir,
                                      model::Manifest& manifest, const ExtractOptions& o);
// Extracts a bare tar stream; what follows its end must be zero bytes.
base::Status ExtractTarInto(const base::Context& ctx, base::Reader& src, const std::string& dir,
                            model::Manifest& manifest, const ExtractOptions& o);

// Every existing ancestor of name must be a directory.
base::Status safeParents(const fsutil::DirHandle& root, std::string_view name);

}  // namespace kelmor::archive
