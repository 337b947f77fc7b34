// Provider table, credentials, Object records and the helpers built on the Store interface.
// The helpers only see the interfaces, so a small in-memory store drives them here; the
// S3 store itself is tested against the test server (s3_store_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/encoding.hpp"
#include "cloud/progress.hpp"
#include "cloud/store.hpp"

using namespace kelmor;
using namespace kelmor::cloud;
using kelmor::base::Context;

namespace {

Object obj(std::string key, std::string version = "", std::int64_t size = 0) {
  Object o;
  o.key = std::move(key);
  o.version = std::move(version);
  o.size = size;
  return o;
}

class MemoryStore : public Store, public Lister, public VersionStore {
 public:
  std::map<std::string, Object> objects;
  std::vector<Object> versions;
  std::vector<ListPage> pages;
  std::set<std::string> vanished;
  int puts = 0, listCalls = 0;
  Provider prov = *findProvider("aws");

  Result<Download> get(const Context&, const std::string&, const std::string&) override {
    return base::fail("unused");
  }
  Result<Object> head(const Context&, const std::string& key, const std::string&) override {
    auto it = objects.find(key);
    if (it == objects.end()) return base::fail(Error::withDetail("404", nullptr, {ErrObjectNotFound}));
    return it->second;
  }
  const Provider& provider() const override { return prov; }
  Result<Object> put(const Context& ctx, const std::string& key, const std::string& path,
                     const std::string&) override {
    ++puts;
    auto d = TRY(hashFile(ctx, path));
    Object o = obj(key, "", d.bytes);
    o.hash = d.hex;
    objects[key] = o;
    return o;
  }
  Result<ListPage> list(const Context&, const std::string&, const std::string&) override {
    return pages.at(static_cast<std::size_t>(listCalls++));
  }
  Status deleteVersion(const Context&, const std::string& key, const std::string& version) override {
    if (vanished.count(key)) return base::fail(Error::withDetail("gone", nullptr, {ErrObjectNotFound}));
    if (key == "broken") return base::fail("access denied");
    std::erase_if(versions, [&](const Object& o) { return o.key == key && o.version == version; });
    return base::ok();
  }
  Status listVersions(const Context&, const std::string&, const Visit& visit) override {
    auto copy = versions;
    for (const auto& o : copy) TRY(visit(o));
    return base::ok();
  }
};

class CreatorStore : public MemoryStore, public Creator {
 public:
  int putNews = 0;
  Result<Object> putNew(const Context& ctx, const std::string& key, const std::string& path,
                        const std::string& cls) override {
    ++putNews;
    return put(ctx, key, path, cls);
  }
};

std::string writeFile(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / ("kelmor-store-test-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

TEST(Providers, TableAndCapabilities) {
  EXPECT_TRUE(supports("aws"));
  EXPECT_TRUE(supports("b2"));
  EXPECT_FALSE(supports("B2"));
  EXPECT_FALSE(capabilitiesOf("B2").conditionalWrites);
  EXPECT_TRUE(capabilitiesOf("aws").coldRetrieval);
  EXPECT_FALSE(capabilitiesOf("b2").storageClasses);
  EXPECT_TRUE(findProvider("b2")->s3->requireEndpoint);
  EXPECT_TRUE(findProvider("b2")->s3->relaxedChecksums);
  EXPECT_TRUE(findProvider("aws")->s3->normalizeRegion);
}

TEST(Providers, CredentialsAndTheirMessages) {
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                        "AWS_SESSION_TOKEN", "B2_KEY_ID", "B2_APPLICATION_KEY"})
    ::unsetenv(v);
  const Provider& aws = *findProvider("aws");
  const Provider& b2 = *findProvider("b2");
  EXPECT_EQ(validateCredentials(aws).error().message(),
            "cloud: aws credentials are missing: AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), "
            "AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY); set them in the environment or load them "
            "with --env FILE");
  ::setenv("B2_KEY_ID", "id", 1);
  EXPECT_EQ(validateCredentials(b2).error().message(),
            "cloud: b2 credentials are missing: B2_APPLICATION_KEY; set them in the environment "
            "or load them with --env FILE");
  ::setenv("AWS_ACCESS_KEY_ID", "", 1);  // empty counts as unset
  ::setenv("AWS_ACCESS_KEY", "second", 1);
  ::setenv("AWS_SECRET_KEY", "sec", 1);
  ::setenv("AWS_SESSION_TOKEN", "tok", 1);
  EXPECT_TRUE(validateCredentials(aws).has_value());
  auto c = credentials(aws);
  EXPECT_EQ(c.accessKey, "second");
  EXPECT_EQ(c.secretKey, "sec");
  EXPECT_EQ(c.sessionToken, "tok");
  EXPECT_EQ(credentials(b2).sessionToken, "");
  for (const char* v : {"AWS_ACCESS_KEY", "AWS_SECRET_KEY", "AWS_SESSION_TOKEN", "B2_KEY_ID", "AWS_ACCESS_KEY_ID"})
    ::unsetenv(v);
}

TEST(ObjectRecord, JsonFormRoundTrips) {
  Object o;
  o.key = "k";
  o.etag = "\"e\"";
  o.storageClass = "DEEP_ARCHIVE";
  o.size = 12;
  o.modifiedAt = base::Time{1700000000, 500000000};
  std::string text = base::json::dump(objectToJson(o));
  EXPECT_EQ(text,
            "{\"ModifiedAt\":\"2023-11-14T22:13:20.5Z\",\"Key\":\"k\",\"Version\":\"\",\"ETag\":\"\\\"e\\\"\","
            "\"Class\":\"DEEP_ARCHIVE\",\"Restore\":\"\",\"Hash\":\"\",\"Verification\":\"\","
            "\"ArchiveStatus\":\"\",\"ObjectLockMode\":\"\",\"LegalHold\":\"\",\"RetainUntil\":null,"
            "\"Size\":12,\"Cold\":false}");
  auto back = objectFromJson(base::json::parse(text).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, o);
  EXPECT_TRUE(o.deepArchive());
  Object it;
  it.storageClass = "INTELLIGENT_TIERING";
  it.archiveStatus = "DEEP_ARCHIVE_ACCESS";
  EXPECT_TRUE(it.deepArchive());
  it.archiveStatus = "ARCHIVE_ACCESS";
  EXPECT_FALSE(it.deepArchive());
}

TEST(Create, RepeatsAreIdempotentAndConflictsRefused) {
  Context ctx = Context::background();
  std::string path = writeFile("a", "hello");
  std::string digest = base::sha256Hex("hello");
  CreatorStore s;
  auto first = create(ctx, s, "k", path, "STANDARD");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(s.putNews, 1);
  auto again = create(ctx, s, "k", path, "STANDARD");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(s.putNews, 1);  // nothing written
  s.objects["k"].size = 99;  // same hash, other size
  auto conflict = create(ctx, s, "k", path, "STANDARD");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().is(ErrKeyExists));
  EXPECT_EQ(conflict.error().message(), "cloud: remote key already exists: \"k\"");

  MemoryStore plain;  // not a Creator: falls back to put
  ASSERT_TRUE(create(ctx, plain, "k", path, "STANDARD").has_value());
  EXPECT_EQ(plain.puts, 1);
  EXPECT_EQ(plain.objects["k"].hash, digest);
}

TEST(ListHelper, StopsOnAStuckContinuation) {
  Context ctx = Context::background();
  MemoryStore s;
  s.pages = {ListPage{{obj("a")}, "a"}, ListPage{{obj("b")}, "a"}};
  std::vector<std::string> seen;
  auto st = list(ctx, s, "", [&](const Object& o) -> Status {
    seen.push_back(o.key);
    return base::ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cloud: invalid listing continuation");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(DeleteAllHelper, VanishedVersionsCountAndFailuresStop) {
  Context ctx = Context::background();
  MemoryStore s;
  s.versions = {obj("p/a", "1", 5), obj("p/gone", "2", 7),
                obj("broken", "3", 11), obj("p/z", "4", 1)};
  s.vanished = {"p/gone"};
  auto counted = countAll(ctx, s, "p/");
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->objects, 4);
  EXPECT_EQ(counted->bytes, 24);
  auto r = deleteAll(ctx, s, "p/");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "cloud: delete broken (3): access denied");
  EXPECT_EQ(r.freed.objects, 2);
  EXPECT_EQ(r.freed.bytes, 12);
  auto kept = deleteAll(ctx, s, "p/", [](const Object& o) { return o.key == "broken"; });
  EXPECT_FALSE(kept.error.has_value());
  EXPECT_EQ(kept.freed.objects, 2);  // the vanished one again, and p/z

  CreatorStore noVersions;
  struct Plain : Store {
    Provider p = *findProvider("aws");
    Result<Download> get(const Context&, const std::string&, const std::string&) override { return base::fail("x"); }
    Result<Object> head(const Context&, const std::string&, const std::string&) override { return base::fail("x"); }
    const Provider& provider() const override { return p; }
    Result<Object> put(const Context&, const std::string&, const std::string&, const std::string&) override {
      return base::fail("x");
    }
  } plain;
  EXPECT_TRUE(countAll(ctx, plain, "").error().is(ErrVersionsUnsupported));
  EXPECT_EQ(list(ctx, plain, "", {}).error().message(), "cloud: remote does not support discovery");
}

TEST(Hashing, DigestCountAndLabel) {
  Context ctx = Context::background();
  std::string path = writeFile("h", std::string(200000, 'x'));
  auto d = hashFile(ctx, path);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->hex, base::sha256Hex(std::string(200000, 'x')));
  EXPECT_EQ(d->bytes, 200000);
  EXPECT_FALSE(hashFile(ctx, "/nonexistent/file").has_value());
  Context c = ctx.withCancel();
  c.cancel();
  EXPECT_TRUE(hashFile(c, path).error().is(base::ErrCanceled));
  EXPECT_EQ(transferLabel(ctx), "archive");
  EXPECT_EQ(transferLabel(withTransferLabel(ctx, "chunk 3")), "chunk 3");
}

}  // namespace
