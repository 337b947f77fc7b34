// The backup service: set names, opening, root checks, configuration changes, catalog
// binding, snapshot resolution, stored copies and observations.

#include "backup/service.hpp"

#include <utime.h>

#include "backup/layout.hpp"
#include "base/format.hpp"
#include "cloud/store.hpp"
#include "fsutil/files.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"
#include "unit/backup/backup_fixture.hpp"

using namespace kelmor;
using backup::Service;
using testutil::BackupTest;
using testutil::errorOf;
namespace fs = std::filesystem;

namespace {

// Names run from 1 to 80 characters, so 81 fails. The first character may be a letter or a digit
// but not '-' or '_'. Dots, slashes and non-ASCII bytes are refused anywhere.
TEST(SetName, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"docs_2024-01", true},
      {"9lives", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"", false},
      {"-docs", false},
      {"_docs", false},
      {"docs.old", false},
      {"docs/old", false},
      {"d\xc3\xa9j\xc3\xa0", false},
  };
  for (const auto& c : cases) {
    // No roots and the default configuration are enough, since only the name is being checked.
    auto set = backup::NewSet(c.name, {}, config::Defaults());
    EXPECT_EQ(set.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(set.error().message(), base::Sprintf("backup: invalid set name %q", c.name));
    }
  }
}

// NewSet copies compression, level, prefix and both storage classes from the configuration. It
// creates a fresh UUID, sets a creation time, and leaves both destination lists empty.
TEST(NewSet, TakesArchiveAndClassSettings) {
  config::Config cfg = config::Defaults();
  cfg.archive.compression = "gzip";
  cfg.archive.level = 3;
  cfg.archive.prefix = "pre";
  cfg.backup.fullClass = "STANDARD_IA";
  cfg.backup.incrementalClass = "GLACIER_IR";
  auto set = backup::NewSet("docs", {model::Root{"/data/docs", "docs"}}, cfg);
  ASSERT_TRUE(set);
  EXPECT_TRUE(base::Uuid::parse(set->ID));
  EXPECT_EQ(set->Name, "docs");
  EXPECT_EQ(set->Compression, "gzip");
  EXPECT_EQ(set->Level, 3);
  EXPECT_EQ(set->Prefix, "pre");
  EXPECT_EQ(set->Class, "STANDARD_IA");
  EXPECT_EQ(set->IncrementalClass, "GLACIER_IR");
  EXPECT_TRUE(set->To.empty());
  EXPECT_TRUE(set->CatalogTo.empty());
  EXPECT_FALSE(set->Created.isZero());
  // A second call with the same name still gets a different ID.
  EXPECT_NE(backup::NewSet("docs", {}, cfg)->ID, set->ID);
}

using ServiceTest = BackupTest;

// The directory is named after the set ID, not the name, and only its owner may access it. OpenSet
// also accepts the ID in place of the name.
TEST_F(ServiceTest, OpenSetMakesPrivateDirectory) {
  model::Set set = registerSet("docs");
  auto svc = open("docs");
  EXPECT_EQ(svc->Set.ID, set.ID);
  EXPECT_EQ(svc->Directory, root_ + "/" + set.ID);
  EXPECT_EQ(svc->localAuthority(), "local");
  EXPECT_EQ(svc->DiscoveryPrefix, "kelmor/v2");
  struct stat st {};
  ASSERT_EQ(::stat(svc->Directory.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // By identifier too.
  EXPECT_EQ(open(set.ID)->Set.Name, "docs");
}

// An unknown name fails with the registry's ErrNoRows still wrapped. No directory is created for
// the name that was asked for.
TEST_F(ServiceTest, OpenUnknownSet) {
  Service svc;
  svc.Registry = registry_.get();
  auto st = svc.OpenSet(ctx, "nope", root_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("backup: unknown set \"nope\": "));
  EXPECT_TRUE(st.error().is(repository::ErrNoRows));
  EXPECT_FALSE(fs::exists(root_ + "/nope"));
}

// An empty expected string means ValidateRoots succeeded. A registered path must already be clean
// and free of symlinks: a trailing slash or an alias reports a changed mapping. Duplicate names,
// and roots nested in either order, count as collisions.
TEST_F(ServiceTest, ValidateRoots) {
  std::string a = source("a"), b = source("b"), inner = source("a/inner");
  fs::create_symlink(a, dir_ / "alias");
  struct Case {
    const char* what;
    model::List<model::Root> roots;
    std::string err;
  } cases[] = {
      {"two roots", {{a, "a"}, {b, "b"}}, ""},
      {"none", {}, "backup: imported roots are not mapped; use configure --root NAME=PATH"},
      {"unmapped", {{a, "a"}, {"", "b"}}, "backup: root \"b\" is not mapped"},
      {"name with slash", {{a, "x/y"}}, "backup: invalid registered root name"},
      {"name climbing out", {{a, ".."}}, "backup: invalid registered root name"},
      {"unclean name", {{a, "./a"}}, "backup: invalid registered root name"},
      {"symlinked path",
       {{(dir_ / "alias").string(), "a"}},
       "backup: registered source mapping changed; use a different set"},
      {"unclean path",
       {{a + "/", "a"}},
       "backup: registered source mapping changed; use a different set"},
      {"same name", {{a, "a"}, {b, "a"}}, "backup: source roots collide or overlap"},
      {"nested", {{a, "a"}, {inner, "inner"}}, "backup: source roots collide or overlap"},
      {"enclosing", {{inner, "inner"}, {a, "a"}}, "backup: source roots collide or overlap"},
  };
  for (const auto& c : cases) {
    Service svc;
    svc.Set.Roots = c.roots;
    EXPECT_EQ(errorOf(svc.ValidateRoots()), c.err) << c.what;
  }
  // A root that no longer exists is a file-system error, passed through.
  Service gone;
  gone.Set.Roots = {{(dir_ / "missing").string(), "missing"}};
  EXPECT_NE(errorOf(gone.ValidateRoots()), "");
}

// Moving a root's local path does not mark the catalog dirty. Changing the archive level does mark
// it, with the value "configuration".
TEST_F(ServiceTest, SaveConfigurationMarksCatalogDirtyOnlyForSharedChanges) {
  registerSet("docs");
  auto svc = open("docs");
  // Each check opens the catalog, reads "dirty" and closes it again, so no handle stays open
  // across the next SaveConfiguration.
  auto dirty = [&]() {
    auto cat = svc->Catalog(ctx);
    EXPECT_TRUE(cat);
    std::string v = *(*cat)->GetMeta(ctx, "dirty");
    EXPECT_TRUE((*cat)->Close());
    return v;
  };
  model::Set moved = svc->Set;
  moved.Roots[0].Path = "/elsewhere/docs";
  ASSERT_TRUE(svc->SaveConfiguration(ctx, moved));
  EXPECT_EQ(dirty(), "");

  model::Set changed = svc->Set;
  changed.Level = 9;
  ASSERT_TRUE(svc->SaveConfiguration(ctx, changed));
  EXPECT_EQ(dirty(), "configuration");
}

// A new catalog records its owning set's ID under "set_id". On open that value is compared with
// the opening set's ID.
TEST_F(ServiceTest, CatalogIsBoundToItsSet) {
  registerSet("docs");
  registerSet("other");
  auto svc = open("docs");
  auto cat = svc->Catalog(ctx);
  ASSERT_TRUE(cat);
  EXPECT_EQ(*(*cat)->GetMeta(ctx, "set_id"), svc->Set.ID);
  ASSERT_TRUE((*cat)->Close());

  // Another set's catalog copied into this directory is refused, and left closed:
  // the file can be replaced right away.
  auto other = open("other");
  auto otherCat = other->Catalog(ctx);
  ASSERT_TRUE(otherCat);
  ASSERT_TRUE((*otherCat)->Close());
  // Overwriting the file with a closed catalog from "other" makes the stored set_id disagree with
  // this set.
  fs::copy_file(other->path("catalog.db"), svc->path("catalog.db"),
                fs::copy_options::overwrite_existing);
  auto refused = svc->Catalog(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "backup: catalog belongs to another set");
  EXPECT_FALSE(fs::exists(svc->path("catalog.db-journal")));
}

// This builds a full snapshot for the given set with a random ID, a 64-character hash and size
// 100. Its status is completed or running depending on the flag.
model::Snapshot snapshot(const std::string& set, bool completed) {
  model::Snapshot s;
  s.ID = base::Uuid::random().toString();
  s.Set = set;
  s.Version = 1;
  s.Full = true;
  s.Compression = "xz";
  s.Status = completed ? model::StatusCompleted : model::StatusRunning;
  s.Hash = std::string(64, 'a');
  s.Size = 100;
  return s;
}

// An empty catalog gives ErrNoRows. An empty string and "latest" both follow the "head" meta
// value: here head is "first" even though "second" was stored later. Any other string is looked up
// as an ID.
TEST_F(ServiceTest, ResolveLatestOrById) {
  registerSet("docs");
  auto svc = open("docs");
  auto cat = *svc->Catalog(ctx);
  EXPECT_TRUE(backup::Resolve(ctx, *cat, "").error().is(repository::ErrNoRows));
  model::Snapshot first = snapshot(svc->Set.ID, true), second = snapshot(svc->Set.ID, true);
  ASSERT_TRUE(cat->PutSnapshot(ctx, first));
  ASSERT_TRUE(cat->PutSnapshot(ctx, second));
  ASSERT_TRUE(cat->SetMeta(ctx, "head", first.ID));
  EXPECT_EQ(backup::Resolve(ctx, *cat, "")->ID, first.ID);
  EXPECT_EQ(backup::Resolve(ctx, *cat, "latest")->ID, first.ID);
  EXPECT_EQ(backup::Resolve(ctx, *cat, second.ID)->ID, second.ID);
  EXPECT_TRUE(backup::Resolve(ctx, *cat, base::Uuid::random().toString())
                  .error()
                  .is(repository::ErrNoRows));
  ASSERT_TRUE(cat->Close());
}

// Manifests are compared by their encoded form. So an explicitly empty roots list and an absent
// one count as different.
TEST(SameManifest, ComparesEncodings) {
  model::Manifest a;
  a.ID = "x";
  a.Roots = model::List<model::Root>::emptyList();
  model::Manifest b = a;
  EXPECT_TRUE(backup::sameManifest(a, b));
  b.Roots = {};  // absent rather than empty: encoded differently
  EXPECT_FALSE(backup::sameManifest(a, b));
}

// This builds a completed location at version "v1" on the given provider and key.
model::Location location(const std::string& remote, const std::string& key) {
  model::Location l;
  l.Provider = remote;
  l.Key = key;
  l.Version = "v1";
  l.Status = model::StatusCompleted;
  return l;
}

// A plain snapshot gives one copy per location, each with the snapshot's size and hash. A chunked
// one first lists the manifest locations, sized as the total minus the chunk sizes (500 − 300 −
// 150 = 50). After those come every chunk location in order: c0@r1, c1@r1, c1@r2, for four copies
// in all.
TEST(SnapshotCopies, PlainAndChunked) {
  model::Snapshot plain;
  plain.Size = 500;
  plain.Hash = "h";
  auto copies = backup::SnapshotCopies({location("r1", "k1"), location("r2", "k2")}, plain);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[1].Location.Provider, "r2");
  EXPECT_EQ((*copies)[1].Size, 500);
  EXPECT_EQ((*copies)[1].Hash, "h");

  model::Snapshot chunked = plain;
  chunked.Layout = model::kLayoutChunked;
  chunked.Chunks.resize(2);
  chunked.Chunks[0].Size = 300;
  chunked.Chunks[0].Hash = "c0";
  chunked.Chunks[0].Locations = {location("r1", "c0")};
  chunked.Chunks[1].Size = 150;
  chunked.Chunks[1].Hash = "c1";
  chunked.Chunks[1].Locations = {location("r1", "c1"), location("r2", "c1")};
  copies = backup::SnapshotCopies({location("r1", "manifest")}, chunked);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 4u);
  EXPECT_EQ((*copies)[0].Size, 50);  // what is left is the chunk manifest
  EXPECT_EQ((*copies)[0].Hash, "h");
  EXPECT_EQ((*copies)[1].Location.Key, "c0");
  EXPECT_EQ((*copies)[3].Location.Provider, "r2");
  EXPECT_EQ((*copies)[3].Size, 150);
  EXPECT_EQ((*copies)[3].Hash, "c1");

  // 300 + 201 = 501 leaves a negative remainder for the manifest. A negative chunk size is refused
  // in the same way.
  chunked.Chunks[1].Size = 201;  // 300 + 201 > 500
  EXPECT_EQ(errorOf(backup::SnapshotCopies({}, chunked)), "backup: invalid chunked object sizes");
  chunked.Chunks[1].Size = -1;
  EXPECT_EQ(errorOf(backup::SnapshotCopies({}, chunked)), "backup: invalid chunked object sizes");
}

// With no observation file, the location is left as it was. A saved object keyed by snapshot,
// provider, key and version fills in the observed and current class, Cold, Restore and ObservedAt.
// A location whose ObservedAt is later than the file's keeps its own values.
TEST_F(ServiceTest, ObservationApplies) {
  registerSet("docs");
  auto svc = open("docs");
  model::Location l = location("remote-1", "kelmor/archives/x.tar.xz.gpg");
  // Nothing saved: nothing changes.
  model::Location before = l;
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", l));
  EXPECT_EQ(l, before);

  cloud::Object o;
  o.key = l.Key;
  o.version = "v1";
  o.storageClass = "GLACIER";
  o.cold = true;
  o.restore = "ongoing-request=\"true\"";
  o.archiveStatus = "";
  std::string file = svc->path(backup::observationName("snap", l.Provider, l.Key, l.Version));
  ASSERT_TRUE(svc->saveJob(ctx, file, cloud::objectToJson(o)));
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", l));
  EXPECT_EQ(l.ObservedClass, "GLACIER");
  EXPECT_EQ(l.CurrentClass, "GLACIER");
  EXPECT_TRUE(l.Cold);
  EXPECT_EQ(l.Restore, o.restore);
  ASSERT_TRUE(l.ObservedAt);

  // A location observed later than the file keeps what it has.
  model::Location newer = location("remote-1", l.Key);
  // Setting ObservedAt 60 seconds past the time taken from the file makes this location the newer
  // one.
  newer.ObservedAt = base::Time{l.ObservedAt->sec + 60, 0};
  newer.CurrentClass = "STANDARD";
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", newer));
  EXPECT_EQ(newer.CurrentClass, "STANDARD");
  EXPECT_FALSE(newer.Cold);
}

// The older file name is keyed only by snapshot and remote. Its content is applied only when the
// key matches and the version is empty or equal: "other-key" and "v2" are ignored, while an empty
// version is accepted.
TEST_F(ServiceTest, ObservationOfAnotherObjectIsIgnoredAndLegacyNameIsRead) {
  registerSet("docs");
  auto svc = open("docs");
  cloud::Object o;
  o.key = "other-key";
  o.storageClass = "GLACIER";
  // Only the older file name exists.
  ASSERT_TRUE(svc->saveJob(ctx, svc->path(backup::legacyObservationName("snap", "r")),
                           cloud::objectToJson(o)));
  model::Location l = location("r", "the-key");
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", l));
  EXPECT_EQ(l.CurrentClass, "");

  o.key = "the-key";
  o.version = "v2";  // another version of the key
  ASSERT_TRUE(svc->saveJob(ctx, svc->path(backup::legacyObservationName("snap", "r")),
                           cloud::objectToJson(o)));
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", l));
  EXPECT_EQ(l.CurrentClass, "");

  o.version = "";
  ASSERT_TRUE(svc->saveJob(ctx, svc->path(backup::legacyObservationName("snap", "r")),
                           cloud::objectToJson(o)));
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", l));
  EXPECT_EQ(l.CurrentClass, "GLACIER");

  // Identifiers that could name another directory never reach the older name.
  model::Location odd = location("../r", "the-key");
  ASSERT_TRUE(svc->observeLocation(ctx, "snap", odd));
  EXPECT_EQ(odd.CurrentClass, "");

  // A damaged file is an error, not a silent skip.
  backup::Service& s = *svc;
  // The newer name is read even though a valid older file exists. Its parse failure is returned
  // rather than skipped.
  writeFile(s.path(backup::observationName("snap", "r", "the-key", "v1")), "{not json");
  EXPECT_FALSE(s.observeLocation(ctx, "snap", l));
}

// Only completed snapshots are listed, so the running "b" is left out; they come newest first.
// Each callback also receives that snapshot's stored locations: "c" has one.
TEST_F(ServiceTest, HistoryListsCommittedSnapshotsNewestFirst) {
  registerSet("docs");
  auto svc = open("docs");
  auto cat = *svc->Catalog(ctx);
  model::Snapshot a = snapshot(svc->Set.ID, true), b = snapshot(svc->Set.ID, false),
                  c = snapshot(svc->Set.ID, true);
  for (auto* s : {&a, &b, &c}) ASSERT_TRUE(cat->PutSnapshot(ctx, *s));
  model::Location l = location("r", "k");
  l.Snapshot = c.ID;
  ASSERT_TRUE(cat->PutLocation(ctx, l));
  ASSERT_TRUE(cat->Close());
  std::vector<std::string> seen;
  std::size_t copiesOfC = 0;
  ASSERT_TRUE(svc->History(ctx, [&](const auto& locations, const model::Snapshot& s) {
    seen.push_back(s.ID);
    if (s.ID == c.ID) copiesOfC = locations.size();
    return base::ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{c.ID, a.ID}));
  EXPECT_EQ(copiesOfC, 1u);
}

// The scratch directory sits inside the service directory, with a ".kelmor-authority-" prefix. It
// carries the same set and catalog password. cleanup removes it even when it holds files, and the
// original password stays as it was.
TEST_F(ServiceTest, ScratchIsAPrivateCopy) {
  registerSet("docs");
  auto svc = open("docs");
  svc->CatalogPassword = base::SecretBuffer("secret");
  auto scratch = svc->scratch("authority");
  ASSERT_TRUE(scratch);
  const std::string dir = scratch->service->Directory;
  EXPECT_EQ(fsutil::dirName(dir), svc->Directory);
  EXPECT_TRUE(fsutil::baseName(dir).starts_with(".kelmor-authority-"));
  EXPECT_EQ(scratch->service->Set, svc->Set);
  EXPECT_EQ(scratch->service->CatalogPassword.view(), "secret");
  writeFile(dir + "/catalog.db", "x");
  scratch->cleanup();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(svc->CatalogPassword.view(), "secret");
}

// The error prefix uses the remote's registered name when the registry knows the ID, and the raw
// ID otherwise. Wrapping keeps is() working on the inner error.
TEST_F(ServiceTest, RemoteErrorNamesTheRemote) {
  model::Remote r{"", "offsite", "aws", "bkt", "", "us-east-1"};
  // The ID is derived from the remote's fields through Identity before it is bound.
  r.ID = r.Identity();
  ASSERT_TRUE(registry_->BindRemote(ctx, r));
  Service svc;
  svc.Registry = registry_.get();
  EXPECT_EQ(svc.remoteError(ctx, r.ID, base::Error("boom")).message(), "remote \"offsite\": boom");
  EXPECT_EQ(svc.remoteError(ctx, "unknown-id", base::Error("boom")).message(),
            "remote \"unknown-id\": boom");
  base::Error wrapped = svc.remoteError(ctx, r.ID, base::Error(cloud::ErrObjectNotFound));
  EXPECT_TRUE(wrapped.is(cloud::ErrObjectNotFound));
}

}  // namespace
