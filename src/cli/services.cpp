/*
 * Gives command handlers their working context on a Runtime. openSet builds a backup::Service from
 * the runtime's config, budget and registry and puts it in rt.service; lock, stores, syncStores
 * and catalogSecretFor need that service and fail with "no set is open" without it. Remote names
 * are resolved through remoteList and bound in the registry to IDs. selectRemotes narrows the open
 * set's stores to the --from/--to scope, and stores then builds each missing store. Passphrases
 * come from a file, from standard input (cached per command) or from a console prompt, while
 * confirmations and retrieval options combine flags with the config.
 */
#include "cli/services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "backup/service.hpp"
#include "base/format.hpp"
#include "cli/app.hpp"
#include "cli/commands.hpp"
#include "cli/errors.hpp"
#include "cloud/s3/store.hpp"
#include "cloud/store.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/lock.hpp"
#include "fsutil/password.hpp"
#include "logger/logger.hpp"
#include "model/records.hpp"
#include "repository/registry.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::cli {

using base::Errorf;
using base::fail;
using base::Result;
using base::SecretBuffer;
using base::Status;

const base::Error ErrRemoteOutOfScope =
    base::Error::sentinel("cli: required remote is outside the --from/--to selection");

// --- the open set ---

Status openSet(Runtime& rt, const std::string& name) {
  // The service takes the runtime's shared config, budget and registry pointer, and it becomes
  // rt.service before OpenSet runs, so the set opens in place.
  auto svc = std::make_unique<backup::Service>();
  svc->Config = rt.config;
  svc->Budget = rt.budget;
  svc->Registry = rt.registry;
  rt.service = std::move(svc);
  if (auto st = rt.service->OpenSet(rt.ctx, name, rt.root); !st)
    return fail(setError(name, st.error()));
  const model::Set& set = rt.service->Set;
  rt.setID = set.ID;
  // setID is recorded before this check; a set in the trash is refused unless trashedSetAllowed
  // accepts the current command name.
  if (set.Trash && !trashedSetAllowed(rt.command))
    return fail(Errorf("cli: %s is in trash; run kelmor undelete %s", set.Name, set.Name));
  return base::ok();
}

// Fails at once without an open set. A busy lock is reported as "set is busy" and other lock
// errors pass through unchanged; operationLocked becomes true only after the lock is held.
Result<Release> lock(Runtime& rt) {
  if (!rt.service) return fail("cli: no set is open");
  auto held = fsutil::FileLock::tryLock(rt.service->path("writer.lock"),
                                        fsutil::FileLock::Mode::Exclusive, true);
  if (!held) {
    if (held.error().is(fsutil::ErrLockBusy)) return fail("cli: set is busy");
    return fail(held.error());
  }
  rt.operationLocked = true;
  // The Release closure holds the lock through a shared_ptr, so the lock lives as long as any copy
  // of the Release; calling it unlocks and ignores the unlock status.
  std::shared_ptr<fsutil::FileLock> l = std::move(*held);
  return Release([l] { (void)l->unlock(); });
}

// The order is required: count rejects a wrong argument count before anything opens, and lock
// needs the rt.service that openSet sets.
Result<Release> requireSet(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 1));
  TRY(openSet(rt, args[0]));
  return lock(rt);
}

SetScope::~SetScope() {
  // The catalog passphrase is wiped before the writer lock is released; an empty Release is
  // skipped.
  if (rt.service) rt.service->CatalogPassword.wipe();
  if (release) release();
}

// --- remotes ---

std::vector<NamedRemote> remoteList(const config::Config& cfg) {
  // Named tables come first in map order. The built-in aws and b2 entries follow only when no
  // named table takes their name, and their kind is forced. Example: remotes {b2, wasabi} gives
  // aws (from [aws]), b2 (the named table), wasabi after sorting.
  std::vector<NamedRemote> out;
  for (const auto& [name, p] : cfg.remotes) out.push_back({name, p});
  if (!cfg.remotes.contains("aws")) {
    config::Provider p = cfg.aws;
    p.kind = "aws";
    out.push_back({"aws", p});
  }
  if (!cfg.remotes.contains("b2")) {
    config::Provider p = cfg.b2;
    p.kind = "b2";
    out.push_back({"b2", p});
  }
  std::sort(out.begin(), out.end(),
            [](const NamedRemote& a, const NamedRemote& b) { return a.name < b.name; });
  return out;
}

std::vector<std::string> configuredRemotes(const config::Config& cfg) {
  std::vector<std::string> out;
  // Keeps remoteList's sorted order and drops remotes whose bucket is empty.
  for (const auto& r : remoteList(cfg))
    if (!r.provider.bucket.empty()) out.push_back(r.name);
  return out;
}

namespace {

// Returns the first match as a pointer into list, valid only while that vector lives.
const NamedRemote* findRemote(const std::vector<NamedRemote>& list, std::string_view name) {
  for (const auto& r : list)
    if (r.name == name) return &r;
  return nullptr;
}

// Only name, kind, bucket, endpoint and region reach the registry record.
model::Remote remoteRecord(const NamedRemote& r) {
  model::Remote m;
  m.Name = r.name;
  m.Kind = r.provider.kind;
  m.Bucket = r.provider.bucket;
  m.Endpoint = r.provider.endpoint;
  m.Region = r.provider.region;
  return m;
}

// The configured remote (with a bucket) at the location of a remote ID.
const NamedRemote* configuredFor(const std::vector<NamedRemote>& list, const std::string& id) {
  for (const auto& r : list) {
    if (r.provider.bucket.empty()) continue;
    if (remoteRecord(r).Identity() == id) return &r;
  }
  return nullptr;
}

}  // namespace

// Names are bound in order, and the first failure stops the loop; names before it stay bound.
// Config checks come before the registry check, so an unknown name is reported as unknown even
// without a state directory.
Result<std::vector<std::string>> remoteIDs(Runtime& rt, const std::vector<std::string>& names) {
  const auto list = remoteList(rt.config);
  std::vector<std::string> ids;
  for (const auto& name : names) {
    const NamedRemote* r = findRemote(list, name);
    if (!r || !cloud::supports(r->provider.kind))
      return fail(Errorf("cli: unknown or unsupported remote %q", name));
    if (r->provider.bucket.empty())
      return fail(Errorf("cli: remote %q bucket is not configured", name));
    if (!rt.registry) return fail("cli: remotes need the state directory");
    auto bound = rt.registry->BindRemote(rt.ctx, remoteRecord(*r));
    if (!bound) {
      // %w keeps ErrRemoteChanged testable by callers while adding the name.
      if (bound.error().is(repository::ErrRemoteChanged))
        return fail(Errorf("%w: remote %q; use a new remote name and explicit move",
                           bound.error(), name));
      return fail(bound.error());
    }
    ids.push_back(bound->ID);
  }
  return ids;
}

// An empty list clears the scope, so every remote is allowed again. Otherwise duplicate IDs
// collapse in the set, and stores already built for the open set outside the new scope are erased.
Status selectRemotes(Runtime& rt, const std::vector<std::string>& names) {
  if (names.empty()) {
    rt.remoteScope.reset();
    return base::ok();
  }
  auto ids = TRY(remoteIDs(rt, names));
  RemoteScope scope;
  scope.names = names;
  scope.ids.insert(ids.begin(), ids.end());
  rt.remoteScope = std::move(scope);
  if (rt.service) std::erase_if(rt.service->Stores, [&](const auto& kv) {
      return !rt.remoteScope->ids.contains(kv.first);
    });
  return base::ok();
}

Status checkRemote(Runtime& rt, const std::string& id) {
  // With no scope every ID passes; otherwise the error wraps ErrRemoteOutOfScope with a readable
  // label.
  if (!rt.remoteScope || rt.remoteScope->ids.contains(id)) return base::ok();
  return fail(Errorf("%w: %s; include its configured remote name in --from or --to",
                     ErrRemoteOutOfScope, remoteLabel(rt, id)));
}

// The scope is rebuilt on each call from the --from names followed by the --to names, replacing
// any earlier one. Every ID is checked before any store is built, so one out-of-scope ID fails
// with no new stores. IDs that already have a store are reused.
Status stores(Runtime& rt, const std::vector<std::string>& ids) {
  if (!rt.service) return fail("cli: no set is open");
  std::vector<std::string> names = rt.env.from.names();
  for (const auto& n : rt.env.to.names()) names.push_back(n);
  TRY(selectRemotes(rt, names));
  for (const auto& id : ids) TRY(checkRemote(rt, id));
  const auto list = remoteList(rt.config);
  for (const auto& id : ids) {
    if (rt.service->Stores.contains(id)) continue;
    model::Remote rec = TRY(rt.registry->Remote(rt.ctx, id));
    const NamedRemote* match = configuredFor(list, id);
    // No configured remote with a bucket sits at this ID's location. The error distinguishes an
    // unknown provider, failed credential validation, and valid credentials with the location
    // still unconfigured.
    if (!match) {
      const cloud::Provider* p = cloud::findProvider(rec.Kind);
      if (!p)
        return fail(Errorf("cli: catalog requires access to %s bucket %q; %w; %s", rec.Kind,
                           rec.Bucket, Errorf("cloud: unknown provider %q", rec.Kind),
                           "configure that location before syncing"));
      // setupHint is appended directly after the sentence, with no separator added here.
      std::string hint = "configure that location before syncing" + p->setupHint;
      if (auto creds = cloud::validateCredentials(*p); !creds)
        return fail(Errorf("cli: catalog requires access to %s bucket %q; %w; %s", rec.Kind,
                           rec.Bucket, creds.error(), hint));
      return fail(Errorf("cli: catalog requires access to %s bucket %q; %s", rec.Kind,
                         rec.Bucket, hint));
    }
    cloud::s3::StoreOptions options;
    options.allowInsecureHttp = match->provider.allowInsecureHttp;
    // Every store shares rt.limit and the budget's transfer worker count; the unique_ptr becomes a
    // shared_ptr in Stores.
    std::unique_ptr<cloud::Store> store = TRY(cloud::s3::newStore(
        rt.ctx, rt.budget.transferWorkers, rt.limit, match->provider.kind,
        match->provider.bucket, match->provider.region, match->provider.endpoint, options));
    rt.service->Stores[id] = std::shared_ptr<cloud::Store>(std::move(store));
  }
  return base::ok();
}

Status syncStores(Runtime& rt) {
  if (!rt.service) return fail("cli: no set is open");
  const std::string& to = rt.service->Set.CatalogTo;
  // An empty CatalogTo and "local" both mean no remote store is needed.
  if (to.empty() || to == "local") return base::ok();
  return stores(rt, {to});
}

// Falls back in this order: the raw ID (no registry or failed lookup), the record's name when set
// and different from the ID, the name of a configured remote at that location, the kind alone when
// the bucket is empty, then kind/bucket. Example: empty name, Kind "aws", Bucket "photos", no
// configured match gives "aws/photos".
std::string remoteLabel(Runtime& rt, const std::string& id) {
  if (!rt.registry) return id;
  auto rec = rt.registry->Remote(rt.ctx, id);
  if (!rec) return id;
  if (!rec->Name.empty() && rec->Name != id) return rec->Name;
  if (const NamedRemote* r = configuredFor(remoteList(rt.config), id)) return r->name;
  if (rec->Bucket.empty()) return rec->Kind;
  return rec->Kind + "/" + rec->Bucket;
}

// --- passphrases ---

void warnIfShared(const std::string& path, std::string_view what) {
  struct stat st{};
  // A failed stat or a non-regular file such as a pipe produces no warning.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // 044 tests the group-read and other-read bits; mode 0600 passes silently, while 0644 warns with
  // "0644".
  if ((st.st_mode & 044) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  logger::Warn(base::Sprintf(
      "%s %q is readable by group or others (mode %s); restrict it with chmod 600", what, path,
      std::string(mode)));
}

// Oversized input is rejected before trimming. Then one LF and then one CR are removed, and the
// rest must be 1 to kMaxPassphrase-1 bytes. Example: "abc\r\n" (5 bytes) loses LF then CR and
// leaves "abc".
Result<SecretBuffer> passphraseFromFileContent(SecretBuffer data) {
  if (data.size() > fsutil::kMaxPassphrase) return fail("cli: invalid passphrase length");
  std::size_t n = data.size();
  if (n > 0 && data.data()[n - 1] == '\n') --n;
  if (n > 0 && data.data()[n - 1] == '\r') --n;
  if (n == 0 || n >= fsutil::kMaxPassphrase) return fail("cli: invalid passphrase length");
  data.resize(n);
  return data;
}

namespace {

// Reads until end of input or until more than kMaxPassphrase bytes are held, so at most
// kMaxPassphrase plus one buffer are read before the length check rejects it. EINTR retries the
// read, cancellation is checked on each pass, and the stack buffer is wiped on every exit.
Result<SecretBuffer> readSecretFile(const base::Context& ctx, int fd) {
  SecretBuffer data;
  unsigned char buf[4096];
  while (data.size() <= fsutil::kMaxPassphrase) {
    if (ctx.cancelled()) {
      base::secureWipe(buf, sizeof buf);
      return fail(ctx.err().error());
    }
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::sysError("read", "passphrase", errno);
      base::secureWipe(buf, sizeof buf);
      return fail(err);
    }
    if (r == 0) break;
    data.append(std::span<const unsigned char>(buf, static_cast<std::size_t>(r)));
  }
  base::secureWipe(buf, sizeof buf);
  return data;
}

Status writeStderr(std::string_view s) {
  // Writes to descriptor 2 directly rather than to rt.errOut.
  base::FdWriter err(2);
  return err.write({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

Result<SecretBuffer> prompt(Runtime& rt, const std::string& text) {
  TRY(writeStderr(text));
  auto got = fsutil::ReadPasswordFromConsole(rt.ctx);
  (void)writeStderr("\n");
  return got;
}

}  // namespace

// With "-", standard input is read and validated only on the first call; later calls get a clone
// of the cached buffer, so each caller owns a separate copy. A named file is expanded, opened
// close-on-exec and checked for group or other read access before its content is validated.
Result<SecretBuffer> password(Runtime& rt, const std::string& file, std::string_view label,
                              bool confirm) {
  const std::string shown = logger::displayText(label);
  if (!file.empty()) {
    if (file == "-") {
      if (!rt.stdinPassphrase) {
        SecretBuffer raw = TRY(readSecretFile(rt.ctx, 0));
        rt.stdinPassphrase = TRY(passphraseFromFileContent(std::move(raw)));
      }
      return rt.stdinPassphrase->clone();
    }
    std::string path = TRY(fsutil::Expand(file));
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(base::sysError("open", path, errno));
    warnIfShared(path, "passphrase file");
    SecretBuffer raw = TRY(readSecretFile(rt.ctx, fd.get()));
    return passphraseFromFileContent(std::move(raw));
  }
  // Without a file, a terminal on descriptor 0 is required before progress is paused.
  if (!fsutil::IsTerminal(0))
    return fail("cli: hidden prompt needs a terminal; provide --passphrase-file");
  auto resume = logger::PauseProgress(rt.ctx);
  // Resume calls the function PauseProgress returned on every exit, including failures returned
  // through TRY.
  struct Resume {
    std::function<void()>& fn;
    ~Resume() {
      if (fn) fn();
    }
  } resumeAtEnd{resume};
  SecretBuffer first = TRY(prompt(rt, shown + ": "));
  if (first.empty()) return fail("cli: empty passphrase");
  if (!confirm) return first;
  SecretBuffer second = TRY(prompt(rt, "Confirm " + shown + ": "));
  // On a mismatch the first entry is wiped before the error returns.
  if (!first.equals(second)) {
    first.wipe();
    return fail("cli: passphrases do not match");
  }
  return first;
}

// Nothing is read when a passphrase is already loaded, when the catalog stays local, or when the
// config does not mark the catalog encrypted and neither a file nor the environment variable
// supplies one.
Status catalogSecretFor(Runtime& rt, const std::string& catalogRemote, bool confirmNew) {
  if (!rt.service) return fail("cli: no set is open");
  backup::Service& svc = *rt.service;
  if (!svc.CatalogPassword.empty() || catalogRemote == "local") return base::ok();
  const char* envValue = std::getenv("KELMOR_CATALOG_PASSPHRASE");
  // An empty environment variable counts as absent.
  const bool fromEnv = envValue && *envValue;
  if (!rt.config.catalog.encrypted && rt.env.catalogPassphraseFile.empty() && !fromEnv)
    return base::ok();
  bool askTwice = false;
  // Only with confirmNew, a non-empty set ID and a name that differs from that ID is the catalog
  // inspected. A missing catalog_key_check row means no key exists yet, so the prompt asks twice;
  // any other lookup error fails.
  if (confirmNew && !svc.Set.ID.empty() && svc.Set.Name != svc.Set.ID) {
    auto catalog = TRY(svc.Catalog(rt.ctx));
    auto check = catalog->GetMeta(rt.ctx, "catalog_key_check");
    (void)catalog->Close();
    if (check) {
      askTwice = false;
    } else if (check.error().is(repository::ErrNoRows)) {
      askTwice = true;
    } else {
      return fail(check.error());
    }
  }
  // Sources are tried in order: passphrase file, environment variable, then the prompt.
  if (!rt.env.catalogPassphraseFile.empty()) {
    svc.CatalogPassword = TRY(password(rt, rt.env.catalogPassphraseFile, "Catalog passphrase", false));
    return base::ok();
  }
  if (fromEnv) {
    svc.CatalogPassword = SecretBuffer(std::string_view(envValue));
    // No child process may inherit it.
    ::unsetenv("KELMOR_CATALOG_PASSPHRASE");
    return base::ok();
  }
  if (!fsutil::IsTerminal(0))
    return fail("cli: catalog passphrase needs a terminal; provide --catalog-passphrase-file FILE");
  svc.CatalogPassword = TRY(password(rt, "", "Catalog passphrase", askTwice));
  return base::ok();
}

// --- confirmations ---

namespace {

// One line (without its newline); end of input ends it too.
Result<std::string> readLine(const base::Context& ctx, base::Reader& in) {
  std::string line;
  unsigned char c;
  for (;;) {
    if (ctx.cancelled()) return fail(ctx.err().error());
    auto n = in.read({&c, 1});
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (ctx.cancelled()) return fail(ctx.err().error());
  return line;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // An all-whitespace input gives an empty string.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Status writeText(base::Writer& out, std::string_view s) {
  return out.write({reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

}  // namespace

// Checks run in order: cancellation, assumeYes, then a non-interactive caller fails with the
// prompt in the error. Progress resumes before the read result is checked, so a failed read still
// resumes it. Only "y" or "yes", in any case after trimming, accepts; an empty answer declines.
Status readConfirmation(const base::Context& ctx, base::Reader& in, base::Writer& out,
                        bool interactive, std::string_view prompt, bool assumeYes) {
  if (ctx.cancelled()) return ctx.err();
  if (assumeYes) return base::ok();
  if (!interactive) return fail(Errorf("%w: %s", backup::ErrConfirmationRequired, prompt));
  auto resume = logger::PauseProgress(ctx);
  TRY(writeText(out, base::Sprintf("%s [y/N] ", logger::displayText(prompt))));
  auto line = readLine(ctx, in);
  if (resume) resume();
  std::string answer = trim(TRY(std::move(line)));
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (answer == "y" || answer == "yes") return base::ok();
  return fail(Errorf("%w: declined", backup::ErrConfirmationRequired));
}

Status readTypedConfirmation(const base::Context& ctx, base::Reader& in, base::Writer& out,
                             bool interactive, std::string_view what, bool assumeYes,
                             std::string_view expected) {
  if (ctx.cancelled()) return ctx.err();
  if (assumeYes) return base::ok();
  if (!interactive)
    return fail(Errorf("%w: type %s %q", backup::ErrConfirmationRequired, what, expected));
  auto resume = logger::PauseProgress(ctx);
  TRY(writeText(out, base::Sprintf("Type %s %q to confirm deletion: ", what,
                                   logger::displayText(expected))));
  auto line = readLine(ctx, in);
  if (resume) resume();
  std::string answer = trim(TRY(std::move(line)));
  // After trimming surrounding whitespace, the answer must equal expected exactly, case included.
  if (answer == expected) return base::ok();
  return fail(Errorf("%w: confirmation does not match; nothing was deleted",
                     backup::ErrConfirmationRequired));
}

Status confirm(Runtime& rt, std::string_view prompt, bool assumeYes) {
  base::FdReader in(0, rt.ctx);
  base::FdWriter err(2);
  // Interactive only when descriptor 0 is a terminal; the question goes to standard error.
  return readConfirmation(rt.ctx, in, err, fsutil::IsTerminal(0), prompt, assumeYes);
}

// A --retrieval value is used as typed, while the config tier is lowercased. Example: config
// "Standard" becomes "standard" and passes, but --retrieval Standard is rejected. Days come from
// --days when given, else the config, and must fit int32 before narrowing.
Result<RetrievalOptions> retrieval(Runtime& rt) {
  RetrievalOptions o;
  if (rt.env.given("retrieval")) {
    o.tier = rt.env.retrieval;
  } else {
    o.tier = rt.config.cold.tier;
    std::transform(o.tier.begin(), o.tier.end(), o.tier.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  if (o.tier.empty()) o.tier = "bulk";
  if (o.tier != "bulk" && o.tier != "standard" && o.tier != "expedited")
    return fail("cli: retrieval must be bulk, standard or expedited");
  o.defaultDays = !rt.env.given("days");
  std::int64_t days = rt.env.days;
  if (o.defaultDays) days = rt.config.cold.days;
  if (days < 1 || days > 2147483647)
    return fail("cli: availability days must be positive and fit int32");
  o.days = static_cast<std::int32_t>(days);
  o.request = rt.env.requestRetrieval;
  // The closure captures rt by reference, so the options must not outlive the runtime.
  o.confirm = [&rt](const base::Context&, std::string_view prompt) {
    return confirm(rt, prompt, false);
  };
  return o;
}

Result<std::string> absolutePath(std::string_view path) {
  std::string expanded = TRY(fsutil::Expand(path));
  return fsutil::absolutePath(expanded);
}

}  // namespace kelmor::cli
