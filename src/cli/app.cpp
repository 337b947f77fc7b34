/*
 * Runs one command-line invocation. Execute resolves the command word, parses the options, answers
 * help and version, applies the logging settings, checks the catalog action and calls runCommand.
 * Failures come back as errors. ExitCode and errorCode map them to exit codes and JSON codes.
 * PrintError writes them as plain text, or as a JSON diagnostic when the raw arguments ask for
 * --format json.
 */
#include "cli/app.hpp"

#include <unistd.h>

#include "base/format.hpp"
#include "cli/errors.hpp"
#include "cli/help.hpp"
#include "cli/options.hpp"
#include "cli/setup.hpp"
#include "logger/logger.hpp"

namespace kelmor::cli {

using base::Errorf;
using base::fail;
using base::Result;
using base::Status;

namespace {

std::string_view stripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

// Structured diagnostics stay on only while Execute runs.
struct StructuredDiagnostics {
  explicit StructuredDiagnostics(bool on) { logger::SetStructuredDiagnostics(on); }
  ~StructuredDiagnostics() { logger::SetStructuredDiagnostics(false); }
};

}  // namespace

// The first argument that names a command is taken as the command, and every other argument keeps
// its order. Before it, only global options may appear. One without '=' takes the next argument as
// its value: with a global option G, '--G run list' treats run as G's value and resolves to list.
Result<ResolvedCommand> resolveCommand(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (findCommand(a)) {
      ResolvedCommand r{a, {}};
      r.args.reserve(args.size() - 1);
      for (std::size_t j = 0; j < args.size(); ++j)
        if (j != i) r.args.push_back(args[j]);
      return r;
    }
    // Help and version flags end the search. '--help run' resolves to no command, and all the
    // arguments are passed on.
    if (a == "--help" || a == "-h" || a == "--version" || a == "-version" || a == "-v") break;
    if (!a.empty() && a[0] == '-') {
      std::string_view head = a;
      auto eq = head.find('=');
      bool hasValue = eq != std::string_view::npos;
      if (hasValue) head = head.substr(0, eq);
      const Option* opt = findOption(stripDashes(head));
      if (!opt || opt->group != kGlobalGroup)
        return fail("cli: put operation options after the command");
      if (!hasValue) ++i;  // its value
      continue;
    }
    return fail(Errorf("cli: unknown command %q; see kelmor help", a));
  }
  return ResolvedCommand{"", args};
}

bool requestedJSON(const std::vector<std::string>& args) {
  std::string name;
  // A failed resolution leaves name empty, and flagSet is then asked for the empty name. A line
  // that does not resolve is still searched for --format.
  if (auto r = resolveCommand(args)) name = r->name;
  FlagSet parser = flagSet(name);
  std::string format;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.empty() || a[0] != '-' || a == "-") continue;
    std::string_view body = stripDashes(a);
    auto eq = body.find('=');
    std::string_view key = eq == std::string_view::npos ? body : body.substr(0, eq);
    const Option* opt = parser.lookup(key);
    if (!opt) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (!opt->isBoolean()) {
      if (i + 1 >= args.size()) continue;
      value = args[++i];
    }
    // Each --format overwrites the one before it. A boolean option without '=' takes no value.
    if (opt->name == "format") format = value;
  }
  return format == "json";
}

Status count(const std::vector<std::string>& args, std::size_t n) {
  if (args.size() == n) return base::ok();
  if (n == 0) return fail("cli: unexpected arguments; see --help for usage");
  return fail(Errorf("cli: expected %d %s; see --help for usage", n,
                     n == 1 ? "argument" : "arguments"));
}

Status checkAction(const Command* cmd, const std::vector<std::string>& args) {
  if (!cmd || cmd->name != "catalog") return base::ok();
  if (args.empty())
    return fail("cli: choose a catalog action: sync, unlock, or resolve; see kelmor help catalog");
  if (!cmd->findAction(args[0]))
    return fail(Errorf("cli: unknown catalog action %q; see kelmor help catalog", args[0]));
  return base::ok();
}

Result<bool> showInformation(Runtime& rt, const Command* cmd,
                             const std::vector<std::string>& args, const std::string& version,
                             const std::string& revision) {
  // The version command answers only when --help is not also given, so 'kelmor version --help'
  // falls through to help on version.
  const bool isVersion = cmd && cmd->name == "version" && !rt.env.help;
  if (isVersion) TRY(count(args, 0));
  if (isVersion || rt.env.version) {
    base::json::Value data;
    data["version"] = version;
    data["revision"] = revision;
    std::string line = base::Sprintf("kelmor %s (%s)", logger::displayText(version),
                                     logger::displayText(revision));
    TRY(rt.emitAtLevel("version", data, line, "info"));
    return true;
  }
  if (cmd && cmd->name == "help") {
    TRY(rt.help(args));
    return true;
  }
  if (!cmd) {
    TRY(rt.help({}));
    return true;
  }
  if (rt.env.help) {
    std::vector<std::string> topic{std::string(cmd->name)};
    // A command with actions gets its first argument as a second topic word: 'catalog unlock
    // --help' asks for help on catalog unlock.
    if (!cmd->actions.empty() && !args.empty()) topic.push_back(args[0]);
    TRY(rt.help(topic));
    return true;
  }
  return false;
}

Status Execute(const base::Context& ctx, const std::vector<std::string>& args,
               const std::string& version, const std::string& revision) {
  ResolvedCommand resolved = TRY(resolveCommand(args));
  // cmd is null only when no command word was found. In that case showInformation prints general
  // help and returns true, so *cmd below is reached only with a command.
  const Command* cmd = findCommand(resolved.name);
  ParsedFlags parsed = TRY(parseFlags(resolved.name, resolved.args));
  // Follows the parsed JSON output setting and switches off when Execute returns, on every path.
  StructuredDiagnostics structured(parsed.env.jsonOutput());

  static base::FdWriter stdoutWriter(1);
  Runtime rt;
  rt.ctx = ctx;
  rt.env = std::move(parsed.env);
  rt.out = &stdoutWriter;
  rt.outTerminal = ::isatty(1) == 1;
  rt.command = resolved.name;

  if (rt.env.given("state-dir") && rt.env.stateDir.empty())
    return fail("cli: --state-dir requires a directory");
  TRY(rt.env.expandPaths());
  // Help and version are answered before log level and color are applied and before the catalog
  // action is checked.
  if (TRY(showInformation(rt, cmd, parsed.args, version, revision))) return base::ok();
  TRY(logger::SetLevelFromString(rt.env.logLevel));
  TRY(logger::SetColorModeFromString(rt.env.color));
  TRY(checkAction(cmd, parsed.args));
  return runCommand(rt, *cmd, parsed.args);
}

int ExitCode(const base::Error& err) {
  // Order matters. Cancellation wins over every other cause. A reported command error is mapped by
  // its cause. The unavailable-command check comes before the 'cli:' prefix test, so such an error
  // exits with 1 whatever its message.
  if (err.is(base::ErrCanceled)) return 130;
  if (auto* reported = base::asError<ReportedCommandError>(err)) return ExitCode(reported->cause);
  if (err.is(ErrCatalogConflict)) return 4;
  if (err.is(ErrOperationPending)) return 3;
  if (base::asError<UnavailableCommandError>(err)) return 1;
  if (err.message().starts_with("cli:")) return 2;
  if (err.is(ErrNoRows)) return 2;
  return 1;
}

std::string errorCode(const base::Error& err) {
  if (err.is(base::ErrCanceled)) return "CANCELED";
  if (err.is(ErrConfirmationRequired)) return "CONFIRMATION_REQUIRED";
  if (err.is(ErrCatalogConflict)) return "CONFLICT";
  if (err.is(ErrOperationPending)) return "PENDING";
  // Anything ExitCode maps to 2, including ErrNoRows and 'cli:' messages, is reported as
  // INVALID_ARGUMENT. CONFIRMATION_REQUIRED has a code here but is not tested in ExitCode.
  if (ExitCode(err) == 2) return "INVALID_ARGUMENT";
  return "FAILED";
}

base::json::Value errorObject(const base::Error& err) {
  base::json::Value data;
  data["code"] = errorCode(err);
  data["message"] = err.message();
  data["exit_code"] = ExitCode(err);
  return data;
}

void PrintError(const std::vector<std::string>& args, const base::Error& err) {
  if (requestedJSON(args)) {
    (void)logger::WriteDiagnostic("error", errorObject(err));
    return;
  }
  logger::Error(err.message());
}

}  // namespace kelmor::cli
