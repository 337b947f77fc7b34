/*
 * Turns a TOML file into a Config and checks it. Load reads the file, parses it with toml++ and
 * hands the root to decode, which walks the known tables through Decoder. Decoder type-checks each
 * key and reports bad values with their line, column and dotted path. Load does not validate.
 * ProviderEnv fills provider gaps from the environment, ApplyOverrides merges command-line values
 * and ends in Validate, and ResolveBudget clamps worker counts for the memory budget.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/format.hpp"
#include "base/io.hpp"

namespace kelmor::config {

namespace {

using base::Errorf;
using base::fail;

// Names a node type for error messages; node types not listed, such as none, read as "nothing".
std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// A value of the wrong type, reported like the parser's own errors.
base::Error typeError(const toml::node& n, std::string_view key, std::string_view want) {
  // The position is the start of the offending node's source region, matching the parser's own
  // line and column style.
  const auto& at = n.source().begin;
  return Errorf("line %d, column %d: %s: expected %s, found %s", at.line, at.column, key, want,
                typeName(n.type()));
}

// Builds the dotted path shown in errors: ("remotes.x", "bucket") gives "remotes.x.bucket", and an
// empty table name gives the bare key for top-level entries.
std::string join(std::string_view table, std::string_view key) {
  return table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
}

// Decodes the known keys of one table; unknown keys are ignored.
class Decoder {
 public:
  // Holds a reference to the table, so a Decoder must not outlive the parsed root.
  explicit Decoder(const toml::table& t, std::string name) : t_(t), name_(std::move(name)) {}

  // An absent key leaves out untouched, so values from Defaults survive; a present key of the
  // wrong type fails.
  base::Status text(std::string_view key, std::string& out) const {
    const toml::node* n = t_.get(key);
    if (!n) return base::ok();
    auto v = n->as_string();
    if (!v) return fail(typeError(*n, join(name_, key), "string"));
    out = v->get();
    return base::ok();
  }
  base::Status integer(std::string_view key, std::int64_t& out) const {
    const toml::node* n = t_.get(key);
    if (!n) return base::ok();
    auto v = n->as_integer();
    if (!v) return fail(typeError(*n, join(name_, key), "integer"));
    out = v->get();
    return base::ok();
  }
  base::Status int32(std::string_view key, std::int32_t& out) const {
    // Seeding with the current value keeps an absent key within range, so the lookup below runs
    // only for a key that is present. For example, days = 3000000000 is rejected with its
    // position.
    std::int64_t v = out;
    TRY(integer(key, v));
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      const auto& at = t_.get(key)->source().begin;
      return fail(Errorf("line %d, column %d: %s: %d out of range for a 32-bit integer", at.line,
                         at.column, join(name_, key), v));
    }
    out = static_cast<std::int32_t>(v);
    return base::ok();
  }
  base::Status boolean(std::string_view key, bool& out) const {
    const toml::node* n = t_.get(key);
    if (!n) return base::ok();
    auto v = n->as_boolean();
    if (!v) return fail(typeError(*n, join(name_, key), "boolean"));
    out = v->get();
    return base::ok();
  }
  // A sub-table; nullptr when absent.
  base::Result<const toml::table*> table(std::string_view key) const {
    const toml::node* n = t_.get(key);
    if (!n) return static_cast<const toml::table*>(nullptr);
    auto v = n->as_table();
    if (!v) return fail(typeError(*n, join(name_, key), "table"));
    return static_cast<const toml::table*>(v);
  }
  const std::string& name() const { return name_; }

 private:
  const toml::table& t_;
  std::string name_;
};

// Named remotes under [remotes.*] and the [aws] and [b2] tables share these keys.
base::Status decodeProvider(const toml::table& t, const std::string& name, Provider& p) {
  Decoder d(t, name);
  TRY(d.text("kind", p.kind));
  TRY(d.text("bucket", p.bucket));
  TRY(d.text("region", p.region));
  TRY(d.text("endpoint", p.endpoint));
  TRY(d.text("storage_class", p.storageClass));
  TRY(d.boolean("allow_insecure_http", p.allowInsecureHttp));
  return base::ok();
}

// Top-level tables and keys not named here are ignored. Each entry under remotes must itself be a
// table.
base::Status decode(const toml::table& root, Config& cfg) {
  Decoder top(root, "");
  if (auto t = TRY(top.table("remotes"))) {
    for (auto&& [key, node] : *t) {
      std::string name(key.str());
      auto pt = node.as_table();
      if (!pt) return fail(typeError(node, "remotes." + name, "table"));
      Provider p;
      TRY(decodeProvider(*pt, "remotes." + name, p));
      cfg.remotes[name] = p;
    }
  }
  if (auto t = TRY(top.table("archive"))) {
    Decoder d(*t, "archive");
    TRY(d.text("prefix", cfg.archive.prefix));
    TRY(d.text("compression", cfg.archive.compression));
    // Read as a 64-bit integer without a range check here; Validate enforces 1..9 later.
    TRY(d.integer("compression_level", cfg.archive.level));
    TRY(d.text("mode", cfg.archive.mode));
  }
  if (auto t = TRY(top.table("memory"))) TRY(Decoder(*t, "memory").text("max", cfg.memory.max));
  if (auto t = TRY(top.table("workers"))) {
    Decoder d(*t, "workers");
    TRY(d.integer("hash", cfg.workers.hash));
    TRY(d.integer("transfer", cfg.workers.transfer));
  }
  if (auto t = TRY(top.table("backup"))) {
    Decoder d(*t, "backup");
    TRY(d.text("full_storage_class", cfg.backup.fullClass));
    TRY(d.text("incremental_storage_class", cfg.backup.incrementalClass));
    TRY(d.text("trash_period", cfg.backup.trashPeriod));
  }
  if (auto t = TRY(top.table("aws"))) TRY(decodeProvider(*t, "aws", cfg.aws));
  if (auto t = TRY(top.table("b2"))) TRY(decodeProvider(*t, "b2", cfg.b2));
  if (auto t = TRY(top.table("catalog"))) {
    Decoder d(*t, "catalog");
    TRY(d.boolean("encrypted", cfg.catalog.encrypted));
    TRY(d.text("directory", cfg.catalog.directory));
    TRY(d.text("prefix", cfg.catalog.prefix));
  }
  if (auto t = TRY(top.table("cold"))) {
    Decoder d(*t, "cold");
    // Uses the 32-bit reader because days is an int32 field.
    TRY(d.int32("days", cfg.cold.days));
    TRY(d.text("tier", cfg.cold.tier));
  }
  return base::ok();
}

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// An unset variable and an empty one both read as "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// missing is true only for ENOENT, which lets Load tell an absent default file from other open
// errors. Reads continue in 64 KiB chunks until EOF and are retried after EINTR.
base::Result<std::string> readFile(const std::string& path, bool& missing) {
  missing = false;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    missing = errno == ENOENT;
    return fail(base::sysError("open", path, errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::sysError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Config Defaults() { return Config{}; }

base::Result<Config> Load(std::string_view path) {
  Config cfg = Defaults();
  bool named = !path.empty();
  // An empty path means the default location, after home expansion.
  std::string p = named ? TRY(ExpandHome(path)) : TRY(DefaultPath());
  bool missing = false;
  auto text = readFile(p, missing);
  if (!text) {
    // A missing default file yields plain defaults, but a missing file named by the caller is an
    // error.
    if (missing && !named) return cfg;
    return fail(text.error());
  }
  toml::table root;
  try {
    root = toml::parse(*text, p);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(Errorf("config: parse TOML: %w",
                       base::Error(base::Sprintf("line %d, column %d: %s", at.line, at.column,
                                                 std::string(e.description())))));
  }
  if (auto st = decode(root, cfg); !st) return fail(Errorf("config: parse TOML: %w", st.error()));
  return cfg;
}

base::Result<std::chrono::nanoseconds> TrashPeriod(const Config& cfg) {
  // Per the message, "0" and "24h" pass, while "500ms" fails for being below one second, as does
  // any negative value or unparsable text.
  auto d = ParseDuration(cfg.backup.trashPeriod);
  if (!d || d->count() < 0 || (d->count() > 0 && *d < std::chrono::seconds(1)))
    return fail("config: trash_period must be 0 or a duration of at least 1s, such as 24h");
  return *d;
}

// Returns the first failing check. The tier is compared lower-cased, so "Bulk" passes.
base::Status Validate(const Config& cfg) {
  const auto& a = cfg.archive;
  if (a.prefix != "kelmor" && a.prefix != "plov")
    return fail("config: prefix must be kelmor or plov");
  if (a.compression != "gzip" && a.compression != "bzip2" && a.compression != "xz")
    return fail("config: compression must be xz, gzip or bzip2");
  if (a.level < 1 || a.level > 9) return fail("config: compression level must be 1..9");
  if (a.mode != "auto" && a.mode != "memory" && a.mode != "stream")
    return fail("config: archive mode must be auto, memory or stream");
  if (cfg.workers.hash <= 0 || cfg.workers.transfer <= 0)
    return fail("config: worker counts must be positive");
  auto tier = lower(cfg.cold.tier);
  if (tier != "bulk" && tier != "standard" && tier != "expedited")
    return fail("config: unsupported retrieval tier");
  if (cfg.cold.days <= 0) return fail("config: cold days must be positive");
  TRY(TrashPeriod(cfg));
  return base::ok();
}

// Values already in the config win over the environment; AWS then falls back to region us-east-1
// and class STANDARD.
void ProviderEnv(Config& cfg) {
  auto& aws = cfg.aws;
  if (aws.bucket.empty()) aws.bucket = env("AWS_BUCKET_NAME");
  if (auto r = env("AWS_REGION"); !r.empty() && aws.region.empty()) aws.region = r;
  if (auto c = env("AWS_STORAGE_CLASS"); !c.empty() && aws.storageClass.empty())
    aws.storageClass = c;
  if (aws.region.empty()) aws.region = "us-east-1";
  if (aws.storageClass.empty()) aws.storageClass = "STANDARD";

  auto& b2 = cfg.b2;
  if (b2.bucket.empty()) b2.bucket = env("B2_BUCKET_NAME");
  if (b2.endpoint.empty()) b2.endpoint = env("B2_BUCKET_ENDPOINT");
  if (!b2.endpoint.empty() && b2.endpoint.find("://") == std::string::npos)
    b2.endpoint = "https://" + b2.endpoint;
  if (b2.region.empty()) {
    // An endpoint s3.REGION.host.tld names its region second.
    std::string_view host = b2.endpoint;
    // Continuing the example, the host "s3.r1.host.tld" yields region "r1"; a host with no dot
    // leaves the region empty.
    if (host.starts_with("https://")) host.remove_prefix(8);
    auto dot = host.find('.');
    if (dot != std::string_view::npos) {
      auto rest = host.substr(dot + 1);
      b2.region = std::string(rest.substr(0, rest.find('.')));
    }
  }
}

base::Status ApplyOverrides(Config& cfg, const Overrides& o) {
  // Empty strings and unset optionals mean "no override".
  if (!o.compression.empty()) cfg.archive.compression = o.compression;
  if (!o.prefix.empty()) cfg.archive.prefix = o.prefix;
  if (o.compressionLevel && *o.compressionLevel != 0) cfg.archive.level = *o.compressionLevel;
  if (!o.archiveMode.empty()) cfg.archive.mode = o.archiveMode;
  if (!o.memoryMax.empty()) cfg.memory.max = o.memoryMax;
  // Any non-positive numeric override is rejected before the worker counts are applied. The merged
  // result is then checked as a whole by Validate.
  if ((o.compressionLevel && *o.compressionLevel <= 0) || (o.hashWorkers && *o.hashWorkers <= 0) ||
      (o.transferWorkers && *o.transferWorkers <= 0))
    return fail("cli: numeric overrides must be positive");
  if (o.hashWorkers) cfg.workers.hash = *o.hashWorkers;
  if (o.transferWorkers) cfg.workers.transfer = *o.transferWorkers;
  return Validate(cfg);
}

base::Result<memory::Budget> ResolveBudget(const Config& cfg,
                                           const memory::AvailableFunc& available) {
  // Counts beyond int range are as invalid as non-positive ones.
  auto count = [](std::int64_t n) {
    // The clamp fits 64-bit counts into an int without wrapping: 5000000000 becomes 2147483647,
    // and -7 becomes -1.
    return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                               : static_cast<int>(std::max<std::int64_t>(n, -1));
  };
  return memory::Resolve(cfg.memory.max, count(cfg.workers.hash), count(cfg.workers.transfer),
                         available);
}

}  // namespace kelmor::config
