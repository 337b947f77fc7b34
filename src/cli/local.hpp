#pragma once
// Commands on single files and objects, without a backup set: archive, decrypt and
// extract work on local files; upload, download and check on remote buckets.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cloud/check.hpp"
#include "cli/runtime.hpp"
#include "model/records.hpp"

namespace kelmor::cli {

base::Status localArchive(Runtime& rt, const std::vector<std::string>& args);
base::Status decrypt(Runtime& rt, const std::vector<std::string>& args);
base::Status extract(Runtime& rt, const std::vector<std::string>& args);
base::Status upload(Runtime& rt, const std::vector<std::string>& args);
base::Status download(Runtime& rt, const std::vector<std::string>& args);
base::Status check(Runtime& rt, const std::vector<std::string>& args);

// The outcome of the access check of one remote.
struct ProviderCheck {
  model::Remote remote;
  cloud::CheckReport report;
  std::string setupError;  // building the store failed
  std::optional<base::Error> error;
  bool passed() const { return !error; }
};

// Checks one remote of the registry. The error is one that ends the command (the
// temporary file could not be created); the remote's own failure is in the record.
base::Result<ProviderCheck> checkProvider(Runtime& rt, const model::Remote& remote);
// The plain form of a provider check, one line per step, ending in a newline.
std::string text(const ProviderCheck& check);
// The JSON data of "provider_check".
base::json::Value providerCheckJson(const ProviderCheck& check);

}  // namespace kelmor::cli
