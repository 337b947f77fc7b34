#pragma once
// Turns a snapshot's inventory into an archive: the tar layout (wrapper directory,
// manifest, deletions, entries in path order), compressed, encrypted, verified, hashed
// and published; or the bare tar stream for chunked uploads.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/compress.hpp"
#include "base/context.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "crypt/cipher.hpp"
#include "fsutil/source.hpp"
#include "memory/budget.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"

namespace kelmor::archive {

inline constexpr std::int64_t kManifestLimit = 4194304;

// Called with the finished file before it is published; an error stops the publication.
using OnReadyFunc = std::function<base::Status(const base::Context& ctx, const std::string& digest,
                                               std::int64_t size, const std::string& path)>;

struct Options {
  base::Time Timestamp;                        // zero: now (Create); required (StreamTar)
  fsutil::SourceReader* Sources = nullptr;     // the file system when null
  Encoder* encoder = nullptr;                  // the built-in encoder when null
  crypt::Encryptor* Encryptor = nullptr;       // the built-in cipher when null
  std::string Output;                          // final path; its stem names the wrapper
  std::string Compression;                     // "xz", "gzip" or "bzip2"
  std::string Mode = "auto";                   // "auto", "memory" or "stream"
  int Level = 6;
  const base::SecretBuffer* Password = nullptr;
  memory::Budget Budget;
  model::Manifest Manifest;  // ID: the snapshot archived; Parent: its parent
  repository::Cataloger* Catalog = nullptr;
  OnReadyFunc OnReady;
  std::vector<std::string> Exclusions;
};

struct Created {
  std::string digest;  // hex SHA-256 of the archive file
  std::int64_t size = 0;
};

base::Result<Created> Create(const base::Context& ctx, Options options);
// Writes the bare tar stream to out (not closed).
base::Status StreamTar(const base::Context& ctx, base::Writer& out, Options options);

// Threads the xz encoder may use at most.
inline constexpr std::uint32_t kMaxXzThreads = 4;

// The xz encoder Create runs under a budget: as many threads (one per core, up to
// kMaxXzThreads) as the budget's reservation rule leaves room for; sizeHint is the input
// size when known (0 otherwise).
base::Result<XzPlan> xzPlanFor(const memory::Budget& budget, int level, std::int64_t sizeHint);

}  // namespace kelmor::archive
