/*
 * Identifies, checks and chooses discovery records, and copies them to the configured stores.
 * Locator picks the one current record of a set among the registry's cached ones, and useLocator
 * points the service's catalog at it. PublishDirectoryWithResult uploads each record that a store
 * has not yet received, tracking copies per record and replica in the registry. A failed
 * publication is kept in a repair journal file so it can be found later.
 */
#include "backup/discovery.hpp"

#include <set>

#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "cloud/progress.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "logger/progress.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;

std::string locatorID(const model::Locator& l) {
  std::string text;
  // Every field after the first is preceded by a NUL, so empty fields still keep their place; the
  // order of Supersedes changes the result, and Authority.Name is not hashed.
  auto add = [&](std::string_view part, bool first = false) {
    if (!first) text.push_back('\0');
    text.append(part);
  };
  add(std::to_string(l.Version.value), true);
  add(l.Set);
  add(l.Authority.ID);
  add(l.Authority.Kind);
  add(l.Authority.Bucket);
  add(l.Authority.Endpoint);
  add(l.Authority.Region);
  add(l.Prefix);
  add(l.Parent);
  for (const auto& s : l.Supersedes) add(s);
  return base::sha256Hex(text);
}

namespace {

// A relative path check: "a/b" passes, while "", "/a", "a/", "a//b", "a/./b" and "a/../b" fail.
bool cleanPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = prefix.find('/', start);
    std::string_view part = prefix.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Exactly 64 characters that decode to 32 bytes, the form that locatorID produces.
bool digestText(const std::string& s) {
  if (s.size() != 64) return false;
  auto bytes = base::hexDecode(s);
  return bytes && bytes->size() == 32;
}

}  // namespace

Status validateLocator(const model::Locator& l) {
  if (auto st = l.Version.Validate(); !st)
    return fail(Errorf("backup: read discovery record: %w", st.error()));
  if (auto id = base::Uuid::parse(l.Set); !id)
    return fail(Errorf("backup: invalid discovery set: %w", id.error()));
  const std::string identity = l.Authority.Identity();
  // ID and Name must both equal the identity derived from the authority.
  if (l.Authority.ID != identity || l.Authority.Name != identity || l.Authority.Bucket.empty() ||
      !cloud::supports(l.Authority.Kind) || !cleanPrefix(l.Prefix))
    return fail("backup: invalid discovery authority or prefix");
  if (!l.Parent.empty() && !digestText(l.Parent)) return fail("backup: invalid discovery parent");
  for (const auto& s : l.Supersedes)
    if (!digestText(s)) return fail("backup: invalid discovery parent");
  return base::ok();
}

Result<model::Locator> Service::Locator(const Context& ctx, const std::string& setID) {
  // A missing registry is reported the same way as having no records, which useLocator takes as
  // nothing to apply.
  if (!Registry) return fail(repository::ErrNoRows);
  auto records = TRY(Registry->Locators(ctx, setID));
  std::set<std::string> replaced;
  for (const auto& [id, l] : records) {
    // The key each record is stored under must be its recomputed locatorID; one bad record fails
    // the whole lookup.
    if (!validateLocator(l) || locatorID(l) != id)
      return fail("backup: invalid cached discovery record");
  }
  for (const auto& [id, l] : records) {
    std::vector<std::string> parents = l.Supersedes;
    if (!l.Parent.empty()) parents.push_back(l.Parent);
    // Every parent and superseded record must be present, and each one named this way drops out of
    // the running.
    for (const auto& p : parents) {
      if (!records.contains(p))
        return fail(Errorf("%w: incomplete authority history for %s", ErrCatalogConflict, setID));
      replaced.insert(p);
    }
  }
  // A record without a parent is also replaced once any record with a parent shares its authority
  // and prefix.
  for (const auto& [id, l] : records) {
    if (!l.Parent.empty()) continue;
    for (const auto& [otherID, other] : records)
      if (!other.Parent.empty() && other.Authority.ID == l.Authority.ID && other.Prefix == l.Prefix)
        replaced.insert(id);
  }
  const model::Locator* chosen = nullptr;
  for (const auto& [id, l] : records) {
    if (replaced.contains(id)) continue;
    // All remaining records must agree on authority and prefix; otherwise the user has to pick
    // one.
    if (chosen && (chosen->Authority.ID != l.Authority.ID || chosen->Prefix != l.Prefix))
      return fail(Errorf(
          "%w: multiple catalog authorities for %s; use catalog resolve %s --authority REMOTE",
          ErrCatalogConflict, setID, setID));
    // Among those, the first record with a parent in iteration order wins; if none has a parent,
    // the first remaining record does.
    if (!chosen || (chosen->Parent.empty() && !l.Parent.empty())) chosen = &l;
  }
  if (!chosen) return fail(repository::ErrNoRows);
  return *chosen;
}

Status Service::useLocator(const Context& ctx) {
  // The discovery records stay where they are when the catalog prefix changes later.
  if (DiscoveryPrefix.empty()) DiscoveryPrefix = Config.catalog.prefix;
  auto l = Locator(ctx, Set.ID);
  if (!l) {
    // No locator leaves CatalogTo and the catalog prefix as configured; any other error is
    // returned.
    if (l.error().is(repository::ErrNoRows)) return base::ok();
    return fail(l.error());
  }
  Set.CatalogTo = l->Authority.ID;
  Config.catalog.prefix = l->Prefix;
  return base::ok();
}

// Returns the number of uploads with the failures, one failure as it is or several joined. A
// failure against a single store is collected and the walk goes on. A failure while listing,
// checking or staging a record stops it, keeping the uploads made so far.
std::pair<int, std::optional<Error>> Service::PublishDirectoryWithResult(const Context& outer) {
  const Context ctx = cloud::withTransferLabel(outer, "registry record");
  int uploads = 0;
  std::vector<Error> failures;
  logger::Progress meter;
  bool started = false;
  if (!Registry) return {0, std::nullopt};

  std::vector<model::Set> sets;
  auto listed = Registry->Each(ctx, [&](const model::Set& s) -> Status {
    // Sets whose trash has started are not published.
    if (!(s.Trash && s.Trash->Started)) sets.push_back(s);
    return base::ok();
  });
  if (!listed) return {0, listed.error()};

  const std::string prefix = discoveryPrefix();
  auto replicate = [&]() -> Status {
    for (const auto& set : sets) {
      auto records = TRY(Registry->Locators(ctx, set.ID));
      for (const auto& [id, l] : records) {
        TRY(validateLocator(l));
        if (locatorID(l) != id) return fail("backup: registry record checksum differs");
        // Each record is encoded into its own temporary file in Directory. The Remove guard
        // deletes that file when the iteration ends, whether or not its uploads succeeded.
        auto [tmp, fd] = TRY(internal::makeTempFile(Directory, std::string(kTempPrefix)));
        struct Remove {
          std::string file;
          ~Remove() { (void)internal::removeFile(file); }
        } remove{tmp};
        std::string body = model::encode(l);
        base::FdWriter w(fd.get());
        TRY(w.write(base::asBytes(body)));
        TRY(fd.close());
        const std::string key = locatorKey(prefix, set.ID, id);
        for (const auto& [remote, store] : Stores) {
          if (!store) continue;
          // The replica name includes the directory prefix, so a changed discovery prefix counts
          // as a new replica and gets fresh uploads.
          const std::string replica = remote + ":" + directoryPrefix(prefix);
          auto done = Registry->LocatorReplicated(ctx, id, replica);
          if (!done) {
            failures.push_back(done.error());
            continue;
          }
          if (*done) continue;
          // The meter starts only once an upload is actually needed.
          if (!started) {
            meter = logger::StartProgress(ctx, "Updating registry copies");
            started = true;
          }
          auto written = cloud::create(ctx, *store, key, tmp, "STANDARD");
          if (!written) {
            failures.push_back(Errorf("backup: registry replica %s: %w", remote, written.error()));
            continue;
          }
          // A failed mark is reported, but the upload still counts.
          if (auto st = Registry->MarkLocatorReplicated(ctx, id, replica); !st)
            failures.push_back(st.error());
          ++uploads;
        }
      }
    }
    return base::ok();
  };
  auto st = replicate();
  if (started) meter.Finish();
  if (!st) failures.push_back(st.error());
  if (failures.empty()) return {uploads, std::nullopt};
  if (failures.size() == 1) return {uploads, failures.front()};
  return {uploads, Error::join(failures)};
}

Result<bool> Service::DirectoryRepairPending(const Context& ctx) const {
  (void)ctx;
  auto text = internal::readFile(path(kDirectoryRepairFile));
  // No journal file means no repair is pending. A journal that is not a JSON object with the
  // integer version 1 is an error rather than false.
  if (!text) {
    if (fsutil::isNotExist(text.error())) return false;
    return fail(text.error());
  }
  auto bad = [] {
    return fail(
        Errorf("backup: registry repair journal: %w", Error("unsupported repair journal version")));
  };
  auto v = base::json::parse(*text);
  if (!v || !v->is_object()) return bad();
  const base::json::Value* version = base::json::find(*v, "version");
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1) return bad();
  return true;
}

Status Service::RecordDirectoryRepair(const Context& ctx, const std::optional<Error>& err) const {
  const std::string file = path(kDirectoryRepairFile);
  // Success removes the journal; removeFile also accepts a journal that does not exist.
  if (!err) return internal::removeFile(file);
  base::json::Value v = base::json::Value::object();
  v["version"] = 1;
  v["message"] = err->message();
  return saveJob(ctx, file, v);
}

Result<int> Service::RepairRegistryCopies(const Context& ctx) {
  auto [uploads, err] = PublishDirectoryWithResult(ctx);
  // withoutCancel lets the journal be updated even when ctx is cancelled, so a cancelled
  // publication is still recorded.
  auto recorded = RecordDirectoryRepair(ctx.withoutCancel(), err);
  // Both errors are joined first, then the publication error alone, then the journal error alone;
  // the upload count comes back only when both steps succeed.
  if (err && !recorded) return fail(Error::join({*err, recorded.error()}));
  if (err) return fail(*err);
  TRY(std::move(recorded));
  return uploads;
}

}  // namespace kelmor::backup
