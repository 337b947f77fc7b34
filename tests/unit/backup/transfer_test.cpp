// Single-object upload and download against the test S3 server over real HTTP.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "cloud/s3/store.hpp"
#include "cloud/store.hpp"
#include "unit/backup/backup_fixture.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using testutil::errorOf;
namespace fs = std::filesystem;

namespace {

// One test S3 server is shared by the whole suite, with AWS buckets "one" and "two" and a B2
// bucket "bee". Each test resets the server, exports its credentials, makes a fresh temporary
// directory and builds one store per bucket.
class TransferTest : public ::testing::Test {
 protected:
  // The server is started once per suite. The reset in SetUp keeps the tests apart.
  static void SetUpTestSuite() {
    kelmor::testing::S3TestServer::Options o;
    o.buckets = {"one", "two"};
    o.b2Buckets = {"bee"};
    server_ = new kelmor::testing::S3TestServer(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    server_->reset();
    server_->exportCredentials();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a named
    // string.
    std::string tmpl = (fs::temp_directory_path() / "kelmor-transfer-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    svc.Stores["one"] = store("aws", "one");
    svc.Stores["two"] = store("aws", "two");
    svc.Stores["bee"] = store("b2", "bee");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 5 ms retry base keeps the retries in the fault-injection tests short.
  std::shared_ptr<cloud::Store> store(const std::string& kind, const std::string& bucket) {
    cloud::s3::StoreOptions o;
    o.retryBase = std::chrono::milliseconds(5);
    auto s = cloud::s3::newStore(ctx, 2, slots_, kind, bucket, "us-east-1", server_->endpoint(), o);
    EXPECT_TRUE(s) << errorOf(s);
    return std::shared_ptr<cloud::Store>(std::move(*s));
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // An empty version asks for the current object under the key.
  bool has(const std::string& remote, const std::string& key) {
    return svc.Stores[remote]->head(ctx, key, "").has_value();
  }
  // Names with the ".kelmor-" prefix are leftover temporary files. An empty list shows that a
  // download cleaned up after itself.
  std::vector<std::string> tempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".kelmor-"))
        out.push_back(e.path().filename().string());
    return out;
  }

  static inline kelmor::testing::S3TestServer* server_ = nullptr;
  base::Context ctx = base::Context::background();
  // Every store in a test is built with this same slots object, constructed with 4.
  std::shared_ptr<cloud::s3::TransferSlots> slots_ = std::make_shared<cloud::s3::TransferSlots>(4);
  std::string dir_;
  backup::Service svc;
};

// The 300 KiB body is uploaded to both remotes. Each copy must report the SHA-256 hex and the size
// of the local file.
TEST_F(TransferTest, UploadWritesEveryRemoteWithItsHash) {
  std::string content(300 * 1024, 'x');
  std::string path = file("doc.gpg", content);
  ASSERT_TRUE(svc.Upload(ctx, {"one", "two"}, "backups/doc.gpg", false, path, "STANDARD"));
  for (const char* r : {"one", "two"}) {
    auto o = svc.Stores[r]->head(ctx, "backups/doc.gpg", "");
    ASSERT_TRUE(o) << r;
    EXPECT_EQ(o->hash, base::sha256Hex(content));
    EXPECT_EQ(o->size, static_cast<std::int64_t>(content.size()));
  }
}

// Existing keys are checked on every destination before any write, so the conflict on "two" leaves
// "one" empty as well.
TEST_F(TransferTest, UploadWithoutForceRefusesBeforeWritingAnything) {
  std::string path = file("doc.gpg", "new content");
  ASSERT_TRUE(svc.Stores["two"]->put(ctx, "k", file("old", "old content"), "STANDARD"));
  auto st = svc.Upload(ctx, {"one", "two"}, "k", false, path, "STANDARD");
  EXPECT_EQ(errorOf(st), "remote \"two\": backup: remote key exists; use --force for replacement");
  EXPECT_FALSE(has("one", "k"));

  // With force both are written, the existing object replaced.
  ASSERT_TRUE(svc.Upload(ctx, {"one", "two"}, "k", true, path, "STANDARD"));
  for (const char* r : {"one", "two"})
    EXPECT_EQ(svc.Stores[r]->head(ctx, "k", "")->hash, base::sha256Hex("new content")) << r;
}

// Each refusal happens before anything is written. An empty or unknown class fails for AWS, and a
// class with only a B2 destination fails too.
TEST_F(TransferTest, UploadRefusals) {
  std::string path = file("doc.gpg", "content");
  struct Case {
    std::vector<std::string> to;
    std::string cls;
    std::string err;
  } cases[] = {
      {{}, "STANDARD", "backup: --to is required"},
      {{"one", "gone"}, "STANDARD", "remote \"gone\": backup: remote unavailable"},
      {{"one"}, "COLD", "backup: unsupported AWS storage class \"COLD\""},
      {{"one"}, "", "backup: unsupported AWS storage class \"\""},
      {{"bee"}, "GLACIER", "backup: storage class requires a destination with storage classes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(svc.Upload(ctx, c.to, "k", false, path, c.cls)), c.err) << c.err;
  EXPECT_FALSE(has("one", "k"));
  // A class is fine when one destination has classes; the b2 remote gets its default.
  ASSERT_TRUE(svc.Upload(ctx, {"bee", "one"}, "k", false, path, "STANDARD_IA"));
  EXPECT_EQ(svc.Stores["one"]->head(ctx, "k", "")->storageClass, "STANDARD_IA");
}

// The injected fault makes every PutObject answer 500. Both failures are reported in destination
// order, joined by a newline.
TEST_F(TransferTest, UploadFailuresAreJoinedPerRemote) {
  std::string path = file("doc.gpg", "content");
  server_->admin("POST", "/_admin/faults",
                 R"({"operation":"PutObject","action":"500","count":-1})");
  auto st = svc.Upload(ctx, {"one", "two"}, "k", true, path, "STANDARD");
  server_->admin("DELETE", "/_admin/faults");
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("remote \"one\": backup: upload: ")) << msg;
  EXPECT_NE(msg.find("\nremote \"two\": backup: upload: "), std::string::npos) << msg;
}

// "gone" has no store and "one" lacks the key, so the download only succeeds on "two". The
// returned object carries the hash of the content.
TEST_F(TransferTest, DownloadTriesTheRemotesInOrder) {
  std::string content = "archive bytes";
  ASSERT_TRUE(svc.Stores["two"]->put(ctx, "k", file("src", content), "STANDARD"));
  std::string out = dir_ + "/out.gpg";
  auto o = svc.Download(ctx, {"gone", "one", "two"}, "k", "", out);
  ASSERT_TRUE(o) << errorOf(o);
  EXPECT_EQ(o->hash, base::sha256Hex(content));
  EXPECT_EQ(read(out), content);
  EXPECT_TRUE(tempFiles().empty());

  // When every remote fails, the last failure is reported.
  auto missing = svc.Download(ctx, {"two", "one"}, "absent", "", dir_ + "/other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("remote \"one\": "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().is(cloud::ErrObjectNotFound));
  EXPECT_FALSE(fs::exists(dir_ + "/other"));
}

// An existing output is refused before any remote is contacted; the cleared request log shows no
// GetObject for the key. A dangling symlink also counts as existing.
TEST_F(TransferTest, DownloadNeverReplacesAnOutput) {
  ASSERT_TRUE(svc.Stores["one"]->put(ctx, "k", file("src", "remote"), "STANDARD"));
  std::string out = file("out", "mine");
  server_->admin("DELETE", "/_admin/log");
  EXPECT_EQ(errorOf(svc.Download(ctx, {"one"}, "k", "", out)), "backup: output exists");
  EXPECT_EQ(read(out), "mine");
  // No remote was asked.
  auto log = server_->admin("GET", "/_admin/log?operation=GetObject");
  EXPECT_EQ(log.body.find("\"key\""), std::string::npos) << log.body;
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_EQ(errorOf(svc.Download(ctx, {"one"}, "k", "", dir_ + "/dangling")),
            "backup: output exists");
  EXPECT_EQ(errorOf(svc.Download(ctx, {}, "k", "", dir_ + "/x")), "backup: --from is required");
}

// The blob is rewritten with the same size and one byte changed, so only the hash check can catch
// it. Neither the output nor any temporary file is left behind.
TEST_F(TransferTest, DownloadOfATamperedObjectPublishesNothing) {
  std::string content(64 * 1024, 'a');
  ASSERT_TRUE(svc.Stores["one"]->put(ctx, "k", file("src", content), "STANDARD"));
  // Change the stored bytes behind the server's back, keeping the size.
  std::vector<fs::path> blobs;
  for (const auto& e : fs::directory_iterator(server_->dataDir() + "/blobs"))
    blobs.push_back(e.path());
  ASSERT_EQ(blobs.size(), 1u);
  std::string tampered = content;
  tampered[1000] = 'b';
  std::ofstream(blobs[0], std::ios::binary | std::ios::trunc) << tampered;

  std::string out = dir_ + "/out";
  auto o = svc.Download(ctx, {"one"}, "k", "", out);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "remote \"one\": backup: downloaded object checksum mismatch");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(tempFiles().empty());
}

// Every GetObject on bucket "one" gets its connection reset, so the body has to come from "two".
// The partial file from the failed attempt must not remain.
TEST_F(TransferTest, DownloadAfterAConnectionResetFallsBackToTheNextRemote) {
  std::string content(256 * 1024, 'z');
  ASSERT_TRUE(svc.Stores["one"]->put(ctx, "k", file("src", content), "STANDARD"));
  ASSERT_TRUE(svc.Stores["two"]->put(ctx, "k", file("src2", content), "STANDARD"));
  server_->admin("POST", "/_admin/faults",
                 R"({"operation":"GetObject","action":"reset","bucket":"one","count":-1})");
  std::string out = dir_ + "/out";
  auto o = svc.Download(ctx, {"one", "two"}, "k", "", out);
  server_->admin("DELETE", "/_admin/faults");
  ASSERT_TRUE(o) << errorOf(o);
  EXPECT_EQ(read(out), content);
  EXPECT_TRUE(tempFiles().empty());
}

}  // namespace
