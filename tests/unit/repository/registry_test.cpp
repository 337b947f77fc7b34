/*
 * Tests the registry repository, which keeps sets, remotes, discovery locators and replica marks
 * in one database file. SetUp gives each test a fresh registry.db. Some tests open a second raw
 * connection to the same file to insert rows or hold a write lock, and check how the registry
 * reacts to that other writer. makeSet builds a complete set so that calls differ only in ID and
 * name.
 */
#include "repository/registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "model/codec.hpp"
#include "repository/sqlite.hpp"
#include "unit/repository/testdir.hpp"

using namespace kelmor;
using namespace kelmor::repository;
using base::Context;

namespace {

model::Set makeSet(const std::string& id, const std::string& name) {
  model::Set s;
  s.ID = id;
  s.Name = name;
  s.Roots = {model::Root{"/home/u/" + name, name}};
  s.To = {"r1"};
  s.Compression = "xz";
  s.Created = base::Time::fromUnixNanos(1700000000000000000);
  return s;
}

// Two fixed UUIDs. Set lookups accept these IDs as well as set names.
const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewRegistryRepository(ctx, dir.file("registry.db"));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
  }
  Context ctx = Context::background();
  testutil::TempDir dir;
  std::unique_ptr<Registryor> reg;
};

}  // namespace

TEST_F(RegistryTest, CreateSaveAndAmbiguousNames) {
  ASSERT_TRUE(reg->Create(ctx, makeSet(kA, "docs")));
  // A second set with an existing name is refused by a database constraint, which surfaces as a
  // SqliteError.
  auto dup = reg->Create(ctx, makeSet(kB, "docs"));
  ASSERT_FALSE(dup);
  auto* sqlErr = base::asError<SqliteError>(dup.error());
  ASSERT_NE(sqlErr, nullptr);
  EXPECT_TRUE(sqlErr->constraint());

  ASSERT_TRUE(reg->Create(ctx, makeSet(kB, "photos")));
  // Renaming B to A's name keeps the name only in the JSON.
  ASSERT_TRUE(reg->Save(ctx, makeSet(kB, "docs")));
  // Two sets now carry the name docs, so lookup by name is ambiguous while lookup by UUID still
  // finds each one.
  auto amb = reg->Set(ctx, "docs");
  ASSERT_FALSE(amb);
  EXPECT_TRUE(amb.error().is(ErrAmbiguousSetName));
  EXPECT_EQ(amb.error().message(), "registry: ambiguous set name; select a set UUID: \"docs\"");
  for (const auto& id : {kA, kB}) {
    auto s = reg->Set(ctx, id);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->ID, id);
    EXPECT_EQ(s->Name, "docs");
  }
  auto missing = reg->Set(ctx, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNoRows));
  // Saving a set that was never created inserts nothing.
  ASSERT_TRUE(reg->Save(ctx, makeSet("33333333-3333-4333-8333-333333333333", "ghost")));
  EXPECT_TRUE(reg->Set(ctx, "ghost").error().is(ErrNoRows));
}

TEST_F(RegistryTest, EachReadsOneRowPerQuerySoCallbacksMayWrite) {
  int calls = 0;
  // On an empty registry, the callback never runs.
  ASSERT_TRUE(reg->Each(ctx, [&](const model::Set&) -> base::Status {
    ++calls;
    return base::ok();
  }));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(reg->Create(ctx, makeSet(kB, "b")));
  ASSERT_TRUE(reg->Create(ctx, makeSet(kA, "a")));
  std::vector<std::string> seen;
  // Sets arrive as a and then b, although b was created first. Save inside the callback succeeds
  // and is read back afterwards.
  ASSERT_TRUE(reg->Each(ctx, [&](const model::Set& s) -> base::Status {
    seen.push_back(s.Name);
    model::Set changed = s;
    changed.Prefix = "p-" + s.Name;
    return reg->Save(ctx, changed);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reg->Set(ctx, "b")->Prefix, "p-b");
  auto stop =
      reg->Each(ctx, [&](const model::Set&) -> base::Status { return base::fail("stop here"); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "stop here");
}

TEST_F(RegistryTest, BindRemote) {
  model::Remote main{"", "main", "aws", "b", "", "r"};
  auto first = reg->BindRemote(ctx, main);
  ASSERT_TRUE(first) << first.error().message();
  // The bound remote's ID is its Identity().
  EXPECT_EQ(first->ID, main.Identity());
  // Binding the same remote again returns the same ID.
  auto again = reg->BindRemote(ctx, main);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);

  model::Remote moved = main;
  moved.Bucket = "other";
  // The same name with a different bucket is refused with ErrRemoteChanged.
  auto changed = reg->BindRemote(ctx, moved);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is(ErrRemoteChanged));
  EXPECT_EQ(changed.error().message(),
            "registry: remote location changed: remote \"main\"; use a new remote name and "
            "explicit move");

  model::Remote alias = main;
  alias.Name = "alias";
  // The same location under another name returns the existing binding, still named main. The alias
  // is not stored as a name.
  auto same = reg->BindRemote(ctx, alias);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Name, "main");
  EXPECT_TRUE(reg->Remote(ctx, "alias").error().is(ErrNoRows));
  EXPECT_EQ(reg->Remote(ctx, first->ID)->Name, "main");
}

TEST_F(RegistryTest, LocatorsAndReplicasAndRemove) {
  model::Locator loc;
  loc.Set = kA;
  loc.Authority = model::Remote{"id", "main", "aws", "b", "", "r"};
  loc.Prefix = "kelmor/v2";
  ASSERT_TRUE(reg->PutLocator(ctx, "l1", loc));
  model::Locator second = loc;
  second.Prefix = "other";
  ASSERT_TRUE(reg->PutLocator(ctx, "l1", second));  // first record wins
  model::Locator bad = loc;
  // A discovery version of 2 is refused on write.
  bad.Version = model::DiscoveryVersion{2};
  auto refused = reg->PutLocator(ctx, "l2", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "registry: store discovery record: model: unsupported discovery version 2");
  auto all = reg->Locators(ctx, kA);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("l1").Prefix, "kelmor/v2");

  // Marks are kept per locator and replica target, and marking one twice succeeds.
  EXPECT_FALSE(*reg->LocatorReplicated(ctx, "l1", "r1/d"));
  ASSERT_TRUE(reg->MarkLocatorReplicated(ctx, "l1", "r1/d"));
  ASSERT_TRUE(reg->MarkLocatorReplicated(ctx, "l1", "r1/d"));
  ASSERT_TRUE(reg->MarkLocatorReplicated(ctx, "l1", "r2/d"));
  EXPECT_TRUE(*reg->LocatorReplicated(ctx, "l1", "r1/d"));
  // Forgetting r1/d clears its mark, while the mark for r2/d remains until the set is removed.
  ASSERT_TRUE(reg->ForgetLocatorReplicas(ctx, "r1/d"));
  EXPECT_FALSE(*reg->LocatorReplicated(ctx, "l1", "r1/d"));

  ASSERT_TRUE(reg->Create(ctx, makeSet(kA, "a")));
  // Removing the set also drops its locators and their remaining replica marks, here r2/d.
  ASSERT_TRUE(reg->Remove(ctx, kA));
  EXPECT_TRUE(reg->Set(ctx, kA).error().is(ErrNoRows));
  EXPECT_TRUE(reg->Locators(ctx, kA)->empty());
  EXPECT_FALSE(*reg->LocatorReplicated(ctx, "l1", "r2/d"));
}

TEST_F(RegistryTest, BadLocatorVersionStoredByAnotherWriterFailsTheRead) {
  auto db = Database::open(dir.file("registry.db"));
  ASSERT_TRUE(db);
  // Inserted over a raw connection, bypassing the version check on PutLocator, so the error only
  // appears on read.
  ASSERT_TRUE((*db)->run("INSERT INTO discovery(id,set_id,data) VALUES('x',?,?)", kA,
                         R"({"version":3,"set":"x"})"));
  auto r = reg->Locators(ctx, kA);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "registry: read discovery record: model: unsupported discovery version 3");
}

TEST_F(RegistryTest, ConcurrentWriterWaitsInsteadOfFailing) {
  // Another connection holds a write lock briefly; the registry's write waits for it.
  auto other = Database::open(dir.file("registry.db"));
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once. The transaction stays open until the thread
  // commits it 300 ms later.
  ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE; INSERT INTO remotes VALUES('x','x','{}')"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*other)->exec("COMMIT");
  });
  // Create has to wait for that commit and then succeed, not fail on the lock.
  auto st = reg->Create(ctx, makeSet(kA, "a"));
  release.join();
  EXPECT_TRUE(st) << st.error().message();
}
