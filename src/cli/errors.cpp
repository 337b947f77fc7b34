/*
 * Builds the command line's error values, each with a detail record and, where there is one, the
 * cause passed as a wrapped error, so sentinel checks still see the cause. setError rewrites only
 * the two set-lookup failures and returns any other error unchanged.
 */
#include "cli/errors.hpp"

#include <memory>

#include "base/format.hpp"

namespace kelmor::cli {

base::Error reportedCommandError(std::string command, const base::Error& cause) {
  auto d = std::make_shared<ReportedCommandError>();
  d->command = std::move(command);
  d->cause = cause;
  std::string msg = d->command + ": incomplete; see report above";
  return base::Error::withDetail(std::move(msg), d, {cause});
}

base::Error setError(std::string_view name, const base::Error& err) {
  std::string msg;
  // Checked in this order, so an error that matches both sentinels gets the ambiguous-name
  // message.
  if (err.is(ErrAmbiguousSetName))
    msg = base::Sprintf("cli: set name %q matches multiple sets; use a UUID from kelmor list", name);
  else if (err.is(ErrNoRows))
    msg = base::Sprintf("cli: unknown set %q; run kelmor list to see known sets", name);
  else
    return err;
  auto d = std::make_shared<SetLookupError>();
  d->name = std::string(name);
  d->cause = err;
  return base::Error::withDetail(std::move(msg), d, {err});
}

base::Error unavailableCommand(std::string_view command) {
  auto d = std::make_shared<UnavailableCommandError>();
  d->command = std::string(command);
  return base::Error::withDetail(
      base::Sprintf("cli: %s is not available in this build yet", command), d);
}

}  // namespace kelmor::cli
