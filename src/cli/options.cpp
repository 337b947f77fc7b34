/*
 * Defines the option table and the parser that fills an AppCmdEnv from command-line arguments.
 * Each Option points at one AppCmdEnv member through a variant of member pointers, and setValue
 * and Option::bind dispatch on that member's type: string, bool, 64-bit integer, or a list type
 * with its own set. parseFlags first reorders the arguments so options come before a "--" and
 * positionals after it; FlagSet::parse then resets every bound option to its default, applies the
 * given ones and records their names in env.present; last, the format and progress values are
 * checked.
 */
#include "cli/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/format.hpp"
#include "cli/commands.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::cli {

using base::Errorf;
using base::fail;
using base::Result;
using base::Status;

namespace {

// Empty view for empty or all-whitespace input, otherwise the slice between the first and last
// non-whitespace characters.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Removes any number of leading dashes, so reorder looks up "---x" as "x"; FlagSet::parse later
// rejects a name that still starts with a dash.
std::string_view stripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

// The whole string when it has no '='.
std::string_view beforeEquals(std::string_view s) {
  auto eq = s.find('=');
  return eq == std::string_view::npos ? s : s.substr(0, eq);
}

using E = AppCmdEnv;

// Table order is the order of the global options in help.
const std::vector<Option>& table() {
  // Each entry gives name, aliases, value placeholder, help group, usage, target member and
  // default. "class" and "storage-class" both write storageClass, so either spelling sets the same
  // value. Only string members use the default; the others reset to false, 0 or empty.
  static const std::vector<Option> options = {
      {"class", {}, "CLASS", "Options", "new AWS storage class", &E::storageClass, ""},
      {"file", {}, "FILE", "Options", "local archive to import", &E::file, ""},
      {"key", {}, "KEY", "Options", "object key (default with --file: the file name)", &E::key,
       ""},
      {"into", {}, "DIR", "Options", "unpack into DIR, which must not exist", &E::into, ""},
      {"snapshot", {}, "ID", "Options", "snapshot ID, or 'latest' (default: latest)",
       &E::snapshot, "latest"},
      {"full", {}, "", "Options", "create a full snapshot (default)", &E::full, ""},
      {"incremental", {}, "", "Options", "store only the changes since the baseline",
       &E::incremental, ""},
      {"root", {}, "NAME=PATH", "Options", "bind root NAME to directory PATH; repeatable",
       &E::root, ""},
      {"baseline", {}, "ID", "Options", "use snapshot ID as the next incremental's baseline",
       &E::baseline, ""},
      {"path", {}, "PATH", "Options", "list entries under PATH (default: the roots)", &E::path,
       ""},
      {"recursive", {}, "", "Options", "include all descendants", &E::recursive, ""},
      {"refresh", {}, "", "Options", "query the remotes for archive availability", &E::refresh,
       ""},
      {"all", {}, "", "Options", "process every set", &E::all, ""},
      {"cancel", {}, "", "Options", "cancel unfinished restore tasks", &E::cancel, ""},
      {"dry-run", {}, "", "Options", "list the files without deleting them", &E::dryRun, ""},
      {"now", {}, "", "Options", "delete permanently now, without the trash period", &E::now,
       ""},
      {"keep", {}, "local|remote", "Options", "settle conflicts using local or remote values",
       &E::keep, ""},
      {"authority", {}, "REMOTE", "Options", "make the catalog on REMOTE authoritative",
       &E::authority, ""},
      {"archive", {}, "FILE", "Options", "use the completed archive moved to FILE", &E::archive,
       ""},
      {"date", {}, "DATE", "Options", "original backup time, in RFC 3339 format", &E::date, ""},
      {"deep-verify", {}, "", "Options", "compare content with the uploaded copy, not size",
       &E::deepVerify, ""},
      {"output", {}, "FILE", "Options", "write the archive to FILE, which must not exist",
       &E::output, ""},
      {"force", {}, "", "Options", "replace an existing object", &E::force, ""},
      {"storage-class", {}, "CLASS", "Archive options", "AWS storage class of snapshots",
       &E::storageClass, ""},
      {"remote", {}, "", "Options", "search --from remotes (deprecated: use catalog sync)",
       &E::remote, ""},
      {"assume-yes", {}, "", "Options", "answer yes to all confirmations", &E::assumeYes, ""},
      {"to", {}, "REMOTE...", "Remote options", "limit bucket access to REMOTE", &E::to, ""},
      {"from", {}, "REMOTE...", "Remote options", "limit bucket access to REMOTE", &E::from, ""},
      {"catalog-to", {}, "REMOTE|local", "Remote options",
       "where to keep the catalog (default: the first --to remote)", &E::catalogTo, ""},
      {"compression", {}, "FORMAT", "Archive options",
       "compression: xz, gzip, or bzip2 (default: xz)", &E::compression, ""},
      {"compression-level", {}, "N", "Archive options", "compression level, 1 to 9 (default: 6)",
       &E::compressionLevel, ""},
      {"prefix", {}, "PREFIX", "Archive options", "name prefix: kelmor or plov (default: kelmor)",
       &E::prefix, ""},
      {"archive-mode", {}, "MODE", "Archive options",
       "buffering: auto, memory, or stream (default: auto)", &E::archiveMode, ""},
      {"incremental-storage-class", {}, "CLASS", "Archive options",
       "AWS storage class of incremental snapshots (default: --storage-class)",
       &E::incrementalStorageClass, ""},
      {"chunked", {}, "", "Archive options", "upload in chunks using bounded local space",
       &E::chunked, ""},
      {"spool-max", {}, "SIZE", "Archive options",
       "local space for chunks (default: 128MiB, min: 2MiB)", &E::spoolMax, ""},
      {"keep-archive", {}, "", "Archive options", "keep the local archive after a successful upload",
       &E::keepArchive, ""},
      {"passphrase-file", {}, "FILE", "Passphrase options",
       "read the archive passphrase from FILE ('-': stdin)", &E::passphraseFile, ""},
      {"archive-passphrase-file", {}, "ID=FILE", "Passphrase options",
       "read the passphrase of snapshot ID from FILE", &E::archivePassphraseFiles, ""},
      {"catalog-passphrase-file", {}, "FILE", "Passphrase options",
       "read the catalog passphrase from FILE ('-': stdin)", &E::catalogPassphraseFile, ""},
      {"request-retrieval", {}, "", "Retrieval options",
       "allow charged cold retrieval without asking", &E::requestRetrieval, ""},
      {"retrieval", {}, "TIER", "Retrieval options",
       "tier: bulk, standard, or expedited (default: bulk)", &E::retrieval, "bulk"},
      {"days", {}, "N", "Retrieval options", "keep retrieved copies for N days (default: 3)",
       &E::days, ""},
      {"memory-max", {}, "SIZE", "Performance options",
       "memory limit (default: half of available memory, or 128MiB)", &E::memoryMax, ""},
      {"transfer-workers", {"j", "jobs"}, "N", "Performance options",
       "run up to N transfers at once (default: 4)", &E::transferWorkers, ""},
      {"hash-workers", {}, "N", "Performance options", "hash up to N files at once (default: 4)",
       &E::hashWorkers, ""},
      {"config", {}, "FILE", kGlobalGroup, "read settings from FILE", &E::config, ""},
      {"state-dir", {}, "DIR", kGlobalGroup, "keep local state in DIR", &E::stateDir, ""},
      {"env", {}, "FILE", kGlobalGroup, "load credentials from FILE", &E::env, ""},
      {"format", {}, "FORMAT", kGlobalGroup, "output format: plain or json (default: plain)",
       &E::format, "plain"},
      {"progress", {}, "MODE", kGlobalGroup, "progress: auto, plain, or off (default: auto)",
       &E::progress, "auto"},
      {"color", {}, "WHEN", kGlobalGroup, "color: auto, yes, or no (default: auto)", &E::color,
       "auto"},
      {"log-level", {"L"}, "LEVEL", kGlobalGroup,
       "debug, info, warn, error, or silent (default: info)", &E::logLevel, "info"},
      {"help", {"h"}, "", kGlobalGroup, "show this help", &E::help, ""},
      {"version", {"v"}, "", kGlobalGroup, "show version information", &E::version, ""},
  };
  return options;
}

// Built once from the table. emplace keeps the first entry for a key, so if a name and an alias
// collide, the earlier option in the table wins.
const std::map<std::string_view, const Option*, std::less<>>& optionMap() {
  static const auto byName = [] {
    std::map<std::string_view, const Option*, std::less<>> m;
    for (const Option& o : table()) {
      m.emplace(o.name, &o);
      for (auto a : o.aliases) m.emplace(a, &o);
    }
    return m;
  }();
  return byName;
}

// The option as the user typed it, for messages: "--days" from "--days=x".
std::string typedName(std::string_view arg) { return std::string(beforeEquals(arg)); }

// Strings take the value as it is, even when empty; bools go through parseBool, integers through
// parseInteger, and list types through their own set. Messages name the option as typed, so "-L=x"
// and "--log-level=x" report differently.
Status setValue(AppCmdEnv& env, const Option& opt, std::string_view typed,
                std::string_view value) {
  return std::visit(
      [&](auto field) -> Status {
        using F = decltype(field);
        if constexpr (std::is_same_v<F, std::string E::*>) {
          env.*field = std::string(value);
        } else if constexpr (std::is_same_v<F, bool E::*>) {
          auto b = parseBool(value);
          if (!b) return fail(Errorf("invalid boolean value %q for %s", value, typed));
          env.*field = *b;
        } else if constexpr (std::is_same_v<F, std::int64_t E::*>) {
          auto n = parseInteger(value);
          if (!n) return fail(Errorf("invalid value %q for %s: %v", value, typed, n.error()));
          env.*field = *n;
        } else {
          // List types accumulate: bind emptied them before parsing, so each repeat of the option
          // adds to the earlier values.
          auto st = (env.*field).set(value);
          if (!st) return fail(Errorf("invalid value %q for %s: %w", value, typed, st.error()));
        }
        return base::ok();
      },
      opt.field);
}

}  // namespace

// A view of the function-local static table, valid for the rest of the program.
std::span<const Option> optionTable() { return table(); }

const Option* findOption(std::string_view nameOrAlias) {
  auto& m = optionMap();
  auto it = m.find(nameOrAlias);
  return it == m.end() ? nullptr : it->second;
}

// Resets the member to the option's default: strings to defaultValue, bools to false, integers to
// 0, list types to empty. parse calls this for every bound option first, so a reused env keeps
// nothing from an earlier parse.
void Option::bind(AppCmdEnv& env) const {
  std::visit(
      [&](auto f) {
        using F = decltype(f);
        if constexpr (std::is_same_v<F, std::string E::*>) {
          env.*f = std::string(defaultValue);
        } else if constexpr (std::is_same_v<F, bool E::*>) {
          env.*f = false;
        } else if constexpr (std::is_same_v<F, std::int64_t E::*>) {
          env.*f = 0;
        } else {
          env.*f = {};
        }
      },
      field);
}

// --- list types ---

Status Destinations::set(std::string_view value) {
  // Splits on commas and trims each piece. An empty piece, as in "a,,b" or a trailing comma, fails
  // before any name is added. Names keep their order without duplicates, across repeats too: "a,b"
  // then "b,c" gives a, b, c.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto comma = value.find(',', start);
    auto piece = trimSpace(value.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start));
    if (piece.empty()) return fail("cli: empty remote name");
    pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (auto& p : pieces) {
    bool seen = false;
    for (auto& n : names_) seen = seen || n == p;
    if (!seen) names_.push_back(std::move(p));
  }
  return base::ok();
}

// Joined with bare commas, no spaces.
std::string Destinations::str() const {
  std::string s;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i) s += ',';
    s += names_[i];
  }
  return s;
}

// Splits at the first '=', so the path may itself contain '='; both sides must be non-empty.
// Repeating the same NAME=PATH is accepted, and a different path for a known name fails.
Status Mappings::set(std::string_view value) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size())
    return fail("cli: expected NAME=PATH");
  std::string name(value.substr(0, eq));
  std::string path(value.substr(eq + 1));
  auto it = entries_.find(name);
  if (it != entries_.end() && it->second != path)
    return fail(Errorf("cli: conflicting mapping for %q", name));
  entries_[name] = std::move(path);
  return base::ok();
}

// --- AppCmdEnv ---

bool AppCmdEnv::given(std::string_view name) const {
  // parse records the name as typed, alias or canonical, so every spelling is checked. A name
  // missing from the table is looked up literally.
  const Option* opt = findOption(name);
  if (!opt) return present.contains(std::string(name));
  if (present.contains(std::string(opt->name))) return true;
  for (auto a : opt->aliases)
    if (present.contains(std::string(a))) return true;
  return false;
}

Status AppCmdEnv::expandPaths() {
  // Only these path-valued fields are expanded; "-" is left as is, meaning standard input.
  for (std::string* p : {&output, &into, &file, &archive, &passphraseFile, &catalogPassphraseFile}) {
    if (p->empty() || *p == "-") continue;
    *p = TRY(fsutil::Expand(*p));
  }
  return base::ok();
}

// The string overrides are passed as they are, empty when not given; the integer ones only when
// given, so an explicit 0 stays distinct from absence.
config::Overrides AppCmdEnv::overrides() const {
  config::Overrides o;
  o.compression = compression;
  o.prefix = prefix;
  o.archiveMode = archiveMode;
  o.memoryMax = memoryMax;
  if (given("compression-level")) o.compressionLevel = compressionLevel;
  if (given("hash-workers")) o.hashWorkers = hashWorkers;
  if (given("transfer-workers")) o.transferWorkers = transferWorkers;
  return o;
}

Status AppCmdEnv::applyTo(config::Config& cfg) const {
  return config::ApplyOverrides(cfg, overrides());
}

// --- value parsers ---

Result<bool> parseBool(std::string_view t) {
  // Only these twelve spellings are accepted; anything else, including "yes" or an empty value, is
  // invalid syntax.
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False")
    return false;
  return fail("invalid syntax");
}

// Accepts an optional sign, then an optional base prefix: 0x, 0o, 0b in either case, or a bare
// leading 0 for octal; "0" alone stays decimal zero. Digits must fit the base, so "09" fails, and
// "0x" alone is invalid syntax. The limit is INT64_MAX, or 2^63 for negatives, so
// "-9223372036854775808" parses but "9223372036854775808" is out of range.
Result<std::int64_t> parseInteger(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 lowercases an ASCII letter, so "0X" is accepted like "0x".
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16, t.remove_prefix(2);
    else if (p == 'o') base = 8, t.remove_prefix(2);
    else if (p == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
  }
  if (t.empty()) return fail("invalid syntax");
  std::uint64_t v = 0;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  bool overflow = false;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return fail("invalid syntax");
    if (d >= base) return fail("invalid syntax");
    // Tests v * base + d <= limit without overflowing. After an overflow the remaining digits are
    // still checked, so a bad character later in the string reports invalid syntax instead of out
    // of range.
    if (v > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      overflow = true;
    else
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow) return fail("value out of range");
  // 0 - v wraps in unsigned arithmetic, and the conversion back is modular in C++20, so v = 2^63
  // becomes INT64_MIN.
  if (negative) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}


// --- parser ---

FlagSet::FlagSet(std::string name, const std::vector<std::string_view>& options)
    : name_(std::move(name)) {
  // The global options are always bound, plus the command's own; command option names missing from
  // the table are skipped.
  auto bindOne = [&](const Option& o) {
    bound_[o.name] = &o;
    for (auto a : o.aliases) bound_[a] = &o;
  };
  for (const Option& o : table())
    if (o.group == kGlobalGroup) bindOne(o);
  for (auto n : options)
    if (const Option* o = findOption(n)) bindOne(*o);
}

const Option* FlagSet::lookup(std::string_view name) const {
  auto it = bound_.find(name);
  return it == bound_.end() ? nullptr : it->second;
}

// Reads options until the first argument that is not one: anything not starting with '-', or a
// lone "-"; a "--" is consumed and ends the options. One or two dashes work for any name. A
// boolean given bare is set to true and accepts "=false"; any other option takes its value after
// '=' or from the next argument. The arguments left over are returned.
Result<std::vector<std::string>> FlagSet::parse(AppCmdEnv& env,
                                                const std::vector<std::string>& args) const {
  // bound_ holds aliases too, so some options are reset more than once, which gives the same
  // result.
  for (auto& [n, o] : bound_) o->bind(env);
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(Errorf("bad flag syntax: %s", s));
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* opt = lookup(name);
    if (!opt) return fail(Errorf("flag provided but not defined: %s", typedName(s)));
    if (opt->isBoolean()) {
      TRY(setValue(env, *opt, typedName(s), hasValue ? value : "true"));
    } else {
      if (!hasValue) {
        if (i >= args.size()) return fail(Errorf("flag needs an argument: %s", s));
        value = args[i++];
      }
      TRY(setValue(env, *opt, typedName(s), value));
    }
    // Recorded without dashes as typed, alias or canonical; AppCmdEnv::given checks every
    // spelling.
    env.present.insert(std::string(name));
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

// A command missing from the table gets only the global options.
FlagSet flagSet(std::string_view command) {
  const Command* cmd = findCommand(command);
  static const std::vector<std::string_view> none;
  return FlagSet(std::string(command), cmd ? cmd->options : none);
}

// Lets options follow positionals: options are moved ahead, then "--", then the positionals, so
// "FILE --output OUT" becomes "--output OUT -- FILE". An option that takes a value and has no '='
// moves together with the next argument. Flags the command does not bind fail here, pointing to
// its help. Everything after a "--" in the input is positional, even when it starts with a dash.
Result<std::vector<std::string>> reorder(const FlagSet& parser,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> options, positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    // Empty arguments and a lone "-" are positionals.
    if (a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    std::string_view head = beforeEquals(a);
    const Option* opt = parser.lookup(stripDashes(head));
    if (!opt)
      return fail(Errorf("cli: unsupported flag %s; see kelmor help %s", a, parser.name()));
    options.push_back(a);
    // Equal sizes mean the argument contains no '='.
    if (head.size() == a.size() && !opt->isBoolean()) {
      if (i + 1 >= args.size()) return fail(Errorf("cli: %s requires a value", a));
      options.push_back(args[++i]);
    }
  }
  // Always appended, so parse stops here and returns exactly the positionals.
  options.emplace_back("--");
  options.insert(options.end(), positional.begin(), positional.end());
  return options;
}

Result<ParsedFlags> parseFlags(std::string_view command, const std::vector<std::string>& args) {
  ParsedFlags out;
  FlagSet parser = flagSet(command);
  auto ordered = TRY(reorder(parser, args));
  auto rest = parser.parse(out.env, ordered);
  // Parser messages get the "cli: " prefix with the original kept as cause; reorder's errors
  // already carry it.
  if (!rest) return fail(base::Error::withCause("cli: " + rest.error().message(), rest.error()));
  out.args = std::move(*rest);
  TRY(normalizeOutput(command, out.env));
  return out;
}

// Validates only and changes nothing: table and csv are allowed only for status, and progress must
// be auto, plain or off.
Status normalizeOutput(std::string_view command, const AppCmdEnv& env) {
  const auto& f = env.format;
  if (f != "plain" && f != "json" && f != "table" && f != "csv")
    return fail(Errorf("cli: unknown output format %q", f));
  if ((f == "table" || f == "csv") && command != "status")
    return fail(Errorf("cli: %s supports --format=plain or json", command));
  const auto& p = env.progress;
  if (p != "auto" && p != "plain" && p != "off")
    return fail("cli: progress must be auto, plain or off");
  return base::ok();
}

}  // namespace kelmor::cli
