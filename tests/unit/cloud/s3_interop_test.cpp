// The S3 store's transfers against the server KELMOR_S3_INTEROP names: the test server by
// default, radosgw (an independent S3 implementation) with KELMOR_S3_INTEROP=radosgw. Only
// behaviour both servers implement is asserted; what radosgw lacks is skipped with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/encoding.hpp"
#include "cloud/s3/store.hpp"
#include "cloud/store.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using namespace kelmor::cloud;
using kelmor::base::Context;

namespace {

// Object and part sizes below are built from this; 5 MiB is 5242880 bytes, which is where the
// first test's sizes 5242879 and 5242880 sit on either side of.
constexpr std::int64_t MiB = 1024 * 1024;

// One server is shared by every test in the suite through static members, and each test gets its
// own temporary directory and key prefix. store() opens the "interop" bucket on whichever server
// InteropServer chose, using that server's region and endpoint.
class S3Interop : public ::testing::Test {
 protected:
  // start() returns nullptr and fills why_ when the server cannot be brought up. release() hands
  // ownership to the static raw pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    server_ = kelmor::testing::InteropServer::start({"interop"}, &why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Without a server every test is skipped with the reason start() gave. The keys are exported
  // because the store takes its credentials from the environment. Unsetting the session token
  // keeps a token left in the environment from being sent with this server's keys.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << why_;
    ::setenv("AWS_ACCESS_KEY_ID", server_->accessKey().c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", server_->secretKey().c_str(), 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    char tmpl[] = "/tmp/kelmor-interop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Each test works under its own prefix: the radosgw bucket is shared by the suite.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The key prefix is the test's name, so a test named Foo writes keys such as "Foo/0" and
    // cannot collide with another test's keys in the shared bucket.
    prefix_ = std::string(info->name()) + "/";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The short retry base keeps retried requests from slowing the suite. Every store in a test
  // shares slots_. On failure this records a non-fatal error and returns nullptr, which is why
  // callers ASSERT_TRUE(s).
  std::unique_ptr<Store> store(s3::StoreOptions o = {}) {
    o.retryBase = std::chrono::milliseconds(5);
    auto s = s3::newStore(ctx_, 4, slots_, "aws", "interop", server_->region(), server_->endpoint(), o);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // Writes n bytes in 64 KiB blocks, filling each byte from a 32-bit generator that is stepped
  // once per byte and seeded from seed. The same name, size and seed always give the same content.
  // The last block is cut to what is left: 11 MiB + 3 gives 176 full blocks and a 3-byte tail, and
  // n = 0 gives an empty file.
  std::string file(const std::string& name, std::int64_t n, unsigned seed) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string block(64 * 1024, '\0');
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

  // readAll's SHA-256 of a download must equal this digest. A failed hash yields "", which then
  // fails the comparison instead of crashing.
  static std::string digestOf(const std::string& path) {
    auto d = hashFile(Context::background(), path);
    return d ? d->hex : "";
  }

  // Streams the object, or the given version when one is passed, in 64 KiB reads until read()
  // returns 0, hashing as it goes. The result is comparable with digestOf of the file that was
  // uploaded. A failed get returns "" after recording the failure.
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

  static kelmor::testing::InteropServer* server_;
  static std::string why_;
  Context ctx_ = Context::background();
  // Transfer slots with capacity 8, shared by every store the test opens.
  std::shared_ptr<s3::TransferSlots> slots_ = std::make_shared<s3::TransferSlots>(8);
  std::string dir_;
  std::string prefix_;
};

kelmor::testing::InteropServer* S3Interop::server_ = nullptr;
std::string S3Interop::why_;

// The sizes cover an empty object, a small one, one byte under 5 MiB, exactly 5 MiB and 11 MiB +
// 3. Each seed is i + 1, so no two files share content, and every put is checked against head()
// and against a full download.
TEST_F(S3Interop, UploadsAcrossTheMultipartBoundaryAndDownloads) {
  auto s = store();
  ASSERT_TRUE(s);
  const std::int64_t sizes[] = {0, 1000, 5242879, 5242880, 11 * MiB + 3};
  std::vector<Object> written;
  int i = 0;
  for (std::int64_t size : sizes) {
    std::string key = prefix_ + std::to_string(i);
    std::string path = file("f" + std::to_string(i), size, i + 1);
    ++i;
    auto o = s->put(ctx_, key, path, "STANDARD");
    ASSERT_TRUE(o.has_value()) << size << ": " << o.error().message();
    EXPECT_EQ(o->verification, "metadata");
    EXPECT_EQ(o->size, size);
    EXPECT_EQ(o->hash, digestOf(path));
    EXPECT_FALSE(o->version.empty());
    auto h = s->head(ctx_, key, "");
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->etag, o->etag);
    EXPECT_EQ(h->version, o->version);
    EXPECT_EQ(h->storageClass, "STANDARD");
    EXPECT_EQ(readAll(*s, key), digestOf(path)) << size;
    written.push_back(*o);
  }
  // An older version stays readable by its id after the key is replaced.
  std::string replacement = file("r", 7 * MiB, 99);
  // Replaces the key of the 11 MiB + 3 object with a 7 MiB file. The current version then reads as
  // the replacement, while the old version id still reads back the first upload's hash.
  auto newer = s->put(ctx_, written[4].key, replacement, "STANDARD");
  ASSERT_TRUE(newer.has_value()) << newer.error().message();
  EXPECT_NE(newer->version, written[4].version);
  EXPECT_EQ(readAll(*s, written[4].key), digestOf(replacement));
  EXPECT_EQ(readAll(*s, written[4].key, written[4].version), written[4].hash);

  auto missing = s->head(ctx_, prefix_ + "nope", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrObjectNotFound)) << missing.error().message();
  auto g = s->get(ctx_, prefix_ + "nope", "");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is(ErrObjectNotFound)) << g.error().message();
}

// The second putNew to the same key carries different content. It must be refused with
// ErrWriteConflict rather than replace the first.
TEST_F(S3Interop, PutNewRefusesAnExistingKey) {
  if (!server_->isLocal()) GTEST_SKIP() << "radosgw 16 implements no conditional writes (If-None-Match)";
  auto s = store();
  ASSERT_TRUE(s);
  std::string a = file("a", 100, 1), b = file("b", 100, 2);
  // A dynamic_cast to a reference throws std::bad_cast if the store does not implement Creator, so
  // the test fails loudly instead of dereferencing null.
  auto& c = dynamic_cast<Creator&>(*s);
  ASSERT_TRUE(c.putNew(ctx_, prefix_ + "k", a, "STANDARD").has_value());
  auto again = c.putNew(ctx_, prefix_ + "k", b, "STANDARD");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrWriteConflict)) << again.error().message();
}

// With at most 6 MiB per single copy and 5 MiB copy parts, the 4000-byte object is copied in one
// request. The 11 MiB + 3 object is copied in three parts of 5 MiB, 5 MiB and 1 MiB + 3.
TEST_F(S3Interop, CopyClassInOnePieceAndInParts) {
  s3::StoreOptions o;
  o.maxSingleCopy = 6 * MiB;
  o.copyPartSize = 5 * MiB;
  auto s = store(o);
  ASSERT_TRUE(s);
  auto& cc = dynamic_cast<ClassChanger&>(*s);
  struct Case {
    std::int64_t size;
    const char* name;
  } cases[] = {{4000, "single"}, {11 * MiB + 3, "parts"}};
  unsigned seed = 10;
  for (const auto& c : cases) {
    std::string key = prefix_ + c.name;
    std::string path = file(c.name, c.size, seed++);
    auto put = s->put(ctx_, key, path, "STANDARD");
    ASSERT_TRUE(put.has_value()) << put.error().message();
    // Copying to the class the object already has leaves the version unchanged.
    auto same = cc.copyClass(ctx_, key, put->version, "STANDARD");
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_EQ(same->version, put->version);

    // Changing the class writes a new version with the same hash and size.
    auto moved = cc.copyClass(ctx_, key, put->version, "STANDARD_IA");
    ASSERT_TRUE(moved.has_value()) << c.name << ": " << moved.error().message();
    EXPECT_EQ(moved->storageClass, "STANDARD_IA");
    EXPECT_EQ(moved->hash, put->hash);
    EXPECT_EQ(moved->size, c.size);
    EXPECT_NE(moved->version, put->version);
    EXPECT_EQ(readAll(*s, key), digestOf(path));
    // A rerun after an interrupted run finds the finished copy.
    auto rerun = cc.copyClass(ctx_, key, put->version, "STANDARD_IA");
    ASSERT_TRUE(rerun.has_value()) << rerun.error().message();
    EXPECT_EQ(rerun->version, moved->version);
  }
}

// A version page size of 2 forces the six version entries across several pages. A listing that
// repeated or dropped an entry across a page boundary would fail the distinct-pair count.
TEST_F(S3Interop, VersionsAcrossPagesAndTheirDeletion) {
  s3::StoreOptions o;
  o.versionPageSize = 2;
  auto s = store(o);
  ASSERT_TRUE(s);
  std::string path = file("v", 10, 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->put(ctx_, prefix_ + "a", path, "STANDARD").has_value());
  ASSERT_TRUE(s->put(ctx_, prefix_ + "b", path, "STANDARD").has_value());
  ASSERT_TRUE(s->put(ctx_, prefix_ + "c", path, "STANDARD").has_value());
  ASSERT_TRUE(dynamic_cast<Deleter&>(*s).remove(ctx_, prefix_ + "b").has_value());

  std::vector<std::string> keys;
  ASSERT_TRUE(cloud::list(ctx_, *s, prefix_, [&](const Object& x) -> Status {
                keys.push_back(x.key);
                return base::ok();
              }).has_value());
  EXPECT_EQ(keys, (std::vector<std::string>{prefix_ + "a", prefix_ + "c"}));

  // 3 versions of a, b and its delete marker, c: 6 entries over pages of 2.
  std::set<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(dynamic_cast<VersionStore&>(*s)
                  .listVersions(ctx_, prefix_, [&](const Object& x) -> Status {
                    EXPECT_TRUE(seen.emplace(x.key, x.version).second) << "listed twice: " << x.key;
                    return base::ok();
                  })
                  .has_value());
  // Three versions of a, b's version, b's delete marker and c's version give six entries.
  EXPECT_EQ(seen.size(), 6u);
  auto count = countAll(ctx_, *s, prefix_);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(count->objects, 6);
  // Five versions of 10 bytes each give 50 bytes; the delete marker is counted as an object but
  // adds no bytes.
  EXPECT_EQ(count->bytes, 50);

  // Entries the predicate accepts are kept: c's single version survives and the other five entries
  // are freed.
  auto freed = deleteAll(ctx_, *s, prefix_, [&](const Object& x) { return x.key == prefix_ + "c"; });
  ASSERT_FALSE(freed.error.has_value()) << freed.error->message();
  EXPECT_EQ(freed.freed.objects, 5);
  EXPECT_EQ(countAll(ctx_, *s, prefix_)->objects, 1);
  EXPECT_EQ(readAll(*s, prefix_ + "c"), digestOf(path));
}

TEST_F(S3Interop, TemporaryWritesAllowedWithoutObjectLock) {
  auto s = store();
  ASSERT_TRUE(s);
  auto st = dynamic_cast<TemporaryWriteChecker&>(*s).checkTemporaryWrites(ctx_);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// Storing with GLACIER reports the object as cold, and get() refuses it before a restore. The
// restore part runs only on the local server, which is started with a long restore delay, so the
// restore finishes only when the admin route completes it.
TEST_F(S3Interop, ColdObjectIsNotDownloaded) {
  auto s = store();
  ASSERT_TRUE(s);
  std::string path = file("c", 2000, 4);
  auto o = s->put(ctx_, prefix_ + "cold", path, "GLACIER");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->storageClass, "GLACIER");
  EXPECT_TRUE(o->cold);
  EXPECT_FALSE(s->get(ctx_, prefix_ + "cold", "").has_value());
  if (!server_->isLocal()) GTEST_SKIP() << "radosgw 16 has no RestoreObject for its storage classes";
  ASSERT_TRUE(dynamic_cast<VersionRestorer&>(*s).restoreVersion(ctx_, prefix_ + "cold", "", 1, "Standard"));
  server_->local()->admin("POST", "/_admin/restores/complete", "{}");
  EXPECT_EQ(readAll(*s, prefix_ + "cold"), digestOf(path));
}

}  // namespace
