#pragma once
// The command table: names, help texts, accepted options and how much set-up each needs.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelmor::cli {

struct Runtime;

// How much of the run time Execute prepares before the handler runs.
enum class SetupLevel {
  Full = 0,   // configuration, environment, budget, state lock, registry, remotes, deletions
  Local = 1,  // as Full, without the legacy-state check, state lock, registry and deletions
  Bare = 2,   // the configuration file only
};

struct CommandHelp {
  std::vector<std::string_view> synopsis;
  std::string_view summary;
  std::vector<std::string_view> description;
  std::vector<std::string_view> examples;
};

struct HelpAction {
  std::string_view name;
  std::string_view arguments;
  std::string_view summary;
  std::vector<std::string_view> options;
  std::vector<std::string_view> description;
};

// A per-command replacement of an option's help; empty fields keep the table's value.
struct OptionHelp {
  std::string_view usage;
  std::string_view value;
  std::string_view group;
};

using Handler = std::function<base::Status(Runtime&, const std::vector<std::string>&)>;

struct Command {
  std::string_view name;
  Handler run;  // empty until the command's module is built
  CommandHelp help;
  std::vector<HelpAction> actions;
  std::vector<std::string_view> options;
  std::map<std::string_view, OptionHelp, std::less<>> overrides;
  SetupLevel setup = SetupLevel::Full;
  bool recordsResult = false;
  bool listsResults = false;

  const HelpAction* findAction(std::string_view action) const;
};

// All commands in table order.
std::span<const Command> commandTable();
// A command by exact name; nullptr for the empty or an unknown name.
const Command* findCommand(std::string_view name);

// The commands that may open a set that is in the trash.
bool trashedSetAllowed(std::string_view command);

}  // namespace kelmor::cli
