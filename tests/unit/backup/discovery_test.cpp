// Discovery records: identifiers, validity, selection, their effect on an opened set, and
// replication to remotes with the repair journal used by retry.

#include "backup/discovery.hpp"

#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "cloud/s3/store.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"
#include "unit/backup/backup_fixture.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using testutil::BackupTest;
using testutil::errorOf;
namespace fs = std::filesystem;

namespace {

// The authority's ID and Name are both set to its Identity(). Validity shows that a record whose
// Name differs from that is refused.
model::Remote authority(const std::string& bucket) {
  model::Remote r{"", "", "aws", bucket, "", "us-east-1"};
  r.ID = r.Name = r.Identity();
  return r;
}

// A version 1 record under prefix "kelmor/v2" with no supersedes; parent is another record's
// identifier, or empty for a root record.
model::Locator locator(const std::string& set, const std::string& bucket,
                       const std::string& parent = "") {
  model::Locator l;
  l.Version = model::DiscoveryVersion{1};
  l.Set = set;
  l.Authority = authority(bucket);
  l.Prefix = "kelmor/v2";
  l.Parent = parent;
  return l;
}

// The identifier is the SHA-256 hex of "1" followed by a NUL and each of eight fields: set,
// authority ID, kind, bucket, the empty fifth authority field, region, prefix and parent. Changing
// the authority's Name leaves it the same, while adding Supersedes changes it.
TEST(Locator, IdentifierCoversEveryFieldButTheAuthorityName) {
  const std::string set = "11111111-1111-4111-8111-111111111111";
  model::Locator l = locator(set, "b");
  std::string id = backup::locatorID(l);
  EXPECT_TRUE(base::isSha256Hex(id));
  std::string expected = "1";
  for (const std::string& part :
       {l.Set, l.Authority.ID, std::string("aws"), std::string("b"), std::string(""),
        std::string("us-east-1"), std::string("kelmor/v2"), std::string("")})
    expected += std::string(1, '\0') + part;
  EXPECT_EQ(id, base::sha256Hex(expected));
  model::Locator renamed = l;
  renamed.Authority.Name = "other";
  EXPECT_EQ(backup::locatorID(renamed), id);
  model::Locator superseding = l;
  superseding.Supersedes = {id};
  EXPECT_NE(backup::locatorID(superseding), id);
}

TEST(Locator, Validity) {
  const std::string set = "11111111-1111-4111-8111-111111111111";
  // Applies one change to an otherwise valid record and returns the validation message, or "" if
  // the record is accepted.
  auto with = [&](auto change) {
    model::Locator l = locator(set, "b");
    change(l);
    return errorOf(backup::validateLocator(l));
  };
  EXPECT_EQ(with([](model::Locator&) {}), "");
  EXPECT_TRUE(with([](model::Locator& l) {
                l.Version.value = 2;
              }).starts_with("backup: read discovery record: "));
  EXPECT_TRUE(with([](model::Locator& l) {
                l.Set = "nope";
              }).starts_with("backup: invalid discovery set: "));
  const std::string badAuthority = "backup: invalid discovery authority or prefix";
  EXPECT_EQ(with([](model::Locator& l) { l.Authority.Name = "named"; }), badAuthority);
  // Changing the region makes Identity() disagree with the stored ID and Name, so the record is
  // refused.
  EXPECT_EQ(with([](model::Locator& l) { l.Authority.Region = "eu-west-1"; }), badAuthority);
  EXPECT_EQ(with([](model::Locator& l) {
              l.Authority.Kind = "ftp";
              l.Authority.ID = l.Authority.Name = l.Authority.Identity();
            }),
            badAuthority);
  // Refused prefixes: empty, a leading or trailing slash, an empty segment, a ".." segment and a
  // "." segment.
  for (const char* prefix : {"", "/kelmor", "kelmor/", "kelmor//v2", "kelmor/../v2", "./kelmor"})
    EXPECT_EQ(with([&](model::Locator& l) { l.Prefix = prefix; }), badAuthority) << prefix;
  // Parent and every Supersedes entry must be 64 lowercase hex digits, so both "abc" and a string
  // of g's are refused.
  EXPECT_EQ(with([](model::Locator& l) { l.Parent = "abc"; }), "backup: invalid discovery parent");
  EXPECT_EQ(with([](model::Locator& l) { l.Supersedes = {std::string(64, 'g')}; }),
            "backup: invalid discovery parent");
}

using DiscoveryTest = BackupTest;

// Root and child both name bucket "first". The child wins because its parent is the root's
// identifier. Opening applies the child: its authority becomes CatalogTo and its prefix becomes
// the catalog prefix.
TEST_F(DiscoveryTest, SelectionPrefersTheChildAndOpeningAppliesIt) {
  model::Set set = registerSet("docs");
  model::Locator root = locator(set.ID, "first");
  std::string rootID = backup::locatorID(root);
  model::Locator child = locator(set.ID, "first", rootID);
  child.Prefix = "moved/v2";
  ASSERT_TRUE(registry_->PutLocator(ctx, rootID, root));
  ASSERT_TRUE(registry_->PutLocator(ctx, backup::locatorID(child), child));

  auto svc = open("docs");
  auto chosen = svc->Locator(ctx, set.ID);
  ASSERT_TRUE(chosen) << errorOf(chosen);
  EXPECT_EQ(*chosen, child);
  EXPECT_EQ(svc->Set.CatalogTo, child.Authority.ID);
  EXPECT_EQ(svc->Config.catalog.prefix, "moved/v2");
  // The discovery records stay under the prefix configured when the set was opened.
  EXPECT_EQ(svc->DiscoveryPrefix, "kelmor/v2");
  EXPECT_EQ(svc->localAuthority(), "local");
}

// Two root records for one set conflict, yet the set still opens with CatalogTo left as "local";
// only the Locator lookup reports the conflict.
TEST_F(DiscoveryTest, ConflictingRecordsStillOpenTheSet) {
  model::Set set = registerSet("docs");
  model::Locator a = locator(set.ID, "a"), b = locator(set.ID, "b");
  ASSERT_TRUE(registry_->PutLocator(ctx, backup::locatorID(a), a));
  ASSERT_TRUE(registry_->PutLocator(ctx, backup::locatorID(b), b));
  auto svc = open("docs");
  EXPECT_EQ(svc->Set.CatalogTo, "local");
  auto chosen = svc->Locator(ctx, set.ID);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().is(backup::ErrCatalogConflict));
  EXPECT_EQ(chosen.error().message(),
            "backup: catalog conflict: multiple catalog authorities for " + set.ID +
                "; use catalog resolve " + set.ID + " --authority REMOTE");

  // A record that supersedes one of them settles it.
  model::Locator settled = locator(set.ID, "b", backup::locatorID(b));
  settled.Supersedes = {backup::locatorID(a)};
  ASSERT_TRUE(registry_->PutLocator(ctx, backup::locatorID(settled), settled));
  EXPECT_EQ(*svc->Locator(ctx, set.ID), settled);
}

TEST_F(DiscoveryTest, UnknownParentIsAnIncompleteHistory) {
  model::Set set = registerSet("docs");
  // The parent is well-formed hex but matches no stored record, so the history cannot be followed
  // back to a root.
  model::Locator orphan = locator(set.ID, "a", std::string(64, 'a'));
  ASSERT_TRUE(registry_->PutLocator(ctx, backup::locatorID(orphan), orphan));
  auto svc = open("docs");
  auto chosen = svc->Locator(ctx, set.ID);
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(chosen.error().is(backup::ErrCatalogConflict));
  EXPECT_EQ(chosen.error().message(),
            "backup: catalog conflict: incomplete authority history for " + set.ID);
  // A record stored under another key than its identifier is refused.
  model::Set other = registerSet("other");
  model::Locator l = locator(other.ID, "a");
  // A record stored under a key that is not its computed identifier is refused when read back.
  ASSERT_TRUE(registry_->PutLocator(ctx, std::string(64, 'f'), l));
  EXPECT_EQ(errorOf(svc->Locator(ctx, other.ID)), "backup: invalid cached discovery record");
  // A set with no records at all gives ErrNoRows, not a conflict.
  EXPECT_TRUE(svc->Locator(ctx, registerSet("third").ID).error().is(repository::ErrNoRows));
}

class ReplicationTest : public BackupTest {
 protected:
  // One S3 test server serves the whole suite, with buckets "one" and "two". SetUp resets it
  // before each test and exports its credentials for the stores to pick up.
  static void SetUpTestSuite() {
    kelmor::testing::S3TestServer::Options o;
    o.buckets = {"one", "two"};
    server_ = new kelmor::testing::S3TestServer(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    BackupTest::SetUp();
    server_->reset();
    ::setenv("AWS_ACCESS_KEY_ID", server_->accessKey().c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", server_->secretKey().c_str(), 1);
  }
  // A short retry base keeps the retries against injected faults quick. Every store shares slots_.
  std::shared_ptr<cloud::Store> store(const std::string& bucket) {
    cloud::s3::StoreOptions o;
    o.retryBase = std::chrono::milliseconds(5);
    auto s =
        cloud::s3::newStore(ctx, 2, slots_, "aws", bucket, "us-east-1", server_->endpoint(), o);
    EXPECT_TRUE(s) << errorOf(s);
    return std::shared_ptr<cloud::Store>(std::move(*s));
  }
  static inline kelmor::testing::S3TestServer* server_ = nullptr;
  std::shared_ptr<cloud::s3::TransferSlots> slots_ = std::make_shared<cloud::s3::TransferSlots>(4);
};

TEST_F(ReplicationTest, RecordsAreCopiedOncePerRemoteAndTheJournalFollows) {
  model::Set set = registerSet("docs");
  model::Locator l = locator(set.ID, "one");
  const std::string id = backup::locatorID(l);
  ASSERT_TRUE(registry_->PutLocator(ctx, id, l));
  auto svc = open("docs");
  svc->Stores["r1"] = store("one");
  svc->Stores["r2"] = store("two");
  const std::string key = backup::locatorKey("kelmor/v2", set.ID, id);

  // The second remote refuses writes: one copy lands, the failure is journalled.
  server_->admin("POST", "/_admin/faults",
                 R"({"operation":"PutObject","action":"500","bucket":"two","count":-1})");
  auto failed = svc->RepairRegistryCopies(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("backup: registry replica r2: "))
      << failed.error().message();
  // The failure leaves a version 1 journal in the set directory holding the error message, and
  // DirectoryRepairPending reports it.
  EXPECT_TRUE(*svc->DirectoryRepairPending(ctx));
  auto journal = base::json::parse(readFile(svc->path("directory-repair.json")));
  EXPECT_EQ((*journal)["version"], 1);
  EXPECT_EQ((*journal)["message"], failed.error().message());

  auto copy = svc->Stores["r1"]->get(ctx, key, "");
  ASSERT_TRUE(copy) << errorOf(copy);
  // The buffer is sized from the object's reported size, so readFull must fill it exactly.
  std::string body(static_cast<std::size_t>(copy->object.size), '\0');
  ASSERT_TRUE(
      base::readFull(*copy->body, {reinterpret_cast<unsigned char*>(body.data()), body.size()}));
  (void)copy->body->close();
  // The copy on r1 is the record's encoded form, stored under locatorKey built from the open-time
  // prefix.
  EXPECT_EQ(body, model::encode(l));

  // Once the remote works again only the missing copy is written, and the journal goes.
  server_->admin("DELETE", "/_admin/faults");
  auto repaired = svc->RepairRegistryCopies(ctx);
  ASSERT_TRUE(repaired) << errorOf(repaired);
  // Only r2's copy was missing, so exactly one write happens. The journal is removed, and running
  // again writes nothing.
  EXPECT_EQ(*repaired, 1);
  EXPECT_FALSE(*svc->DirectoryRepairPending(ctx));
  EXPECT_TRUE(svc->Stores["r2"]->head(ctx, key, ""));
  EXPECT_EQ(*svc->RepairRegistryCopies(ctx), 0);
  // Files in the set directory starting with ".kelmor-" would be left-over temporaries, and none
  // may remain after the repair.
  for (const auto& e : fs::directory_iterator(svc->Directory))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelmor-"));

  // A journal of another version is an error, not a guess.
  writeFile(svc->path("directory-repair.json"), R"({"version":2})");
  EXPECT_TRUE(
      errorOf(svc->DirectoryRepairPending(ctx)).starts_with("backup: registry repair journal: "));
}

// The object goes in with class GLACIER_IR, and the catalog gets two locations for it: one on r1
// with the store's returned version, and one on a provider with no store open.
TEST_F(ReplicationTest, RefreshRecordsWhatTheRemoteReports) {
  registerSet("docs");
  auto svc = open("docs");
  svc->Stores["r1"] = store("one");
  std::string archive = (dir_ / "a.gpg").string();
  writeFile(archive, "encrypted");
  auto written = svc->Stores["r1"]->put(ctx, "kelmor/archives/x.tar.xz.gpg", archive, "GLACIER_IR");
  ASSERT_TRUE(written) << errorOf(written);

  auto cat = *svc->Catalog(ctx);
  model::Snapshot s;
  s.ID = base::Uuid::random().toString();
  s.Set = svc->Set.ID;
  s.Version = 1;
  s.Status = model::StatusCompleted;
  s.Hash = base::sha256Hex("encrypted");
  s.Size = 9;
  ASSERT_TRUE(cat->PutSnapshot(ctx, s));
  model::Location l;
  l.Snapshot = s.ID;
  l.Provider = "r1";
  l.Key = "kelmor/archives/x.tar.xz.gpg";
  l.Version = written->version;
  l.Status = model::StatusCompleted;
  ASSERT_TRUE(cat->PutLocation(ctx, l));
  model::Location elsewhere = l;
  elsewhere.Provider = "closed-remote";
  ASSERT_TRUE(cat->PutLocation(ctx, elsewhere));
  ASSERT_TRUE(cat->Close());

  ASSERT_TRUE(svc->Refresh(ctx));
  std::vector<model::Location> seen;
  // The callback keeps the locations of the only snapshot, so seen holds both entries.
  ASSERT_TRUE(svc->History(ctx, [&](const auto& locations, const model::Snapshot&) {
    seen = locations;
    return base::ok();
  }));
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& loc : seen) {
    if (loc.Provider == "r1") {
      EXPECT_EQ(loc.CurrentClass, "GLACIER_IR");
      EXPECT_TRUE(loc.ObservedAt);
    } else {
      EXPECT_EQ(loc.CurrentClass, "");  // no store open: skipped
    }
  }

  // An object that no longer matches the catalog stops the refresh.
  writeFile(archive, "changed!!");
  ASSERT_TRUE(svc->Stores["r1"]->put(ctx, l.Key, archive, "STANDARD"));
  auto cat2 = *svc->Catalog(ctx);
  l.Version = "";
  ASSERT_TRUE(cat2->PutLocation(ctx, l));
  ASSERT_TRUE(cat2->Close());
  EXPECT_EQ(errorOf(svc->Refresh(ctx)), "backup: registered object identity changed");
}

}  // namespace
