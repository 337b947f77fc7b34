#pragma once
// Command-line options: the option table, the parsed-options record and the parser.

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace kelmor::cli {

// An ordered list of remote names without duplicates (--to, --from).
class Destinations {
 public:
  // Adds the comma-separated names of one option value.
  base::Status set(std::string_view value);
  std::string str() const;  // names joined with ","
  const std::vector<std::string>& names() const { return names_; }
  bool empty() const { return names_.empty(); }

 private:
  std::vector<std::string> names_;
};

// NAME=PATH pairs (--root, --archive-passphrase-file).
class Mappings {
 public:
  base::Status set(std::string_view value);
  std::string str() const { return {}; }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::string, std::string> entries_;
};

// The parsed options of one command line.
struct AppCmdEnv {
  std::string config, stateDir, env, format, progress, color, logLevel;
  bool help = false, version = false;
  Destinations to, from;
  std::string catalogTo, compression;
  std::int64_t compressionLevel = 0;
  std::string prefix, archiveMode, storageClass, incrementalStorageClass;
  bool chunked = false;
  std::string spoolMax;
  bool keepArchive = false;
  std::string passphraseFile, catalogPassphraseFile;
  Mappings archivePassphraseFiles;
  std::string retrieval;
  std::int64_t days = 0;
  bool requestRetrieval = false;
  std::string memoryMax;
  std::int64_t hashWorkers = 0, transferWorkers = 0;
  std::string output, into, file, key, archive, snapshot, path, date, baseline, keep, authority;
  Mappings root;
  bool incremental = false, full = false, recursive = false, refresh = false, remote = false,
       force = false, assumeYes = false, deepVerify = false, all = false, dryRun = false,
       now = false, cancel = false;
  // Option names and aliases actually set on the command line, as typed.
  std::set<std::string> present;

  // Whether the option or one of its aliases was set on the command line.
  bool given(std::string_view name) const;
  bool jsonOutput() const { return format == "json"; }
  // Expands a leading ~ in the path options.
  base::Status expandPaths();
  // The options that reach the configuration.
  config::Overrides overrides() const;
  // Lays those options over the configuration and validates the result.
  base::Status applyTo(config::Config& cfg) const;
};

using OptionField =
    std::variant<std::string AppCmdEnv::*, bool AppCmdEnv::*, std::int64_t AppCmdEnv::*,
                 Destinations AppCmdEnv::*, Mappings AppCmdEnv::*>;

struct Option {
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::string_view value;  // value label in help; empty for booleans
  std::string_view group;
  std::string_view usage;
  OptionField field;
  std::string_view defaultValue;

  bool isBoolean() const { return std::holds_alternative<bool AppCmdEnv::*>(field); }
  // Sets the field to its default.
  void bind(AppCmdEnv& env) const;
};

inline constexpr std::string_view kGlobalGroup = "Global options";

// All options in table order.
std::span<const Option> optionTable();
// An option by name or alias; nullptr when there is none.
const Option* findOption(std::string_view nameOrAlias);

// The option parser of one command: the global options and the command's own.
class FlagSet {
 public:
  FlagSet(std::string name, const std::vector<std::string_view>& options);
  const std::string& name() const { return name_; }
  // The option bound under this name or alias; nullptr when none.
  const Option* lookup(std::string_view name) const;
  // Sets the defaults in env, then parses options up to the first positional argument
  // or "--"; returns the remaining (positional) arguments.
  base::Result<std::vector<std::string>> parse(AppCmdEnv& env,
                                               const std::vector<std::string>& args) const;

 private:
  std::string name_;
  std::map<std::string_view, const Option*, std::less<>> bound_;
};

// The parser of a command by name (global options only for an empty or unknown name).
FlagSet flagSet(std::string_view command);
// Options first, then "--", then the positional arguments in order.
base::Result<std::vector<std::string>> reorder(const FlagSet& parser,
                                               const std::vector<std::string>& args);

struct ParsedFlags {
  AppCmdEnv env;
  std::vector<std::string> args;
};
base::Result<ParsedFlags> parseFlags(std::string_view command,
                                     const std::vector<std::string>& args);
base::Status normalizeOutput(std::string_view command, const AppCmdEnv& env);

// Parsers of the plain value kinds, as the option parser accepts them.
base::Result<bool> parseBool(std::string_view text);
base::Result<std::int64_t> parseInteger(std::string_view text);

}  // namespace kelmor::cli
