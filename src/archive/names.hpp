#pragma once
// Safe names inside snapshots and archives, the symlink rule, and archive file stems.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::archive {

// A relative, slash-separated, valid UTF-8 name without backslash, colon or NUL that
// never climbs out; returns its lexically cleaned form.
base::Result<std::string> SafeName(std::string_view name);

// A symlink at `link` (a snapshot path) may point anywhere inside the snapshot tree and
// nowhere outside it.
base::Status checkSymlink(std::string_view link, std::string_view target);

// Whether path equals base or lies below it (absolute paths, compared after cleaning).
bool Within(std::string_view path, std::string_view base);

// The wrapper name of an archive file: its base name without the archive suffix.
std::string Stem(std::string_view fileName);

// Lexical cleaning of a slash-separated path ("" becomes ".").
std::string cleanName(std::string_view name);

}  // namespace kelmor::archive
