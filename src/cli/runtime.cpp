/*
 * Holds the output helpers of the command-line Runtime. In JSON mode each emitted event is written
 * as a versioned object on out and counted in emitted; otherwise its text is written as human text
 * at a log level, and empty text writes nothing. activity messages go to standard error, either
 * errOut or fd 2, and are dropped in JSON mode or when progress is off.
 */
#include "cli/runtime.hpp"

#include <unistd.h>

#include "backup/service.hpp"
#include "base/format.hpp"
#include "cloud/s3/store.hpp"
#include "logger/progress.hpp"
#include "cli/help.hpp"
#include "logger/logger.hpp"

namespace kelmor::cli {

using base::Status;

namespace {

Status writeText(base::Writer& w, std::string_view s) {
  // Writer takes bytes, so the string's characters are reinterpreted in place.
  return w.write({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

// {"restore", "--into"} becomes "restore --into".
std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

}  // namespace

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

int eventVersion(std::string_view kind) {
  // The catalog event kinds are version 3; every other kind is 2.
  if (kind == "catalog_state" || kind == "catalog_sync_error" || kind == "catalog_sync_summary")
    return 3;
  return 2;
}

std::string eventLine(std::string_view kind, const base::json::Value& data) {
  base::json::Value ev;
  ev["version"] = eventVersion(kind);
  ev["kind"] = std::string(kind);
  ev["data"] = data;
  // A trailing newline ends each event, so the events can be read line by line.
  return base::json::dump(ev) + "\n";
}

base::json::Value operationResult(std::string_view command, std::string_view state,
                                  std::string_view set, std::string_view path,
                                  std::string_view key) {
  base::json::Value v;
  v["command"] = std::string(command);
  v["state"] = std::string(state);
  // Empty fields are left out of the object rather than written as empty strings.
  if (!set.empty()) v["set"] = std::string(set);
  if (!path.empty()) v["path"] = std::string(path);
  if (!key.empty()) v["key"] = std::string(key);
  return v;
}

Status Runtime::emitAtLevel(std::string_view kind, const base::json::Value& data,
                            std::string_view text, std::string_view level) {
  if (env.jsonOutput()) {
    TRY(writeText(*out, eventLine(kind, data)));
    ++emitted;
    return base::ok();
  }
  // Events that carry no human text, such as help in JSON mode, print nothing here.
  if (text.empty()) return base::ok();
  return logger::WriteHumanText(ctx, *out, text, outTerminal, level);
}

Status Runtime::result(std::string_view text) {
  // In JSON mode result writes no event at all.
  if (env.jsonOutput()) return base::ok();
  return logger::WriteHumanText(ctx, *out, text, outTerminal, "info");
}

Status Runtime::emptyResult(std::string_view noun) {
  return result(base::Sprintf("No %s found.", noun));
}

Status Runtime::completed(std::string_view path, std::string_view key, std::string_view text) {
  return emit("result", operationResult(command, "COMPLETED", setID, path, key), text);
}

Status Runtime::activity(std::string_view text) {
  if (env.jsonOutput() || env.progress == "off" || !logger::ProgressEnabled()) return base::ok();
  // Colour or terminal handling follows whether fd 2 is a terminal, since activity messages go to
  // standard error.
  if (errOut) return logger::WriteHumanText(ctx, *errOut, text, ::isatty(2) == 1, "info");
  base::FdWriter err(2);
  return logger::WriteHumanText(ctx, err, text, ::isatty(2) == 1, "info");
}

Status Runtime::help(const std::vector<std::string>& args) {
  std::string text = TRY(helpText(args));
  if (env.jsonOutput()) {
    base::json::Value data;
    data["command"] = joinArgs(args);
    data["text"] = text;
    return emit("help", data, "");
  }
  return writeText(*out, text);
}

}  // namespace kelmor::cli
