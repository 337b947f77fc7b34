// The S3 store against the test S3 server over real HTTP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "cloud/s3/store.hpp"
#include "cloud/store.hpp"
#include "logger/progress.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using namespace kelmor::cloud;
using kelmor::base::Context;

namespace {

// Sizes below are built from this; 5 MiB is the boundary between single and multipart uploads in
// these tests.
constexpr std::int64_t MiB = 1024 * 1024;

// One server runs for the whole suite with bucket "bkt" in the aws flavour and "b2bkt" in the b2
// flavour. Restores complete only through the admin route. Before each test, SetUp resets the
// server's state and exports credentials for both providers, and every test gets a fresh temporary
// directory.
class S3StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kelmor::testing::S3TestServer::Options o;
    o.buckets = {"bkt"};
    o.b2Buckets = {"b2bkt"};
    o.extraArgs = {"--restore-delay", "36000"};
    server_ = new kelmor::testing::S3TestServer(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->reset();
    server_->exportCredentials();
    char tmpl[] = "/tmp/kelmor-cloud-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The bucket follows the kind: "b2" opens "b2bkt" and any other kind opens "bkt". The short
  // retry base keeps retried requests fast.
  std::unique_ptr<Store> store(const std::string& kind = "aws", int workers = 4,
                               s3::StoreOptions o = {}) {
    o.retryBase = std::chrono::milliseconds(5);
    auto s = s3::newStore(ctx_, workers, slots_, kind, kind == "b2" ? "b2bkt" : "bkt", "us-east-1",
                          server_->endpoint(), o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return std::move(*s);
  }

  // A file of n deterministic bytes (seeded so different files differ).
  std::string file(const std::string& name, std::int64_t n, unsigned seed = 1) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string block(64 * 1024, '\0');
    // The seed only changes the starting state, so the same name, size and seed always give the
    // same bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::int64_t left = n; left > 0;) {
      for (auto& c : block) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      auto k = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
      out.write(block.data(), k);
      left -= k;
    }
    return path;
  }

  static std::string digestOf(const std::string& path) {
    auto d = hashFile(Context::background(), path);
    return d ? d->hex : "";
  }

  std::string readAll(Store& s, const std::string& key, const std::string& version = "") {
    auto dl = s.get(ctx_, key, version);
    EXPECT_TRUE(dl.has_value()) << (dl ? "" : dl.error().message());
    if (!dl) return "";
    base::Sha256 h;
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
      auto n = dl->body->read(buf);
      EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
      if (!n || *n == 0) break;
      h.update(std::span<const unsigned char>(buf.data(), *n));
    }
    EXPECT_TRUE(dl->body->close().has_value());
    return h.finishHex();
  }

  // Operations the server logged, optionally only those of one operation name.
  base::json::Value log(const std::string& operation = "") {
    auto a = server_->admin("GET", "/_admin/log" + (operation.empty() ? "" : "?operation=" + operation));
    // The server's answer holds the entries in its "requests" array.
    return base::json::parse(a.body).value()["requests"];
  }
  // The server records a request just after answering it: wait for the entry to land.
  std::size_t logCount(const std::string& operation, std::size_t want) {
    // Polls up to 100 times, 20 ms apart (about 2 s), and returns the last count seen. On a
    // timeout the assertion shows how many entries actually landed.
    std::size_t n = 0;
    for (int i = 0; i < 100 && (n = log(operation).size()) < want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return n;
  }
  void fault(const std::string& rule) {
    // A fatal assertion inside a void helper returns from the helper only. The calling test
    // carries on, with the failure recorded.
    ASSERT_EQ(server_->admin("POST", "/_admin/faults", rule).status, 200);
  }

  static kelmor::testing::S3TestServer* server_;
  Context ctx_ = Context::background();
  std::shared_ptr<s3::TransferSlots> slots_ = std::make_shared<s3::TransferSlots>(8);
  std::string dir_;
};

kelmor::testing::S3TestServer* S3StoreTest::server_ = nullptr;

// partSize keeps the minimum part size until the object would need more than 9999 parts, and then
// rounds size / 9999 up. For example, 10000 × 5 MiB gets parts just over 5 MiB and exactly 9999
// parts.
TEST(PartArithmetic, TenThousandPartLimit) {
  const std::int64_t five = s3::kMinPartSize;
  struct Case {
    std::int64_t size, part, parts;
  } cases[] = {
      {five, five, 1},
      {five + 1, five, 2},
      {9999 * five, five, 9999},                                    // 5 MiB smaller than the limit
      {10000 * five, (10000 * five + 9998) / 9999, 9999},           // grows the part size
      {10000 * five + 1, (10000 * five + 1 + 9998) / 9999, 9999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s3::partSize(c.size, five), c.part) << c.size;
    EXPECT_EQ(s3::partCount(c.size, s3::partSize(c.size, five)), c.parts) << c.size;
  }
  // Copies use 128 MiB parts; 5 TiB still fits.
  std::int64_t tib5 = 5LL << 40;
  // Even a 5 TiB copy split into the copy part size stays within 9999 parts.
  EXPECT_LE(s3::partCount(tib5, s3::partSize(tib5, s3::kCopyPartSize)), 9999);
}

// Clearing the log before each put makes the two counts below refer to that upload only. Sizes
// below 5 MiB go as one PutObject, and 5 MiB and above finish with CompleteMultipartUpload.
TEST_F(S3StoreTest, UploadsAcrossTheMultipartBoundaryAndReadsBack) {
  auto s = store();
  struct Case {
    std::int64_t size;
    bool multipart;
  } cases[] = {{0, false}, {1000, false}, {5242879, false}, {5242880, true}, {11 * MiB + 3, true}};
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "obj/" + std::to_string(i);
    std::string path = file("f" + std::to_string(i), c.size, i + 1);
    ++i;
    server_->admin("DELETE", "/_admin/log");
    auto o = s->put(ctx_, key, path, "STANDARD");
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->verification, "metadata");
    EXPECT_EQ(o->size, c.size);
    EXPECT_EQ(o->hash, digestOf(path));
    EXPECT_FALSE(o->version.empty());
    EXPECT_EQ(log("PutObject").size(), c.multipart ? 0u : 1u) << c.size;
    EXPECT_EQ(log("CompleteMultipartUpload").size(), c.multipart ? 1u : 0u) << c.size;
    auto h = s->head(ctx_, key, "");
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->etag, o->etag);
    EXPECT_EQ(h->storageClass, "STANDARD");
    EXPECT_TRUE(h->modifiedAt.has_value());
    EXPECT_EQ(readAll(*s, key), digestOf(path)) << c.size;
  }
  auto missing = s->head(ctx_, "nope", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrObjectNotFound)) << missing.error().message();
  auto g = s->get(ctx_, "nope", "");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(ErrObjectNotFound));
}

// On aws the create-only condition refuses a second write to the key, both for a single request
// and, with the 5 MiB file, at multipart completion, so the key still holds file a. On b2 no
// condition is sent, so the second putNew replaces the content.
TEST_F(S3StoreTest, PutNewIsCreateOnlyOnAwsAndPlainOnB2) {
  std::string a = file("a", 100, 1), b = file("b", 100, 2);
  auto aws = store("aws");
  ASSERT_TRUE(dynamic_cast<Creator&>(*aws).putNew(ctx_, "k", a, "STANDARD").has_value());
  auto again = dynamic_cast<Creator&>(*aws).putNew(ctx_, "k", b, "STANDARD");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrWriteConflict)) << again.error().message();
  // Multipart completion carries the condition too.
  std::string big = file("big", 5 * MiB, 3);
  auto bigAgain = dynamic_cast<Creator&>(*aws).putNew(ctx_, "k", big, "STANDARD");
  ASSERT_FALSE(bigAgain.has_value());
  EXPECT_TRUE(bigAgain.error().is(ErrWriteConflict)) << bigAgain.error().message();
  EXPECT_EQ(readAll(*aws, "k"), digestOf(a));

  // The b2 flavour answers 501 to If-None-Match: success proves none was sent.
  auto b2 = store("b2");
  ASSERT_TRUE(dynamic_cast<Creator&>(*b2).putNew(ctx_, "k", a, "STANDARD").has_value());
  auto second = dynamic_cast<Creator&>(*b2).putNew(ctx_, "k", b, "GLACIER");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The GLACIER request still comes back as STANDARD from the b2 flavour.
  EXPECT_EQ(second->storageClass, "STANDARD");  // b2 names no class
  EXPECT_EQ(readAll(*b2, "k"), digestOf(b));
}

// create() on a key that already holds the same content returns the existing object's etag and
// sends no second PutObject. Different content is refused with ErrKeyExists.
TEST_F(S3StoreTest, CreateIsIdempotentAgainstTheServer) {
  auto s = store();
  std::string a = file("a", 3000, 1), b = file("b", 3000, 2);
  auto first = create(ctx_, *s, "rec", a, "STANDARD");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto repeat = create(ctx_, *s, "rec", a, "STANDARD");
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(repeat->etag, first->etag);
  EXPECT_EQ(log("PutObject").size(), 1u);
  auto other = create(ctx_, *s, "rec", b, "STANDARD");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(ErrKeyExists));
  EXPECT_EQ(other.error().message(), "cloud: remote key already exists: \"rec\"");
}

// get() on a cold object fails before any GetObject is sent. restoreVersion refuses 0 days and the
// lowercase tier "standard" but accepts "Standard". While a restore is pending, head() shows
// ongoing-request="true" and the object stays cold, and only after the admin route completes
// restores can it be downloaded.
TEST_F(S3StoreTest, ColdObjectNeedsARestoreBeforeGet) {
  auto s = store();
  std::string path = file("c", 2000);
  auto o = s->put(ctx_, "cold", path, "GLACIER");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_TRUE(o->cold);
  auto before = s->get(ctx_, "cold", "");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "cloud: cold requires explicit cold request before download");
  EXPECT_EQ(log("GetObject").size(), 0u);

  auto& r = dynamic_cast<VersionRestorer&>(*s);
  EXPECT_EQ(r.restoreVersion(ctx_, "cold", "", 1, "standard").error().message(),
            "cloud: invalid cold restoration days or tier");
  EXPECT_EQ(r.restoreVersion(ctx_, "cold", "", 0, "Standard").error().message(),
            "cloud: invalid cold restoration days or tier");
  ASSERT_TRUE(r.restoreVersion(ctx_, "cold", "", 1, "Standard").has_value());
  auto ongoing = s->head(ctx_, "cold", "");
  ASSERT_TRUE(ongoing.has_value());
  EXPECT_NE(ongoing->restore.find("ongoing-request=\"true\""), std::string::npos);
  EXPECT_TRUE(ongoing->cold);
  EXPECT_FALSE(s->get(ctx_, "cold", "").has_value());

  server_->admin("POST", "/_admin/restores/complete", "{}");
  auto done = s->head(ctx_, "cold", "");
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->cold);
  EXPECT_EQ(readAll(*s, "cold"), digestOf(path));

  ASSERT_TRUE(s->put(ctx_, "warm", path, "STANDARD").has_value());
  // A restore is refused for an object outside the cold classes, and Expedited is refused for
  // DEEP_ARCHIVE.
  EXPECT_EQ(r.restoreVersion(ctx_, "warm", "", 1, "Bulk").error().message(),
            "cloud: object is not in a cold archive tier");
  ASSERT_TRUE(s->put(ctx_, "deep", path, "DEEP_ARCHIVE").has_value());
  EXPECT_EQ(r.restoreVersion(ctx_, "deep", "", 1, "Expedited").error().message(),
            "cloud: expedited retrieval is unavailable for Deep Archive");
}

TEST_F(S3StoreTest, CopyClassIsIdempotent) {
  auto s = store();
  auto& cc = dynamic_cast<ClassChanger&>(*s);
  std::string path = file("p", 4000);
  auto o = s->put(ctx_, "arch", path, "STANDARD");
  ASSERT_TRUE(o.has_value());
  // A copy to the object's current class sends no CopyObject at all.
  auto same = cc.copyClass(ctx_, "arch", o->version, "STANDARD");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->version, o->version);
  EXPECT_EQ(log("CopyObject").size(), 0u);

  auto moved = cc.copyClass(ctx_, "arch", o->version, "STANDARD_IA");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->storageClass, "STANDARD_IA");
  EXPECT_EQ(moved->hash, o->hash);
  EXPECT_EQ(moved->verification, "metadata");
  EXPECT_NE(moved->version, o->version);

  // A rerun after an interrupted copy (the copy finished remotely) names the old version.
  auto rerun = cc.copyClass(ctx_, "arch", o->version, "STANDARD_IA");
  ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
  EXPECT_EQ(rerun->version, moved->version);
  EXPECT_EQ(log("CopyObject").size(), 1u);

  // Someone else replaced the key: refuse.
  std::string other = file("q", 4000, 9);
  ASSERT_TRUE(s->put(ctx_, "arch", other, "STANDARD").has_value());
  auto refused = cc.copyClass(ctx_, "arch", o->version, "GLACIER");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cloud: current key differs from the registered source; refusing to replace it");
}

// With at most 6 MiB per single copy and 5 MiB copy parts, the 6 MiB object at the limit takes one
// CopyObject. The 11 MiB + 3 object goes through UploadPartCopy in three parts, and that path
// sends no CopyObject, so the count stays at 1.
TEST_F(S3StoreTest, CopyClassOverTheSingleCopyLimitCopiesInParts) {
  s3::StoreOptions o;
  o.maxSingleCopy = 6 * MiB;
  o.copyPartSize = 5 * MiB;
  auto s = store("aws", 4, o);
  auto& cc = dynamic_cast<ClassChanger&>(*s);
  std::string atLimit = file("l", 6 * MiB, 4), over = file("o", 11 * MiB + 3, 5);
  auto a = s->put(ctx_, "at-limit", atLimit, "STANDARD");
  auto b = s->put(ctx_, "over", over, "STANDARD");
  ASSERT_TRUE(a.has_value() && b.has_value());
  server_->admin("DELETE", "/_admin/log");

  ASSERT_TRUE(cc.copyClass(ctx_, "at-limit", a->version, "STANDARD_IA").has_value());
  EXPECT_EQ(log("CopyObject").size(), 1u);
  EXPECT_EQ(log("UploadPartCopy").size(), 0u);

  // One part copy fails once and is retried.
  fault(R"({"operation":"UploadPartCopy","action":"503","count":1})");
  auto moved = cc.copyClass(ctx_, "over", b->version, "STANDARD_IA");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // One injected 503 makes one of the three parts go twice, giving four UploadPartCopy requests.
  EXPECT_EQ(logCount("UploadPartCopy", 4), 4u);  // 3 parts, one of them twice
  EXPECT_EQ(log("CopyObject").size(), 1u);
  EXPECT_EQ(moved->storageClass, "STANDARD_IA");
  EXPECT_EQ(moved->size, 11 * MiB + 3);
  EXPECT_EQ(moved->hash, b->hash);  // user metadata travels with the copy
  EXPECT_NE(moved->version, b->version);
  EXPECT_EQ(readAll(*s, "over"), digestOf(over));
  auto rerun = cc.copyClass(ctx_, "over", b->version, "STANDARD_IA");
  ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
  EXPECT_EQ(rerun->version, moved->version);

  // A part that keeps failing aborts the copy and leaves the source current.
  fault(R"({"operation":"UploadPartCopy","action":"500","count":-1})");
  auto c = s->put(ctx_, "over2", over, "STANDARD");
  ASSERT_TRUE(c.has_value());
  auto failed = cc.copyClass(ctx_, "over2", c->version, "GLACIER");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("UploadPartCopy"), std::string::npos) << failed.error().message();
  EXPECT_EQ(logCount("AbortMultipartUpload", 1), 1u);
  EXPECT_EQ(s->head(ctx_, "over2", "")->version, c->version);
}

// A version page size of 2 makes countAll walk several pages. The remove() of dir/b leaves its old
// version plus a delete marker.
TEST_F(S3StoreTest, ListingsDeletesAndVersionPages) {
  s3::StoreOptions o;
  o.versionPageSize = 2;
  auto s = store("aws", 4, o);
  std::string path = file("v", 10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->put(ctx_, "dir/a", path, "STANDARD").has_value());
  ASSERT_TRUE(s->put(ctx_, "dir/b", path, "STANDARD").has_value());
  ASSERT_TRUE(s->put(ctx_, "other", path, "STANDARD").has_value());
  ASSERT_TRUE(dynamic_cast<Deleter&>(*s).remove(ctx_, "dir/b").has_value());

  std::vector<std::string> keys;
  ASSERT_TRUE(cloud::list(ctx_, *s, "dir/", [&](const Object& x) -> Status {
                keys.push_back(x.key);
                return base::ok();
              }).has_value());
  EXPECT_EQ(keys, std::vector<std::string>{"dir/a"});
  // A listing from the bucket's root starting after "dir/a" returns only "other", because dir/b's
  // current entry is its delete marker.
  auto page = dynamic_cast<Lister&>(*s).list(ctx_, "", "dir/a");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].key, "other");
  EXPECT_EQ(page->objects[0].size, 10);

  // 3 versions of a, 1 of b and its delete marker, over pages of 2.
  auto count = countAll(ctx_, *s, "dir/");
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // Three versions of dir/a, dir/b's version and its delete marker give five entries; the marker
  // adds no bytes, so 4 × 10 = 40.
  EXPECT_EQ(count->objects, 5);
  EXPECT_EQ(count->bytes, 40);
  EXPECT_GE(log("ListObjectVersions").size(), 3u);
  // Entries the predicate accepts are left out of the count: dir/a's three versions drop out,
  // leaving b's version and its marker.
  auto kept = countAll(ctx_, *s, "dir/", [](const Object& x) { return x.key == "dir/a"; });
  EXPECT_EQ(kept->objects, 2);

  auto freed = deleteAll(ctx_, *s, "dir/");
  ASSERT_FALSE(freed.error.has_value()) << freed.error->message();
  EXPECT_EQ(freed.freed.objects, 5);
  EXPECT_EQ(countAll(ctx_, *s, "dir/")->objects, 0);
  EXPECT_EQ(countAll(ctx_, *s, "")->objects, 1);
  auto stop = dynamic_cast<VersionStore&>(*s).listVersions(
      ctx_, "", [](const Object&) -> Status { return base::fail("stop here"); });
  EXPECT_EQ(stop.error().message(), "stop here");
}

// Object lock without a default retention passes. A default GOVERNANCE retention of one day makes
// the check refuse temporary writes.
TEST_F(S3StoreTest, TemporaryWritesCheckFollowsDefaultRetention) {
  auto s = store();
  auto& c = dynamic_cast<TemporaryWriteChecker&>(*s);
  EXPECT_TRUE(c.checkTemporaryWrites(ctx_).has_value());
  ASSERT_EQ(server_->admin("PUT", "/_admin/buckets/bkt/object-lock", "{}").status, 200);
  EXPECT_TRUE(c.checkTemporaryWrites(ctx_).has_value());
  ASSERT_EQ(server_->admin("PUT", "/_admin/buckets/bkt/object-lock", R"({"mode":"GOVERNANCE","days":1})").status,
            200);
  auto refused = c.checkTemporaryWrites(ctx_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "cloud: check refused temporary upload: bucket has default GOVERNANCE Object Lock retention");
}

// Every rule fails a limited number of requests, and a reset cuts the connection after after_bytes
// bytes. Get cases upload before the rule is installed, so only the download meets the fault. Each
// case must succeed, read back the same digest and leave no unconsumed rule.
TEST_F(S3StoreTest, TransientFaultsAreRetried) {
  auto s = store();
  std::string small = file("s", 300 * 1024, 1);
  std::string big = file("b", 6 * MiB, 2);
  struct Case {
    std::string rule;
    std::string path;
    bool get;
  } cases[] = {
      {R"({"operation":"PutObject","action":"503","count":2})", small, false},
      {R"({"operation":"PutObject","action":"500","count":1})", small, false},
      {R"({"operation":"PutObject","action":"reset","count":2,"after_bytes":100000})", small, false},
      {R"({"operation":"UploadPart","action":"503","count":2})", big, false},
      {R"({"operation":"UploadPart","action":"500","count":1})", big, false},
      {R"({"operation":"UploadPart","action":"reset","count":1,"after_bytes":1000000})", big, false},
      {R"({"operation":"GetObject","action":"503","count":2})", big, true},
      {R"({"operation":"GetObject","action":"500","count":1})", big, true},
      {R"({"operation":"GetObject","action":"reset","count":2,"after_bytes":2000000})", big, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string key = "f/" + std::to_string(i++);
    if (c.get) {
      ASSERT_TRUE(s->put(ctx_, key, c.path, "STANDARD").has_value());
    }
    server_->admin("DELETE", "/_admin/faults");
    fault(c.rule);
    if (!c.get) {
      auto o = s->put(ctx_, key, c.path, "STANDARD");
      ASSERT_TRUE(o.has_value()) << c.rule << ": " << o.error().message();
    }
    EXPECT_EQ(readAll(*s, key), digestOf(c.path)) << c.rule;
    EXPECT_EQ(server_->admin("GET", "/_admin/faults").body.find("\"operation\""), std::string::npos)
        << "fault not consumed: " << c.rule;
  }
}

// With count -1 every UploadPart fails. The error names the operation, the five attempts and
// SlowDown, and the multipart upload is aborted, never completed.
TEST_F(S3StoreTest, PersistentFaultsNameTheOperationAndAbortTheUpload) {
  auto s = store();
  std::string big = file("b", 6 * MiB, 2);
  fault(R"({"operation":"UploadPart","action":"503","count":-1})");
  auto o = s->put(ctx_, "doomed", big, "STANDARD");
  ASSERT_FALSE(o.has_value());
  EXPECT_NE(o.error().message().find("UploadPart"), std::string::npos) << o.error().message();
  EXPECT_NE(o.error().message().find("failed after 5 attempts"), std::string::npos) << o.error().message();
  EXPECT_NE(o.error().message().find("SlowDown"), std::string::npos) << o.error().message();
  EXPECT_EQ(logCount("AbortMultipartUpload", 1), 1u);
  EXPECT_EQ(log("CompleteMultipartUpload").size(), 0u);

  server_->admin("DELETE", "/_admin/faults");
  fault(R"({"operation":"PutObject","action":"500","count":-1})");
  std::string small = file("s", 100);
  auto p = s->put(ctx_, "doomed2", small, "STANDARD");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("PutObject \"doomed2\" failed after 5 attempts"), std::string::npos)
      << p.error().message();
  // Five logged PutObject requests match the five attempts the error reports.
  EXPECT_EQ(logCount("PutObject", 5), 5u);
}

// The PutObject is delayed 1500 ms. After 500 ms the writer overwrites the first byte, keeping the
// size but changing the content and modification time. The put fails, yet writtenObject() still
// gives the object that reached the server, with its etag.
TEST_F(S3StoreTest, SourceModifiedDuringUploadFails) {
  auto s = store();
  std::string path = file("m", 4000);
  fault(R"({"operation":"PutObject","action":"latency","ms":1500,"count":1})");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);  // same size, new content and time
    ::close(fd);
  });
  auto o = s->put(ctx_, "moving", path, "STANDARD");
  writer.join();
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "cloud: source changed during upload");
  const Object* w = writtenObject(o.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->key, "moving");
  EXPECT_FALSE(w->etag.empty());
}

// The file changes between hashing and sending while keeping its modification time: the
// bytes sent no longer match the hash, and no object may be completed from them.
TEST_F(S3StoreTest, SourceRewrittenWithItsOldTimeAfterHashingFails) {
  struct Case {
    std::int64_t size;
    std::int64_t at;       // offset of the changed byte
    std::string expected;  // in the error
  } cases[] = {
      // The single request is signed with its SHA-256 (and carries it as a checksum): the
      // server refuses it.
      {4000, 10, "api error"},
      // Parts carry no checksum: the upload notices, and aborts instead of completing.
      {12 * MiB, 11 * MiB, "cloud: source changed during upload"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    server_->reset();
    std::string path = file("t" + std::to_string(i), c.size, 7);
    std::string key = "t/" + std::to_string(i++);
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    bool changed = false;
    logger::ProgressRenderer::Options ro;
    ro.startTicker = false;
    // On the first STOPPED event of a Hashing phase, the byte at c.at is inverted and the earlier
    // access and modification times are written back. The size and mtime then look unchanged even
    // though the bytes differ.
    ro.report = [&](const logger::ProgressEvent& e) {
      if (e.phase.starts_with("Hashing") && e.state == "STOPPED" && !changed) {
        changed = true;
        int fd = ::open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        char b = 0;
        EXPECT_EQ(::pread(fd, &b, 1, c.at), 1);
        b = static_cast<char>(~b);
        EXPECT_EQ(::pwrite(fd, &b, 1, c.at), 1);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(::futimens(fd, times), 0);
        ::close(fd);
      }
      return base::ok();
    };
    auto renderer = logger::ProgressRenderer::create(ro);
    auto s = store();
    auto o = s->put(logger::WithRenderer(ctx_, renderer), key, path, "STANDARD");
    renderer->Close();
    ASSERT_TRUE(changed);
    ASSERT_FALSE(o.has_value());
    EXPECT_NE(o.error().message().find(c.expected), std::string::npos) << o.error().message();
    // No object exists at the key afterwards, and no multipart upload was completed.
    EXPECT_TRUE(base::isError(s->head(ctx_, key, "").error(), ErrObjectNotFound));
    EXPECT_EQ(log("CompleteMultipartUpload").size(), 0u);
  }
}

// Cancelled while hashing, small files and large ones (whose hashing reads ahead on a
// second thread) stop there: nothing is sent, and no thread is left behind.
TEST_F(S3StoreTest, CancelledWhileHashingSendsNothing) {
  for (std::int64_t size : {std::int64_t{4000}, 12 * MiB}) {
    SCOPED_TRACE(size);
    server_->reset();
    std::string path = file("c" + std::to_string(size), size, 9);
    Context ctx = ctx_.withCancel();
    logger::ProgressRenderer::Options ro;
    ro.startTicker = false;
    ro.report = [&](const logger::ProgressEvent& e) {
      // The context is cancelled on the first Hashing event, before any request that sends data.
      // The put must fail with ErrCanceled, and neither PutObject nor CreateMultipartUpload may
      // appear in the log.
      if (e.phase.starts_with("Hashing")) ctx.cancel();
      return base::ok();
    };
    auto renderer = logger::ProgressRenderer::create(ro);
    auto s = store();
    auto o = s->put(logger::WithRenderer(ctx, renderer), "c", path, "STANDARD");
    renderer->Close();
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(o.error().is(base::ErrCanceled)) << o.error().message();
    EXPECT_EQ(log("PutObject").size(), 0u);
    EXPECT_EQ(log("CreateMultipartUpload").size(), 0u);
  }
}

// Connection resets during PutObject and UploadPart make bytes go out again. The progress meter
// must still end exactly at the file size, so resent bytes are not counted twice.
TEST_F(S3StoreTest, RetriedUploadCountsEachByteOnce) {
  logger::ProgressRenderer::Options ro;
  ro.report = [](const logger::ProgressEvent&) { return base::ok(); };
  ro.startTicker = false;
  auto renderer = logger::ProgressRenderer::create(ro);
  Context rc = logger::WithRenderer(ctx_, renderer);
  auto s = store();
  struct Case {
    std::int64_t size;
    std::string rule;
  } cases[] = {
      {3 * MiB, R"({"operation":"PutObject","action":"reset","count":2,"after_bytes":2000000})"},
      {12 * MiB, R"({"operation":"UploadPart","action":"reset","count":3,"after_bytes":3000000})"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = file("r" + std::to_string(i), c.size, i + 5);
    server_->admin("DELETE", "/_admin/faults");
    fault(c.rule);
    logger::Progress meter = logger::StartProgress(rc, "upload", c.size);
    auto o = s->put(logger::WithUploadProgress(rc, meter), "r/" + std::to_string(i++), path, "STANDARD");
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(meter.Completed(), c.size) << c.rule;
    // A non-empty log shows the requests actually reached the server.
    EXPECT_FALSE(log("").empty());
  }
  renderer->Close();
}

TEST_F(S3StoreTest, EndpointAndCredentialSafety) {
  // A store with one worker and no shared slots is accepted, as ConfigurationErrors also shows.
  auto make = [&](const std::string& endpoint, bool allow) {
    s3::StoreOptions o;
    o.allowInsecureHttp = allow;
    return s3::newStore(ctx_, 1, nullptr, "aws", "bkt", "us-east-1", endpoint, o);
  };
  auto refused = make("http://s3.example.com", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("refusing plain http endpoint"), std::string::npos);
  EXPECT_TRUE(make("http://s3.example.com", true).has_value());
  EXPECT_TRUE(make("https://s3.example.com", false).has_value());
  EXPECT_TRUE(make("http://127.0.0.1:9", false).has_value());
  EXPECT_TRUE(make("http://localhost:9", false).has_value());
  EXPECT_FALSE(make("http://127.0.0.1.example.com", false).has_value());

  // A wrong secret: the server's refusal names neither the secret nor the key id.
  ::setenv("AWS_SECRET_ACCESS_KEY", "wrong-secret-value-1234", 1);
  ::setenv("AWS_SESSION_TOKEN", "session-token-value-5678", 1);
  // With a wrong secret and a session token set, the server refuses both head and put. Neither
  // error message may contain the secret, the token or the access key id.
  auto s = store();
  auto h = s->head(ctx_, "x", "");
  ::unsetenv("AWS_SESSION_TOKEN");
  ASSERT_FALSE(h.has_value());
  std::string msg = h.error().message();
  for (const char* secret : {"wrong-secret-value-1234", "session-token-value-5678"})
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  std::string path = file("z", 10);
  auto p = s->put(ctx_, "x", path, "STANDARD");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message().find("wrong-secret-value-1234"), std::string::npos);
  EXPECT_EQ(p.error().message().find(server_->accessKey()), std::string::npos) << p.error().message();
}

TEST(S3StoreNew, ConfigurationErrors) {
  ::setenv("AWS_ACCESS_KEY_ID", "k", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "s", 1);
  ::setenv("B2_KEY_ID", "k", 1);
  ::setenv("B2_APPLICATION_KEY", "s", 1);
  Context ctx = Context::background();
  auto msg = [&](int workers, std::shared_ptr<s3::TransferSlots> slots, std::string kind,
                 std::string bucket, std::string endpoint) {
    // The padded, mixed-case region is passed to every call, and the plain aws case still succeeds
    // with it.
    auto s = s3::newStore(ctx, workers, slots, kind, bucket, " EU-West-1 ", endpoint);
    return s ? std::string("ok") : s.error().message();
  };
  // Zero workers and zero slot capacity give the same error.
  EXPECT_EQ(msg(0, nullptr, "aws", "b", ""), "cloud: workers and transfer buffer capacity must be positive");
  EXPECT_EQ(msg(1, std::make_shared<s3::TransferSlots>(0), "aws", "b", ""),
            "cloud: workers and transfer buffer capacity must be positive");
  EXPECT_EQ(msg(1, nullptr, "aws", "", ""), "cloud: aws bucket is not configured");
  EXPECT_EQ(msg(1, nullptr, "gcs", "b", ""), "cloud: unknown provider \"gcs\"");
  EXPECT_EQ(msg(1, nullptr, "b2", "b", ""), "cloud: B2 endpoint is required");
  EXPECT_EQ(msg(1, nullptr, "aws", "b", ""), "ok");
  ::unsetenv("B2_APPLICATION_KEY");
  EXPECT_EQ(msg(1, nullptr, "b2", "b", "https://s3.example.com"),
            "cloud: b2 credentials are missing: B2_APPLICATION_KEY; set them in the environment or "
            "load them with --env FILE");
}

}  // namespace

#include "cloud/check.hpp"

namespace {

TEST_F(S3StoreTest, AccessCheck) {
  auto s = store();
  std::string path = file("check", 1234);
  // A successful check writes the file under the key, reports every step as OK with 1234 bytes and
  // a version id, and then removes that exact version, so nothing is left under the prefix.
  auto ok = checkAccess(ctx_, *s, "kelmor/check/t1", path);
  ASSERT_FALSE(ok.error.has_value()) << ok.error->message();
  for (const auto& st : ok.report.steps) EXPECT_EQ(st.status, "OK") << st.name << ": " << st.detail;
  EXPECT_EQ(ok.report.bytes, 1234);
  EXPECT_FALSE(ok.report.versionId.empty());
  EXPECT_EQ(countAll(ctx_, *s, "kelmor/check/")->objects, 0);  // the exact version is gone

  // An existing key is never replaced.
  ASSERT_TRUE(s->put(ctx_, "kelmor/check/t2", path, "STANDARD").has_value());
  // When the key already exists, step 1 fails, step 4 is skipped, and the existing object stays in
  // place.
  auto exists = checkAccess(ctx_, *s, "kelmor/check/t2", path);
  ASSERT_TRUE(exists.error.has_value());
  EXPECT_EQ(exists.report.steps[1].status, "FAILED");
  EXPECT_EQ(exists.report.steps[4].status, "SKIPPED");
  EXPECT_EQ(countAll(ctx_, *s, "kelmor/check/t2")->objects, 1);

  // Default retention: refused before anything is written.
  ASSERT_EQ(server_->admin("PUT", "/_admin/buckets/bkt/object-lock", R"({"mode":"COMPLIANCE","days":1})").status,
            200);
  // With a default COMPLIANCE retention the first step, named "Safety" in the JSON report, fails.
  // No PutObject is sent: the two logged come from t1's check and the direct put of t2.
  auto locked = checkAccess(ctx_, *s, "kelmor/check/t3", path);
  ASSERT_TRUE(locked.error.has_value());
  EXPECT_EQ(locked.report.steps[0].status, "FAILED");
  EXPECT_EQ(log("PutObject").size(), 2u);  // t1 and t2 only
  EXPECT_EQ(base::json::dump(checkReportToJson(locked.report)).substr(0, 30), "{\"steps\":[{\"name\":\"Safety\",\"st");
}

}  // namespace
