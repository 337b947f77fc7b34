#pragma once
// Help texts: the overview, per-command and per-action help, rendered from the tables.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/commands.hpp"

namespace kelmor::cli {

// One line of option help as a command shows it.
struct ShownOption {
  std::string name;
  std::string label;  // e.g. "-L, --log-level LEVEL"
  std::string usage;
  std::string group;
};

// The overview of all commands.
std::string Usage();
// The help of one command, or of one of its actions when action is not empty.
std::string CommandActionUsage(std::string_view command, std::string_view action);
// What to render for the arguments of "kelmor help ...".
base::Result<std::string> helpText(const std::vector<std::string>& args);

// The options a command (or one of its actions) shows, in order.
std::vector<ShownOption> helpOptions(const Command* command, const HelpAction* action);
// An option as this command shows it (command may be null: no overrides).
ShownOption show(const Command* command, std::string_view option);

std::string helpEntry(std::string_view left, std::string_view right);
std::string wrapHanging(std::string_view text, std::string_view first, std::string_view next,
                        std::size_t width);
std::string wrapExample(std::string_view text);

}  // namespace kelmor::cli
