// Root bindings and the baseline choice on a real registry and catalog.

#include "backup/configure.hpp"

#include "base/encoding.hpp"
#include "repository/sqlite.hpp"
#include "unit/backup/backup_fixture.hpp"

using namespace kelmor;
using testutil::BackupTest;
using testutil::errorOf;

namespace {

class ConfigureTest : public BackupTest {};

// docs starts unbound (empty path) and pics is bound. Each case works on a fresh copy of that set,
// so a failing case can be checked for leaving both paths as they were.
TEST(BindRootPaths, BindsOnlyNamedUnboundRoots) {
  model::Set base;
  base.Roots = {{"", "docs"}, {"/home/u/pics", "pics"}};
  struct Case {
    std::vector<model::Root> bindings;
    std::string err;
    std::string docs = "";  // docs path afterwards
  };
  const std::vector<Case> cases = {
      {{{"/d", "docs"}}, "", "/d"},
      {{{"/home/u/pics", "pics"}}, ""},  // the same path again is no rebinding
      {{{"/x", "nosuch"}}, "backup: unknown root \"nosuch\""},
      {{{"/other", "pics"}}, "backup: bound sources cannot be replaced"},
      // A later failure leaves the earlier binding unapplied.
      {{{"/d", "docs"}, {"/x", "nosuch"}}, "backup: unknown root \"nosuch\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The copy keeps one case's binding from carrying over into the next.
    model::Set set = base;
    // Before binding, bindRootPaths checks every binding in the list; the last case shows that an
    // unknown root after a valid one leaves docs unbound.
    EXPECT_EQ(errorOf(backup::bindRootPaths(set, c.bindings)), c.err);
    EXPECT_EQ(set.Roots[0].Path, c.docs);
    EXPECT_EQ(set.Roots[1].Path, "/home/u/pics");
  }
}

TEST_F(ConfigureTest, BindRootsSavesTheSet) {
  model::Set set = registerSet("docs");
  // The registered set comes with its root bound, so the path is cleared and saved to give
  // BindRoots an unbound root.
  set.Roots[0].Path = "";
  ASSERT_TRUE(registry_->Save(ctx, set));
  auto svc = open("docs");
  ASSERT_TRUE(backup::BindRoots(ctx, *svc, {{source("docs"), "docs"}}));
  EXPECT_EQ(svc->Set.Roots[0].Path, source("docs"));
  // The binding is read back from the registry, not only from the service's copy, which shows
  // BindRoots saved it.
  EXPECT_EQ(registry_->Set(ctx, "docs")->Roots[0].Path, source("docs"));

  // Binding a bound root to another path is refused, and the stored path stays the same.
  EXPECT_EQ(errorOf(backup::BindRoots(ctx, *svc, {{"/elsewhere", "docs"}})),
            "backup: bound sources cannot be replaced");
  EXPECT_EQ(registry_->Set(ctx, "docs")->Roots[0].Path, source("docs"));
}

// Makes a full, version 1, xz snapshot; completed chooses between the completed and running
// status.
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

TEST_F(ConfigureTest, SetBaselineMovesTheHeadToACompletedSnapshot) {
  registerSet("docs");
  auto svc = open("docs");
  // Three snapshots go into the catalog with head on newer: a completed older one, the completed
  // newer one, and a running one that may not become the baseline.
  model::Snapshot older = snapshot(svc->Set.ID, true), newer = snapshot(svc->Set.ID, true),
                  running = snapshot(svc->Set.ID, false);
  {
    auto cat = *svc->Catalog(ctx);
    for (auto* s : {&older, &newer, &running}) ASSERT_TRUE(cat->PutSnapshot(ctx, *s));
    ASSERT_TRUE(cat->SetMeta(ctx, "head", newer.ID));
    ASSERT_TRUE(cat->Close());
  }
  // Opens the catalog for each read and closes it again, so each check sees what SetBaseline
  // committed. A failed read comes back as its message in angle brackets, not as an empty string.
  auto meta = [&](const std::string& key) {
    auto cat = *svc->Catalog(ctx);
    auto v = cat->GetMeta(ctx, key);
    EXPECT_TRUE(cat->Close());
    return v ? *v : "<" + v.error().message() + ">";
  };
  // The value of "dirty" before any change, in whatever form meta returns it, so the refusals
  // below can be checked for leaving it alone.
  const std::string none = meta("dirty");

  // Refusals change nothing.
  EXPECT_EQ(errorOf(backup::SetBaseline(ctx, *svc, running.ID)),
            "backup: baseline must be completed");
  // An unknown snapshot ID comes back as the repository's ErrNoRows.
  auto missing = backup::SetBaseline(ctx, *svc, base::Uuid::random().toString());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(repository::ErrNoRows));
  EXPECT_EQ(meta("head"), newer.ID);
  EXPECT_EQ(meta("dirty"), none);

  // Success does three things: it moves head, sets baseline_changed to "true", and marks dirty as
  // "baseline".
  ASSERT_TRUE(backup::SetBaseline(ctx, *svc, older.ID));
  EXPECT_EQ(meta("head"), older.ID);
  EXPECT_EQ(meta("baseline_changed"), "true");
  EXPECT_EQ(meta("dirty"), "baseline");
  // The latest-snapshot lookup, which gives an incremental its parent, now answers the
  // older snapshot.
  auto cat = *svc->Catalog(ctx);
  EXPECT_EQ(backup::Resolve(ctx, *cat, "")->ID, older.ID);
  ASSERT_TRUE(cat->Close());
}

}  // namespace
