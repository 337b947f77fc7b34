/*
 * Reads, writes and parses a set's operation-result file, and checks the state words it may hold.
 * RecordResult turns a command's outcome into a Condition. A successful create saves NEW, success
 * of any other operation removes the file, and an error picks a state and a next-step action from
 * the error kind and its message. Writing goes through toJson, which stamps the version. Reading
 * goes through parseVersion1 and then decodeOperationResult, which reject anything that is not
 * version 1 or holds an unknown state.
 */
#include "backup/result.hpp"

#include <array>

#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;
namespace json = base::json;

namespace {

// Only these eleven states can be parsed back; TRASH and DELETING are not listed, so a file
// holding either is rejected.
constexpr std::array<std::string_view, 11> kSavedStates = {
    kStateNew,    kStateLocal,   kStateStale,   kStatePaused,   kStateSynced,    kStateFailed,
    kStateLocked, kStateRunning, kStateWaiting, kStateConflict, kStatePublishing};

// Every shape fault in a result file gives this same error, so a caller cannot tell a wrong
// version from a malformed field.
Error unsupportedVersion() { return Error("backup: unsupported operation-result version"); }

// The file must be a version 1 object; what else it holds is checked by its readers.
Result<json::Value> parseVersion1(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(unsupportedVersion());
  const json::Value* version = json::find(*v, "version");
  // The version must be a JSON integer equal to kOperationResultVersion; a missing key or a string
  // such as "1" fails the same way as a wrong number.
  if (!version || !version->is_number_integer() ||
      version->get<std::int64_t>() != kOperationResultVersion)
    return fail(unsupportedVersion());
  return std::move(*v);
}

void putCondition(json::Value& v, const Condition& c) {
  // State is always written, even when empty, while empty reason, action and operation are
  // omitted; the decoder reads absent or null keys back as empty strings.
  v["state"] = c.State;
  if (!c.Reason.empty()) v["reason"] = c.Reason;
  if (!c.Action.empty()) v["action"] = c.Action;
  if (!c.Operation.empty()) v["operation"] = c.Operation;
}

}  // namespace

Result<SetState> ParseSetState(std::string_view text) {
  for (auto s : kSavedStates)
    if (s == text) return SetState(s);
  return fail(Errorf("backup: unknown set state %q", text));
}

json::Value toJson(const Condition& c) {
  json::Value v = json::Value::object();
  putCondition(v, c);
  return v;
}

json::Value toJson(const OperationResult& r) {
  json::Value v = json::Value::object();
  v["version"] = kOperationResultVersion;
  putCondition(v, r.Result);
  v["at"] = json::fromTime(r.At);
  return v;
}

Result<OperationResult> decodeOperationResult(std::string_view text) {
  json::Value v = TRY(parseVersion1(text));
  OperationResult r;
  // Leaves out untouched when the key is absent or null and fails on any non-string value.
  auto text_ = [&](const char* key, std::string& out) -> Status {
    const json::Value* f = json::find(v, key);
    if (!f || f->is_null()) return base::ok();
    if (!f->is_string()) return fail(unsupportedVersion());
    out = f->get<std::string>();
    return base::ok();
  };
  std::string state;
  TRY(text_("state", state));
  // A missing state leaves the text empty, which is not one of the listed words, so ParseSetState
  // rejects the file.
  r.Result.State = TRY(ParseSetState(state));
  TRY(text_("reason", r.Result.Reason));
  TRY(text_("action", r.Result.Action));
  TRY(text_("operation", r.Result.Operation));
  // An absent or null "at" keeps the default time; any value toTime cannot read fails as an
  // unsupported version.
  if (const json::Value* at = json::find(v, "at"); at && !at->is_null()) {
    auto t = json::toTime(*at);
    if (!t) return fail(unsupportedVersion());
    r.At = *t;
  }
  return r;
}

Result<std::optional<OperationResult>> ReadOperationResult(const std::string& directory) {
  auto text = internal::readFile(fsutil::joinPath(directory, kOperationResultFile));
  if (!text) {
    // No file means no recorded result and gives nullopt; any other read error, and any decode
    // error, is returned as a failure.
    if (fsutil::isNotExist(text.error())) return std::optional<OperationResult>();
    return fail(text.error());
  }
  return std::optional<OperationResult>(TRY(decodeOperationResult(*text)));
}

Result<std::optional<base::Time>> ParseDate(std::string_view text) {
  if (text.empty()) return std::optional<base::Time>();
  auto t = base::parseRFC3339(text);
  if (!t) return fail("backup: date must use RFC3339");
  return std::optional<base::Time>(*t);
}

Status Service::RecordResult(const Context& ctx, const std::string& operation,
                             const std::optional<Error>& err) const {
  // A command that stopped only to ask for confirmation leaves any saved result as it was.
  if (err && err->is(ErrConfirmationRequired)) return base::ok();
  const std::string file = path(kOperationResultFile);
  auto existing = internal::readFile(file);
  if (existing) {
    // An existing file that is not version 1 stops the update, so a result this code cannot read
    // is neither overwritten nor removed.
    TRY(parseVersion1(*existing));
  } else if (!fsutil::isNotExist(existing.error())) {
    return fail(existing.error());
  }

  OperationResult result;
  result.At = now();
  result.Result.Operation = operation;
  if (!err) {
    // Success of anything but create clears an earlier failure by deleting the file.
    if (operation != "create") return internal::removeFile(file);
    result.Result.State = SetState(kStateNew);
    return saveJob(ctx, file, toJson(result));
  }
  Condition& c = result.Result;
  // The error kind picks the base state: catalog conflict first, then cancellation or pending work
  // as PAUSED, and FAILED for anything else.
  if (err->is(ErrCatalogConflict)) {
    c.State = kStateConflict;
    c.Action = "kelmor catalog resolve " + Set.Name;
  } else if (err->is(base::ErrCanceled) || err->is(ErrOperationPending)) {
    c.State = kStatePaused;
    c.Action = "kelmor retry " + Set.Name;
  } else {
    c.State = kStateFailed;
    c.Action = "Inspect the error before retrying.";
  }
  c.Reason = err->message();
  // The message text overrides the kind: a failed download whose reason mentions "retrieval in
  // progress" becomes WAITING even if it was first classed as FAILED.
  if (c.Reason.find("retrieval in progress") != std::string::npos) {
    c.State = kStateWaiting;
    c.Action = "Repeat the " + operation + " command when readable.";
  }
  // Restore and import actions are replaced last, after WAITING may have been set; import changes
  // only a PAUSED action.
  if (operation == "restore" && (c.State == kStatePaused || c.State == kStateWaiting))
    c.Action = "Repeat the restore command, or run kelmor restore " + Set.ID + " --cancel.";
  if (operation == "import" && c.State == kStatePaused) c.Action = "Repeat the import command.";
  return saveJob(ctx, file, toJson(result));
}

}  // namespace kelmor::backup
