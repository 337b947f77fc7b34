#pragma once
// Small file helpers of the backup service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"
#include "cloud/store.hpp"

namespace kelmor::backup::internal {

// The whole content of a small file; a missing file wraps fsutil::ErrNotExist.
base::Result<std::string> readFile(const std::string& path, std::int64_t limit = 16 << 20);
// Creates a directory and its missing parents with the given mode.
base::Status makeDirs(const std::string& path, unsigned mode);
// A new empty file "<dir>/<prefix>XXXXXX" (mode 0600).
base::Result<std::pair<std::string, base::Fd>> makeTempFile(const std::string& dir,
                                                            const std::string& prefix);
// A new directory "<dir>/<prefix>XXXXXX" (mode 0700).
base::Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix);
// rename(2) with the system's error wording.
base::Status renamePath(const std::string& from, const std::string& to);
// unlink(2); a missing file is fine.
base::Status removeFile(const std::string& path);
bool exists(const std::string& path);

// Copies a downloaded body into a temporary file next to output, hashing it on the way,
// and publishes it under output (never replacing a file) only when its size and its hash
// are the expected ones; otherwise fails with `mismatch`. Without a hash (an object whose
// uploader recorded none) only the size is checked. The meter shows `label`.
base::Status fetchVerified(const base::Context& ctx, cloud::Download& download,
                           const std::string& output, const std::string& label,
                           std::int64_t size, std::optional<std::string_view> hash,
                           std::string_view mismatch);

}  // namespace kelmor::backup::internal
