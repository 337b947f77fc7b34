/*
 * Renders help text from the command and option tables. The overview prints fixed command groups
 * and then the global options; per-command help builds usage lines, description, actions, option
 * groups and examples. Every entry goes through helpEntry, which puts a label in a 28-column left
 * field and wraps the description to 79 columns with wrapHanging. Option labels come from show,
 * which applies a command's per-option overrides. helpText checks the arguments of "kelmor help"
 * before CommandActionUsage renders.
 */
#include "cli/help.hpp"

#include "base/format.hpp"
#include "cli/options.hpp"

namespace kelmor::cli {

namespace {

// Total width of wrapped help lines; wrapExample wraps at 76 instead, leaving room for the
// two-character " \" continuation it adds.
constexpr std::size_t kWidth = 79;
// Column where descriptions start. A label longer than 24 characters, so more than 26 with its
// two-space indent, gets a line of its own.
constexpr std::size_t kColumn = 28;

// Option groups print in this order. A group name missing here is never printed, and a group with
// no options prints no heading.
constexpr std::string_view kGroupOrder[] = {
    "Options",           "Remote options",      "Archive options", "Passphrase options",
    "Retrieval options", "Performance options", "Global options"};

constexpr std::string_view kRemoteNote =
    "REMOTE... takes a comma-separated list and may be repeated. If --from or --to is given, no "
    "other remote is accessed.";

// Returns an empty view for empty or all-whitespace input, otherwise the slice from the first to
// the last non-whitespace character.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

struct OverviewEntry {
  std::string_view left, right;
};
struct OverviewGroup {
  std::string_view title;
  std::vector<OverviewEntry> entries;
};

// The overview groups its commands on its own terms; delete and undelete are left out.
const std::vector<OverviewGroup>& overviewGroups() {
  // Built once on first use.
  static const std::vector<OverviewGroup> groups = {
      {"Backup sets",
       {{"create SET PATH...", "register a new backup set"},
        {"configure SET", "change the settings of a set"},
        {"run SET", "create a snapshot and upload it"},
        {"retry SET", "resume interrupted work"},
        {"restore SET", "restore a snapshot into a directory"},
        {"import SET", "add an existing archive to a set"},
        {"move SET", "copy a set's history to another remote"},
        {"storage-class SET", "change the AWS storage class of a snapshot"},
        {"cleanup SET|--all", "delete local copies already stored remotely"}}},
      {"Inspection",
       {{"list", "list known sets"},
        {"status [SET]", "show state, size, and estimated cost"},
        {"history SET", "list the snapshots of a set"},
        {"browse SET", "list the files in a snapshot"}}},
      {"Catalogs",
       {{"catalog sync [SET]", "discover sets, or synchronize one catalog"},
        {"catalog unlock SET", "open a downloaded catalog"},
        {"catalog resolve SET", "review or settle catalog conflicts"},
        {"catalog ACTION SET", "pull, push, reconcile, or abandon"}}},
      {"Standalone files",
       {{"archive PATH...", "create an encrypted archive"},
        {"decrypt FILE", "decrypt an archive to a compressed tar"},
        {"extract FILE", "unpack an archive into a new directory"},
        {"upload FILE", "upload a file to a bucket"},
        {"download KEY", "download an object from a bucket"},
        {"check", "test access to a bucket"}}},
      {"Other",
       {{"state migrate", "move state from the legacy location"},
        {"help [COMMAND [ACTION]]", "show help for a command"},
        {"version", "show version information"}}},
  };
  return groups;
}

// Only leading and trailing bracket characters are dropped and inner ones stay; "[SET]" becomes
// "SET".
std::string stripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Greedy word wrap: runs of whitespace collapse to one space, the first line starts with first and
// later lines with next, and the prefix counts toward width. A word moves to a new line only when
// the current line already holds a word, so an overlong word stays where it is. Example: width 10,
// first "> ", text "aa bb cc" gives "> aa bb cc", exactly 10, on one line. There is no trailing
// line feed.
std::string wrapHanging(std::string_view text, std::string_view first, std::string_view next,
                        std::size_t width) {
  std::string out;
  std::string line;
  bool lineHasWord = false;
  const char* ws = " \t\n\r\f\v";
  std::size_t i = 0;
  while (true) {
    i = text.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    auto end = text.find_first_of(ws, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    i = end;
    // The first prefix is added only once a word exists, so empty or all-whitespace text returns
    // an empty string without the prefix.
    if (!lineHasWord && out.empty() && line.empty()) line = first;
    // The 1 is the joining space.
    if (lineHasWord && line.size() + 1 + word.size() > width) {
      out += line;
      out += '\n';
      line = next;
      lineHasWord = false;
    }
    if (lineHasWord) line += ' ';
    line += word;
    lineHasWord = true;
  }
  if (!lineHasWord) return out;
  out += line;
  return out;
}

// Example: left "list" becomes "  list" padded with spaces to column 28, and the description
// starts there; wrapped description lines are indented 28 spaces.
std::string helpEntry(std::string_view left, std::string_view right) {
  std::string col = "  ";
  col += left;
  const std::string indent(kColumn, ' ');
  // kColumn - 2 keeps at least two spaces between the label and the description; a longer label
  // stands alone and the whole description starts on the next line.
  if (col.size() > kColumn - 2) return col + "\n" + wrapHanging(right, indent, indent, kWidth);
  col.resize(kColumn, ' ');
  return wrapHanging(right, col, indent, kWidth);
}

// Each line break becomes a shell continuation " \" followed by a two-space indent, so a wrapped
// example stays one command.
std::string wrapExample(std::string_view text) {
  std::string wrapped = wrapHanging(text, "  ", "  ", 76);
  std::string out;
  for (char c : wrapped) {
    if (c == '\n') out += " \\\n  ";
    else out += c;
  }
  return out;
}

// A name missing from the table yields an empty ShownOption, whose empty group matches nothing in
// kGroupOrder, so it is never printed. A command override replaces the value placeholder, usage or
// group only where that override field is not empty.
ShownOption show(const Command* command, std::string_view name) {
  ShownOption s;
  const Option* opt = findOption(name);
  if (!opt) return s;
  s.name = std::string(opt->name);
  const OptionHelp* over = nullptr;
  if (command) {
    auto it = command->overrides.find(opt->name);
    if (it != command->overrides.end()) over = &it->second;
  }
  auto written = [](std::string_view n) {
    // One-letter names get one dash: transfer-workers with aliases "j" and "jobs" and value "N" is
    // shown as "-j, --jobs, --transfer-workers N".
    return std::string(n.size() == 1 ? "-" : "--") + std::string(n);
  };
  for (auto a : opt->aliases) s.label += written(a) + ", ";
  s.label += written(opt->name);
  std::string_view value = over && !over->value.empty() ? over->value : opt->value;
  if (!value.empty()) {
    s.label += ' ';
    s.label += value;
  }
  s.usage = std::string(over && !over->usage.empty() ? over->usage : opt->usage);
  s.group = std::string(over && !over->group.empty() ? over->group : opt->group);
  return s;
}

// The command's own options in its order, kept only if the action lists them when an action is
// given, followed by all global options in table order. A null command shows only the globals,
// with no overrides.
std::vector<ShownOption> helpOptions(const Command* command, const HelpAction* action) {
  std::vector<ShownOption> shown;
  if (command) {
    for (auto name : command->options) {
      if (action) {
        bool applies = false;
        for (auto a : action->options) applies = applies || a == name;
        if (!applies) continue;
      }
      shown.push_back(show(command, name));
    }
  }
  for (const Option& o : optionTable())
    if (o.group == kGlobalGroup) shown.push_back(show(command, o.name));
  return shown;
}

std::string Usage() {
  std::string out = "usage: kelmor [global options] COMMAND [ARGS] [options]\n";
  out += "\nEncrypted archives and incremental cloud backups.\n";
  for (const OverviewGroup& g : overviewGroups()) {
    out += "\n";
    out += g.title;
    out += ":\n";
    for (const OverviewEntry& e : g.entries) out += helpEntry(e.left, e.right) + "\n";
  }
  out += "\nGlobal options:\n";
  for (const Option& o : optionTable()) {
    if (o.group != kGlobalGroup) continue;
    ShownOption s = show(nullptr, o.name);
    out += helpEntry(s.label, s.usage) + "\n";
  }
  out += "\nRun 'kelmor help COMMAND' for the options of a command.\n";
  return out;
}

// A name missing from the command table renders with an empty placeholder command, so its help
// still has a usage line, global options and an Examples heading. For "state" without an action,
// the migrate action is shown.
std::string CommandActionUsage(std::string_view name, std::string_view actionName) {
  Command unknown;
  unknown.name = name;
  const Command* cmd = findCommand(name);
  if (!cmd) cmd = &unknown;
  if (cmd->name == "state" && actionName.empty()) actionName = "migrate";

  // An action name the command does not have falls back to the whole command's help.
  const HelpAction* action = actionName.empty() ? nullptr : cmd->findAction(actionName);
  std::string title(cmd->name);
  std::vector<std::string> synopsis, description, examples;
  if (action) {
    title += " ";
    title += action->name;
    synopsis.emplace_back(action->arguments);
    description.assign(action->description.begin(), action->description.end());
    std::string prefix = "kelmor " + title;
    // An example belongs to the action when its text starts with "kelmor COMMAND ACTION"; if none
    // does, one is made from the action's arguments with outer brackets dropped.
    for (auto ex : cmd->help.examples)
      if (ex.starts_with(prefix)) examples.emplace_back(ex);
    if (examples.empty()) {
      std::string made = prefix;
      if (!action->arguments.empty()) made += " " + stripBrackets(action->arguments);
      examples.push_back(made);
    }
  } else {
    synopsis.assign(cmd->help.synopsis.begin(), cmd->help.synopsis.end());
    description.assign(cmd->help.description.begin(), cmd->help.description.end());
    examples.assign(cmd->help.examples.begin(), cmd->help.examples.end());
  }
  // An empty synopsis still gives one usage line, "usage: kelmor NAME [options]".
  if (synopsis.empty()) synopsis.emplace_back();

  std::string out;
  for (std::size_t i = 0; i < synopsis.size(); ++i) {
    // trim drops the trailing space that an empty synopsis leaves.
    std::string line = std::string(trim("kelmor " + title + " " + synopsis[i])) + " [options]";
    // Later synopses are aligned under the first with seven spaces, and wrapped lines indent nine.
    out += wrapHanging(line, i == 0 ? "usage: " : "       ", "         ", kWidth);
    out += "\n";
  }
  for (const auto& p : description) {
    out += "\n";
    out += wrapHanging(p, "", "", kWidth);
    out += "\n";
  }
  // Actions are listed only in the whole-command help, not in an action's own help.
  if (!action && !cmd->actions.empty()) {
    out += "\nActions:\n";
    for (const HelpAction& a : cmd->actions) {
      std::string left = std::string(trim(std::string(a.name) + " " + std::string(a.arguments)));
      out += helpEntry(left, a.summary) + "\n";
    }
  }
  // The placeholder is passed as null so no command options or overrides are shown for it.
  std::vector<ShownOption> shown = helpOptions(cmd == &unknown ? nullptr : cmd, action);
  for (std::string_view group : kGroupOrder) {
    bool any = false;
    for (const ShownOption& s : shown) {
      if (s.group != group) continue;
      if (!any) {
        out += "\n";
        out += group;
        out += ":\n";
        any = true;
      }
      out += helpEntry(s.label, s.usage) + "\n";
    }
    // The note about REMOTE lists follows the remote options once, and only when that group
    // printed.
    if (any && group == "Remote options") {
      out += "\n";
      out += wrapHanging(kRemoteNote, "  ", "  ", kWidth);
      out += "\n";
    }
  }
  // The heading is printed even when there are no examples.
  out += "\nExamples:\n";
  for (const auto& ex : examples) out += wrapExample(ex) + "\n";
  return out;
}

// No arguments, or only -h or --help, gives the overview. A second argument must be an action of
// the command, and more than two arguments are refused.
base::Result<std::string> helpText(const std::vector<std::string>& args) {
  if (args.empty() || (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")))
    return Usage();
  const Command* cmd = findCommand(args[0]);
  if (!cmd) return base::fail(base::Errorf("cli: unknown help command %q", args[0]));
  if (args.size() > 2 || (args.size() == 2 && !cmd->findAction(args[1])))
    return base::fail("cli: help accepts one command or a catalog/state operation");
  return CommandActionUsage(args[0], args.size() == 2 ? std::string_view(args[1]) : "");
}

}  // namespace kelmor::cli
