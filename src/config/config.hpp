#pragma once
// The settings of config.toml over their defaults, completed from the environment
// and overridden by command-line options.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/duration.hpp"
#include "config/env_file.hpp"
#include "config/paths.hpp"
#include "memory/budget.hpp"

namespace kelmor::config {

// A remote's provider settings ([aws], [b2], [remotes.NAME]).
struct Provider {
  std::string kind;
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string storageClass;
  // allow_insecure_http: permit a plain http:// endpoint that is not on loopback. Off by
  // default, because credentials and data would then cross the network unencrypted.
  bool allowInsecureHttp = false;
  bool operator==(const Provider&) const = default;
};

struct Config {
  std::map<std::string, Provider> remotes;
  struct Archive {
    std::string prefix = "kelmor";
    std::string compression = "xz";
    std::int64_t level = 6;
    std::string mode = "auto";
  } archive;
  struct Memory {
    std::string max;  // empty: the automatic budget
  } memory;
  struct Workers {
    std::int64_t hash = 4;
    std::int64_t transfer = 4;
  } workers;
  struct Backup {
    std::string fullClass;
    std::string incrementalClass;
    std::string trashPeriod = "24h";
  } backup;
  Provider aws{"aws", "", "", "", ""};
  Provider b2{"b2", "", "", "", ""};
  struct Catalog {
    bool encrypted = true;
    std::string directory;  // empty: the default state directory
    std::string prefix = "kelmor/v2";
  } catalog;
  struct Cold {
    std::int32_t days = 3;
    std::string tier = "Bulk";
  } cold;
};

// The defaults, before any file is read.
Config Defaults();

// Defaults, then the file at `path` (a leading ~ expanded), or at DefaultPath() when
// `path` is empty; a missing default file is no error, a missing named one is.
// TOML syntax and type errors: "config: parse TOML: ..." naming line and column.
base::Result<Config> Load(std::string_view path);

// The configuration's rules, first failure wins.
base::Status Validate(const Config& cfg);

// The trash period: zero, or at least one second.
base::Result<std::chrono::nanoseconds> TrashPeriod(const Config& cfg);

// Completes [aws] and [b2] from AWS_BUCKET_NAME, AWS_REGION, AWS_STORAGE_CLASS,
// B2_BUCKET_NAME and B2_BUCKET_ENDPOINT. Named remotes are left alone.
void ProviderEnv(Config& cfg);

// Command-line options that reach the configuration. Texts apply when non-empty;
// numbers apply when given (an explicitly given number must be positive).
struct Overrides {
  std::string compression{};                       // --compression
  std::string prefix{};                            // --prefix
  std::string archiveMode{};                       // --archive-mode
  std::string memoryMax{};                         // --memory-max
  std::optional<std::int64_t> compressionLevel{};  // --compression-level, when given
  std::optional<std::int64_t> hashWorkers{};       // --hash-workers, when given
  std::optional<std::int64_t> transferWorkers{};   // --transfer-workers / -j / --jobs, when given
};

// Lays the overrides over the configuration, then validates it.
base::Status ApplyOverrides(Config& cfg, const Overrides& overrides);

// The budget of [memory] max and the [workers] counts, with the system's available
// memory when no maximum is set.
base::Result<memory::Budget> ResolveBudget(
    const Config& cfg, const memory::AvailableFunc& available = memory::Available);

}  // namespace kelmor::config
