// The local archive commands read back by gpg and GNU tar, and the object commands and the
// access check against the test S3 server, all through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "e2e/harness.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

// SetUp writes this passphrase to pw with a trailing newline; kelmor and gpg both read that same
// file.
const std::string kPass = "local archive passphrase";

// set -e and the braces make the whole list stop at its first failure and send all of its output
// to /dev/null. The raw system() status is returned, so callers only compare it with 0.
int sh(const std::string& cmd) {
  return std::system(("set -e; { " + cmd + "; } >/dev/null 2>&1").c_str());
}

// Reads in binary mode; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Sorting makes comparisons against literal vectors independent of directory order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// SetUp builds data with a small file, a 200000-byte random file and a relative symlink sub/link
// to ../a. It also makes an empty out, a gnupg home with mode 700 and pw.
class LocalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sh("cd " + home.str() + " && mkdir -p data/sub out && mkdir -m 700 gnupg && "
                 "printf alpha > data/a && head -c 200000 /dev/urandom > data/sub/rand && "
                 "ln -s ../a data/sub/link && printf '%s\\n' '" + kPass + "' > pw"),
              0);
  }

  // The fixture's env is merged with insert after isolated, so it can add credentials but cannot
  // replace HOME or XDG values. No cwd is set.
  RunResult kelmor(std::vector<std::string> args) {
    auto o = e2e::isolated(home, std::move(args));
    o.env.insert(env.begin(), env.end());
    return e2e::runProgram(e2e::binaryPath(), o);
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  // Same tree, contents and link targets.
  bool sameTree(const std::string& a, const std::string& b) {
    // --no-dereference compares symlinks as links, so the link must be restored with its relative
    // target ../a, not as a copy of a.
    return sh("diff -r --no-dereference " + a + " " + b) == 0;
  }
  // Only builds a command string for sh. Loopback pinentry lets gpg take the passphrase from pw in
  // batch mode, and --homedir keeps it off the user's keyring.
  std::string gpgDecrypt(const std::string& file) {
    return "gpg --batch --quiet --homedir " + path("gnupg") +
           " --pinentry-mode loopback --passphrase-file " + path("pw") + " -d " + file;
  }

  e2e::TempDir home;
  std::map<std::string, std::string> env;
};

// Each archive is decrypted by gpg and piped to tar with the matching decompression flag: J for
// xz, z for gzip, j for bzip2.
TEST_F(LocalCommands, ArchiveIsReadByGpgAndTar) {
  struct Case {
    std::string compression, ext, tarFlag;
  };
  for (const Case& c : {Case{"xz", ".tar.xz", "J"}, Case{"gzip", ".tar.gz", "z"},
                        Case{"bzip2", ".tar.bz2", "j"}}) {
    SCOPED_TRACE(c.compression);
    std::string out = path("out/x-" + c.compression + c.ext + ".gpg");
    RunResult r = kelmor({"archive", path("data"), "--output", out, "--passphrase-file",
                          path("pw"), "--compression", c.compression});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Created \"" + out + "\".\n");
    std::string x = path("x-" + c.compression);
    ASSERT_EQ(sh("mkdir " + x + " && " + gpgDecrypt(out) + " | tar -x" + c.tarFlag + " -C " + x), 0);
    // The archive holds a top directory named after the output's stem. For example,
    // out/x-gzip.tar.gz.gpg unpacks to x-gzip/data.
    EXPECT_TRUE(sameTree(x + "/x-" + c.compression + "/data", path("data")));
  }
  // Nothing is left next to the archives, and an existing output is refused.
  EXPECT_EQ(entries(path("out")).size(), 3u);
  // Rewriting an existing output exits 2, and out still holds exactly the three archives, so no
  // partial file remains.
  RunResult again = kelmor({"archive", path("data"), "--output", path("out/x-xz.tar.xz.gpg"),
                            "--passphrase-file", path("pw")});
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_NE(again.err.find("archive output exists or cannot be inspected"), std::string::npos)
      << again.err;
  EXPECT_EQ(entries(path("out")).size(), 3u);
}

// decrypt strips .gpg from the name: d.tar.xz.gpg becomes d.tar.xz, whose top directory is d.
TEST_F(LocalCommands, DecryptWritesTheCompressedTarOnce) {
  std::string out = path("out/d.tar.xz.gpg");
  ASSERT_EQ(kelmor({"archive", path("data"), "--output", out, "--passphrase-file", path("pw")}).exitCode, 0);
  RunResult r = kelmor({"decrypt", out, "--passphrase-file", path("pw")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Decrypted to \"" + path("out/d.tar.xz") + "\".\n");
  ASSERT_EQ(sh("mkdir " + path("dx") + " && tar -xJf " + path("out/d.tar.xz") + " -C " + path("dx")), 0);
  EXPECT_TRUE(sameTree(path("dx/d/data"), path("data")));

  std::string before = readFile(path("out/d.tar.xz"));
  // A second decrypt must fail without touching the existing d.tar.xz, and it must add no other
  // file to out.
  RunResult twice = kelmor({"decrypt", out, "--passphrase-file", path("pw")});
  EXPECT_NE(twice.exitCode, 0);
  EXPECT_EQ(readFile(path("out/d.tar.xz")), before);
  EXPECT_EQ(entries(path("out")), (std::vector<std::string>{"d.tar.xz", "d.tar.xz.gpg"}));
}

// There are three inputs: kelmor's own archive, a plain tar.xz made by tar, and a tar.gz encrypted
// by gpg alone.
TEST_F(LocalCommands, ExtractOurArchivesAndStandardOnes) {
  std::string ours = path("out/e.tar.xz.gpg");
  ASSERT_EQ(kelmor({"archive", path("data"), "--output", ours, "--passphrase-file", path("pw")}).exitCode, 0);
  // A plain tar.xz needs no passphrase: standard input is not a terminal, so a prompt
  // would fail.
  ASSERT_EQ(sh("tar -cJf " + path("out/plain.tar.xz") + " -C " + home.str() + " data"), 0);
  ASSERT_EQ(sh("tar -czf - -C " + home.str() + " data | gpg --batch --homedir " + path("gnupg") +
               " --pinentry-mode loopback --passphrase-file " + path("pw") +
               " --symmetric -o " + path("out/std.tar.gz.gpg")),
            0);

  // kelmor's archive unpacks under its stem directory e, while the standard ones hold data
  // directly.
  RunResult r = kelmor({"extract", ours, "--into", path("e1"), "--passphrase-file", path("pw")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Extracted to \"" + path("e1") + "\".\n");
  EXPECT_TRUE(sameTree(path("e1/e/data"), path("data")));

  r = kelmor({"extract", path("out/plain.tar.xz"), "--into", path("e2")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sameTree(path("e2/data"), path("data")));

  r = kelmor({"extract", path("out/std.tar.gz.gpg"), "--into", path("e3"), "--passphrase-file",
              path("pw")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(sameTree(path("e3/data"), path("data")));

  // An encrypted input without a passphrase source asks for one and cannot.
  r = kelmor({"extract", ours, "--into", path("e4")});
  // The target e4 must not exist after the passphrase could not be read.
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("hidden prompt needs a terminal"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path("e4")));

  // An existing target is refused before the input is even opened.
  fs::create_directory(path("e5"));
  // missing.gpg does not exist, so getting "already exists" rather than an open error shows the
  // target check comes first.
  r = kelmor({"extract", path("missing.gpg"), "--into", path("e5")});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(path("e5")));

  // extract with no --into exits 2.
  r = kelmor({"extract", ours});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("extract requires --into"), std::string::npos) << r.err;
}

// Two remotes "a" and "b" on the test server, with credentials in the environment.
class ObjectCommands : public LocalCommands {
 protected:
  // The config declares three remotes, but the server starts with only buckets a and b.
  // CheckReportsEveryStep creates bucket locked later through the admin API.
  void SetUp() override {
    LocalCommands::SetUp();
    fs::create_directories(home / ".config/kelmor");
    std::string cfg;
    for (const char* name : {"a", "b", "locked"})
      cfg += std::string("[remotes.") + name + "]\nkind = \"aws\"\nbucket = \"" + name +
             "\"\nregion = \"us-east-1\"\nendpoint = \"" + s3.endpoint() + "\"\n";
    writeFile(home / ".config/kelmor/config.toml", cfg);
    env["AWS_ACCESS_KEY_ID"] = s3.accessKey();
    env["AWS_SECRET_ACCESS_KEY"] = s3.secretKey();
  }
  // HeadObject through an independent client.
  base::json::Value head(const std::string& bucket, const std::string& key) {
    // Runs the aws command-line client into head.json. A nonzero exit, such as for a missing key,
    // returns null, which tests use to check absence.
    std::string out = path("head.json");
    std::string cmd = "AWS_ACCESS_KEY_ID=" + s3.accessKey() + " AWS_SECRET_ACCESS_KEY='" +
                      s3.secretKey() + "' AWS_DEFAULT_REGION=us-east-1 aws s3api head-object " +
                      "--endpoint-url " + s3.endpoint() + " --bucket " + bucket + " --key " + key;
    if (std::system((cmd + " > " + out + " 2>/dev/null").c_str()) != 0) return nullptr;
    return base::json::Value::parse(readFile(out));
  }
  // Counts the requests of one operation in the server's log. The counts accumulate over the whole
  // test, so later expectations include earlier runs.
  int logged(const std::string& operation) {
    auto log = base::json::Value::parse(s3.admin("GET", "/_admin/log?operation=" + operation).body);
    return static_cast<int>(log["requests"].size());
  }

  static kelmor::testing::S3TestServer::Options twoBuckets() {
    kelmor::testing::S3TestServer::Options o;
    o.buckets = {"a", "b"};
    return o;
  }
  kelmor::testing::S3TestServer s3{twoBuckets()};
};

TEST_F(ObjectCommands, UploadToTwoRemotesCreateOnlyUnlessForced) {
  writeFile(path("f.bin"), "first version");
  // A comma list sends the file to both remotes, and the key defaults to the file's name, f.bin.
  RunResult r = kelmor({"upload", path("f.bin"), "--to", "a,b"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Uploaded \"" + path("f.bin") + "\" to a, b as \"f.bin\".\n");
  for (const char* bucket : {"a", "b"}) {
    auto h = head(bucket, "f.bin");
    ASSERT_FALSE(h.is_null()) << bucket;
    // Each copy carries a sha256 metadata entry equal to the hash of the uploaded content.
    EXPECT_EQ(h["Metadata"]["sha256"], base::sha256Hex("first version")) << bucket;
  }

  writeFile(path("f.bin"), "second version");
  r = kelmor({"upload", path("f.bin"), "--to", "a,b"});
  // Without --force the upload exits 1, and b still holds the first version.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("backup: remote key exists; use --force for replacement"), std::string::npos)
      << r.err;
  EXPECT_EQ(head("b", "f.bin")["Metadata"]["sha256"], base::sha256Hex("first version"));

  // --force with --key dir/f.bin writes a new key. The forced upload to f.bin then replaces the
  // first version in both buckets.
  r = kelmor({"upload", path("f.bin"), "--to", "a,b", "--force", "--key", "dir/f.bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = kelmor({"upload", path("f.bin"), "--to", "a,b", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* bucket : {"a", "b"})
    EXPECT_EQ(head(bucket, "f.bin")["Metadata"]["sha256"], base::sha256Hex("second version"));
  EXPECT_FALSE(head("a", "dir/f.bin").is_null());

  // 6291456 bytes is 6 × 1048576; at least one UploadPart in the log shows it went up in parts.
  ASSERT_EQ(sh("head -c 6291456 /dev/urandom > " + path("big.bin")), 0);
  r = kelmor({"upload", path("big.bin"), "--to", "a"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GT(logged("UploadPart"), 0);
  EXPECT_EQ(head("a", "big.bin")["ContentLength"], 6291456);

  // upload without --to exits 2.
  r = kelmor({"upload", path("f.bin")});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("upload requires --to"), std::string::npos) << r.err;
}

// The object exists only in b. --from a,b must fall through a's miss and take it from b.
TEST_F(ObjectCommands, DownloadTriesRemotesInOrder) {
  writeFile(path("only-b"), "held by b");
  ASSERT_EQ(kelmor({"upload", path("only-b"), "--to", "b", "--key", "k/only-b"}).exitCode, 0);
  RunResult r = kelmor({"download", "k/only-b", "--from", "a,b", "--output", path("got"),
                        "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(path("got")), "held by b");
  // The first standard-output line is the download event; Size 9 is the length of "held by b".
  auto ev = base::json::Value::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(ev["kind"], "download");
  EXPECT_EQ(ev["data"]["path"], path("got"));
  EXPECT_EQ(ev["data"]["object"]["Key"], "k/only-b");
  EXPECT_EQ(ev["data"]["object"]["Size"], 9);

  // An existing output is never replaced, and no temporary file stays behind.
  writeFile(path("out/got"), "mine");
  // An existing output gives exit 1. Its content is kept, and out still lists only got.
  r = kelmor({"download", "k/only-b", "--from", "b", "--output", path("out/got")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("backup: output exists"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(path("out/got")), "mine");
  EXPECT_EQ(entries(path("out")), std::vector<std::string>{"got"});

  // A key missing from both remotes exits 1 and leaves no file named none.
  r = kelmor({"download", "k/missing", "--from", "a,b", "--output", path("out/none")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(entries(path("out")), std::vector<std::string>{"got"});
}

// The plain report lists five steps and the result for one provider, then the summary line.
TEST_F(ObjectCommands, CheckReportsEveryStep) {
  RunResult r = kelmor({"check", "--to", "a"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Provider \"a\" (aws)\n"
            "  Safety     OK     \n"
            "  Write      OK     \n"
            "  Metadata   OK     \n"
            "  Read       OK     \n"
            "  Cleanup    OK     \n"
            "  Result      PASS\n"
            "Summary: 1 passed, 0 failed.\n");
  // Two providers give three JSON lines: one report each, then the summary. The first report has
  // five steps and 22 bytes.
  r = kelmor({"check", "--to", "a,b", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<base::json::Value> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) events.push_back(base::json::Value::parse(line));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["kind"], "provider_check");
  EXPECT_EQ(events[0]["data"]["provider"], "a");
  EXPECT_EQ(events[0]["data"]["passed"], true);
  EXPECT_EQ(events[0]["data"]["report"]["steps"].size(), 5u);
  EXPECT_EQ(events[0]["data"]["report"]["bytes"], 22);
  EXPECT_EQ(events[2]["kind"], "check_summary");
  // DeleteObject is 3: one from the plain check of a, plus one each for a and b in the JSON run.
  EXPECT_EQ(events[2]["data"]["passed"], 2);
  // Nothing stays in the buckets.
  EXPECT_EQ(logged("DeleteObject"), 3);

  // A bucket with default retention is refused before anything is written.
  s3.admin("POST", "/_admin/buckets", R"({"name": "locked", "flavour": "aws", "versioning": "Enabled"})");
  // locked is versioned and given a default GOVERNANCE retention of 1 day before the check runs.
  s3.admin("PUT", "/_admin/buckets/locked/object-lock", R"({"mode": "GOVERNANCE", "days": 1})");
  r = kelmor({"check", "--to", "locked"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("  Safety     FAILED   cloud: check refused temporary upload"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Write      SKIPPED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Summary: 0 passed, 1 failed."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("cloud: 1 provider checks failed; see summary"), std::string::npos) << r.err;
  // PutObject stays at 3, the writes of the three earlier checks, so nothing was written to
  // locked.
  EXPECT_EQ(logged("PutObject"), 3);

  // A delete that keeps failing leaves the object, and the report names it.
  s3.admin("POST", "/_admin/faults", R"({"operation": "DeleteObject", "action": "500", "count": -1})");
  r = kelmor({"check", "--to", "b"});
  // The fault is cleared right after this run, so later requests in the test are unaffected.
  s3.admin("DELETE", "/_admin/faults");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("  Cleanup    FAILED"), std::string::npos) << r.out;
  // The report names the leftover key, which starts with kelmor/check/.kelmor-.
  EXPECT_NE(r.out.find("  Remaining object: kelmor/check/.kelmor-"), std::string::npos) << r.out;

  // Missing credentials fail the connection; every step stays skipped.
  env.clear();
  // After env.clear(), isolated has already removed the inherited AWS variables, so the child has
  // no credentials at all.
  r = kelmor({"check", "--to", "a"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("  Connection  FAILED: "), std::string::npos) << r.out;
  // With the connection failed, Cleanup is reported as SKIPPED and the result as FAIL.
  EXPECT_NE(r.out.find("  Cleanup    SKIPPED\n  Result      FAIL\n"), std::string::npos) << r.out;
}

}  // namespace
