#pragma once
// What handlers call on the runtime: the open set and its writer lock, remotes and their
// stores, passphrases, confirmations and retrieval options.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/secret.hpp"
#include "cli/runtime.hpp"
#include "config/config.hpp"

namespace kelmor::cli {

// "cli: required remote is outside the --from/--to selection"
extern const base::Error ErrRemoteOutOfScope;

using Release = std::function<void()>;

// Opens a set by name or ID as the runtime's service; a set in the trash is refused
// unless the command may look at one.
base::Status openSet(Runtime& rt, const std::string& name);
// The open set's writer lock, never waiting: "cli: set is busy" when another process
// holds it.
base::Result<Release> lock(Runtime& rt);
// Exactly one argument, openSet, lock.
base::Result<Release> requireSet(Runtime& rt, const std::vector<std::string>& args);

// Held by a handler that opened a set: when the handler returns, the catalog passphrase
// is wiped and the writer lock released.
struct SetScope {
  Runtime& rt;
  Release release;
  SetScope(Runtime& r, Release rel) : rt(r), release(std::move(rel)) {}
  SetScope(const SetScope&) = delete;
  SetScope& operator=(const SetScope&) = delete;
  ~SetScope();
};

// A remote of the configuration under the name commands use for it.
struct NamedRemote {
  std::string name;
  config::Provider provider;
};
// Every [remotes.NAME], then "aws" from [aws] and "b2" from [b2] unless a named table
// takes those names; sorted by name.
std::vector<NamedRemote> remoteList(const config::Config& cfg);
// The names of the remotes with a bucket, sorted by byte value.
std::vector<std::string> configuredRemotes(const config::Config& cfg);

// Registry IDs of remote names, in order; binds each in the registry.
base::Result<std::vector<std::string>> remoteIDs(Runtime& rt,
                                                 const std::vector<std::string>& names);
// Sets (or with no names clears) the remote scope; drops stores of the open set outside it.
base::Status selectRemotes(Runtime& rt, const std::vector<std::string>& names);
base::Status checkRemote(Runtime& rt, const std::string& id);
// One store per remote ID for the open set, all sharing the runtime's transfer slots.
base::Status stores(Runtime& rt, const std::vector<std::string>& ids);
// The store of the open set's catalog remote, when it is a remote.
base::Status syncStores(Runtime& rt);
// The name to show for a remote ID.
std::string remoteLabel(Runtime& rt, const std::string& id);

// Reads the catalog passphrase into the open set when its catalog needs one.
base::Status catalogSecretFor(Runtime& rt, const std::string& catalogRemote, bool confirmNew);
// A passphrase from a file ("-": standard input, read once per command) or a hidden
// prompt, asked twice with `confirm`. The caller owns (and wipes) the result.
base::Result<base::SecretBuffer> password(Runtime& rt, const std::string& file,
                                          std::string_view label, bool confirm);
// The passphrase rules for file content: one trailing LF, then one trailing CR, removed;
// the rest must be non-empty and below 1 MiB. `data` is wiped on failure.
base::Result<base::SecretBuffer> passphraseFromFileContent(base::SecretBuffer data);
// Warns when a secret file can be read by group or others.
void warnIfShared(const std::string& path, std::string_view what);

// A yes/no question on standard error, answered on standard input.
base::Status confirm(Runtime& rt, std::string_view prompt, bool assumeYes);
base::Status readConfirmation(const base::Context& ctx, base::Reader& in, base::Writer& out,
                              bool interactive, std::string_view prompt, bool assumeYes);
base::Status readTypedConfirmation(const base::Context& ctx, base::Reader& in,
                                   base::Writer& out, bool interactive, std::string_view what,
                                   bool assumeYes, std::string_view expected);

struct RetrievalOptions {
  bool defaultDays = false;  // --days left out
  std::string tier;
  std::int32_t days = 0;
  bool request = false;  // --request-retrieval
  std::function<base::Status(const base::Context&, std::string_view prompt)> confirm;
};
base::Result<RetrievalOptions> retrieval(Runtime& rt);

// "~" expanded and made absolute.
base::Result<std::string> absolutePath(std::string_view path);

}  // namespace kelmor::cli
