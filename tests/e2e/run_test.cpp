// Backup runs through the real binary against the test S3 server: snapshots and their
// checks, a run stopped dead at each step and finished by the next run or retry, and
// upload faults. Every uploaded archive is read back with gpg and GNU tar.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RunCommand : public ::testing::Test {
 protected:
  // work becomes the working directory of every run, so generated archives land there. gnupg is an
  // owner-only home for the gpg reads in expectArchiveOf.
  void SetUp() override {
    ASSERT_EQ(sh("cd " + home.str() + " && mkdir -p src/sub work && mkdir -m 700 gnupg && "
                 "printf alpha > src/a && head -c 300000 /dev/urandom > src/sub/rand && "
                 "ln -s ../a src/sub/link && printf 'run passphrase\\n' > pw && chmod 600 pw"),
              0);
    fs::create_directories(home / ".config/kelmor");
    std::string cfg;
    // The remotes one and two are AWS remotes whose bucket names equal their remote names. bee is
    // a B2 remote, and all three point at the same test server.
    for (const char* name : {"one", "two"})
      cfg += std::string("[remotes.") + name + "]\nkind = \"aws\"\nbucket = \"" + name +
             "\"\nregion = \"us-east-1\"\nendpoint = \"" + s3.endpoint() + "\"\n";
    cfg += "[remotes.bee]\nkind = \"b2\"\nbucket = \"bee\"\nregion = \"us-west-004\"\nendpoint = \"" +
           s3.endpoint() + "\"\n";
    std::ofstream(home / ".config/kelmor/config.toml") << cfg;
    // One key pair fills both the AWS and the B2 variables, since a single test server answers all
    // three buckets.
    env["AWS_ACCESS_KEY_ID"] = env["B2_KEY_ID"] = s3.accessKey();
    env["AWS_SECRET_ACCESS_KEY"] = env["B2_APPLICATION_KEY"] = s3.secretKey();
  }

  RunResult kelmor(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto o = e2e::isolated(home, std::move(args));
    // std::map::insert does not replace keys that isolated() already set, so those take precedence
    // over the fixture credentials. extra uses operator[] and does override, which is how a test
    // injects KELMOR_TEST_KILL_AT.
    o.env.insert(env.begin(), env.end());
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = path("work");
    return e2e::runProgram(e2e::binaryPath(), o);
  }
  RunResult run(const std::string& set, std::vector<std::string> more = {},
                std::map<std::string, std::string> extra = {}) {
    // Every run gets the passphrase file and no progress output. Extra flags are appended after
    // these, so a test only lists what it adds.
    std::vector<std::string> args{"run", set, "--passphrase-file", path("pw"), "--progress", "off"};
    args.insert(args.end(), more.begin(), more.end());
    return kelmor(std::move(args), std::move(extra));
  }
  void create(const std::string& set, const std::string& to) {
    RunResult r = kelmor({"create", set, path("src"), "--to", to, "--catalog-to", "local"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  // Finds the set in the JSON list output by its name. An empty result means no such set, and
  // setDir then yields the state directory itself.
  std::string setID(const std::string& name) {
    RunResult r = kelmor({"list", "--format", "json"});
    for (const auto& line : e2e::lines(r.out)) {
      auto v = base::json::parse(line);
      if (v && (*v)["kind"] == "set" && (*v)["data"]["name"] == name)
        return (*v)["data"]["id"].get<std::string>();
    }
    return {};
  }
  std::string setDir(const std::string& name) {
    return path(".local/share/kelmor/state/" + setID(name));
  }
  // Successful archive uploads of a set, per bucket.
  std::map<std::string, std::vector<std::string>> archiveWrites(const std::string& name) {
    std::map<std::string, std::vector<std::string>> out;
    // Reads the server's request log. Only PutObject and CompleteMultipartUpload answered with 200
    // count, so faulted attempts and individual multipart parts are left out. The is_number check
    // comes before the comparison with 200, and keys are limited to this set's archive prefix.
    auto log = base::json::Value::parse(s3.admin("GET", "/_admin/log").body);
    const std::string prefix = "kelmor/archives/" + setID(name) + "/";
    for (const auto& req : log["requests"]) {
      std::string op = req["operation"];
      if (op != "PutObject" && op != "CompleteMultipartUpload") continue;
      if (!req["status"].is_number() || req["status"] != 200) continue;
      std::string key = req["key"];
      if (key.starts_with(prefix)) out[req["bucket"]].push_back(key);
    }
    return out;
  }
  // The object decrypts with gpg, unpacks with GNU tar, and holds the source tree.
  void expectArchiveOf(const std::string& bucket, const std::string& key,
                       const std::string& tree) {
    const std::string got = path("got-" + bucket), out = path("out-" + bucket);
    // Paths are per bucket and cleared first, so a second check against the same bucket starts
    // from empty directories.
    fs::remove_all(got);
    fs::remove_all(out);
    fs::create_directories(out);
    RunResult r = kelmor({"download", key, "--from", bucket, "--output", got});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Decrypts with the same passphrase file through loopback pinentry and pipes the result to tar
    // -xJ, which means the archive must be xz-compressed underneath.
    ASSERT_EQ(sh("gpg --batch --quiet --homedir " + path("gnupg") +
                 " --pinentry-mode loopback --passphrase-file " + path("pw") + " -d " + got +
                 " | tar -xJ -C " + out),
              0);
    std::string wrapper;
    // The archive unpacks into one top-level wrapper directory. The loop keeps the last entry
    // seen, which is that wrapper when it is the only one, and the source appears beneath it as
    // src.
    for (const auto& e : fs::directory_iterator(out)) wrapper = e.path().string();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + wrapper + "/src"), 0) << key;
  }
  std::vector<std::string> workFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("work")))
      names.push_back(e.path().filename().string());
    return names;
  }

  e2e::TempDir home;
  // The server's bucket lists match the remotes written in SetUp: AWS buckets one and two, and B2
  // bucket bee.
  kelmor::testing::S3TestServer s3{[] {
    kelmor::testing::S3TestServer::Options o;
    o.buckets = {"one", "two"};
    o.b2Buckets = {"bee"};
    return o;
  }()};
  std::map<std::string, std::string> env;
};

TEST_F(RunCommand, FullIncrementalAndUnchangedRuns) {
  // src/gone holds 11 files, so the later deletion counts 13 paths: sub/link, gone and its 11
  // files.
  ASSERT_EQ(sh("mkdir " + path("src/gone") + " && for i in $(seq 11); do echo $i > " +
               path("src/gone") + "/f$i; done"),
            0);
  create("docs", "one,two");
  RunResult r = run("docs");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Created snapshot ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" of \"docs\".\n")) << r.out;
  auto writes = archiveWrites("docs");
  ASSERT_EQ(writes["one"].size(), 1u);
  ASSERT_EQ(writes["two"].size(), 1u);
  // A run to two destinations uploads one archive under the same key to each.
  EXPECT_EQ(writes["one"], writes["two"]);
  expectArchiveOf("two", writes["two"][0], path("src"));
  // A generated archive is removed once every destination holds it.
  EXPECT_TRUE(workFiles().empty());

  // Incrementals are bound to one remote.
  r = run("docs", {"--incremental"});
  // Refused because the set still has both one and two as destinations and no --to narrows it.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: backup: incrementals require exactly one authoritative remote\n");

  // Deletions must be confirmed, with at most ten of them listed; without a terminal
  // nothing is recorded.
  fs::remove(home / "src/sub/link");
  fs::remove_all(home / "src/gone");
  std::ofstream(home / "src/new") << "new file";
  r = run("docs", {"--incremental", "--to", "one"});
  EXPECT_NE(r.exitCode, 0);
  auto question = r.err.find("13 removed or type-changed paths:\n\"src/gone\"\n\"src/gone/f1\"\n");
  ASSERT_NE(question, std::string::npos) << r.err;
  // The lines from the question on are the header, at most ten paths at indices 1 to 10, then the
  // prompt at index 11. Of the 13 paths, three go unlisted.
  auto listed = e2e::lines(r.err.substr(question));
  ASSERT_GE(listed.size(), 12u);
  EXPECT_EQ(listed[11], "Record changes?") << r.err;
  EXPECT_FALSE(fs::exists(setDir("docs") + "/pending.db"));
  r = run("docs", {"--incremental", "--to", "one", "--assume-yes"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  writes = archiveWrites("docs");
  // The confirmed incremental went only to one, so two keeps its single archive.
  ASSERT_EQ(writes["one"].size(), 2u);
  EXPECT_EQ(writes["two"].size(), 1u);

  // Nothing changed: no snapshot and no pending catalog; a full run still makes one.
  r = run("docs", {"--incremental", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"kind\":\"no_changes\"")) << r.out;
  r = run("docs", {"--incremental"});
  EXPECT_EQ(r.out, "No changes in \"docs\"; no snapshot created.\n");
  EXPECT_FALSE(fs::exists(setDir("docs") + "/pending.db"));
  // A full run with nothing changed still uploads, to one only as the set is bound there.
  // --keep-archive leaves the file in work, giving one work file and a third archive on one.
  r = run("docs", {"--keep-archive"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Archive kept at")) << r.out;
  EXPECT_EQ(workFiles().size(), 1u);
  EXPECT_EQ(archiveWrites("docs")["one"].size(), 3u);

  // The incremental bound the set to "one".
  r = run("docs", {"--to", "two"});
  EXPECT_EQ(r.err, "error: backup: incremental set is bound to one remote; use move to switch\n");
}

TEST_F(RunCommand, RequestChecksRefuseBeforeAnythingIsWritten) {
  create("docs", "one");
  create("bees", "bee");
  // A file already at the --output path triggers the "archive output exists" case.
  std::ofstream(home / "work/taken.tar.xz.gpg") << "not an archive";
  struct Case {
    std::string set;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"bees", {"--storage-class", "GLACIER"},
       "backup: storage class requires a destination with storage classes"},
      {"docs", {"--storage-class", "COLD"}, "backup: unsupported AWS storage class \"COLD\""},
      {"docs", {"--full", "--incremental"}, "backup: --full and --incremental are mutually exclusive"},
      {"docs", {"--spool-max", "2MiB"}, "error: --spool-max requires --chunked"},
      {"docs", {"--chunked", "--keep-archive"},
       "error: --chunked cannot use --keep-archive, --output or memory archive mode"},
      {"docs", {"--chunked"}, "backup: chunked archives are not available in this build yet"},
      {"docs", {"--output", path("work/taken.tar.xz.gpg")}, "backup: archive output exists"},
      {"docs", {"--incremental"}, "backup: incremental requires a committed baseline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    RunResult r = run(c.set, c.args);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    // Every refusal must leave no pending catalog, for bees as well as docs.
    EXPECT_FALSE(fs::exists(setDir(c.set) + "/pending.db"));
  }
  // No case reached an upload, and work still holds only the decoy file.
  EXPECT_TRUE(archiveWrites("docs").empty());
  EXPECT_EQ(workFiles(), std::vector<std::string>{"taken.tar.xz.gpg"});
}

TEST_F(RunCommand, KilledAtEachStepFinishesOnTheNextRunOrRetry) {
  struct Case {
    std::string stage;
    bool archiveComplete;  // whether the pending run can finish without a passphrase
  } cases[] = {{"inventory", false}, {"archive", false}, {"ready", true},
               {"uploads", true},    {"between", true},  {"commit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string set = "killed-" + c.stage;
    // Each stage uses its own set. The server log is shared across cases, but archiveWrites
    // filters by set ID, so each case still expects exactly one write per bucket.
    create(set, "one,two");
    RunResult r = run(set, {}, {{"KELMOR_TEST_KILL_AT", c.stage}});
    // The harness reports a death by signal as 128 plus the signal number.
    ASSERT_EQ(r.exitCode, 128 + SIGKILL) << r.err;
    ASSERT_TRUE(fs::exists(setDir(set) + "/pending.db"));

    RunResult retry = kelmor({"retry", set, "--progress", "off"});
    if (c.archiveComplete) {
      ASSERT_EQ(retry.exitCode, 0) << retry.err;
      EXPECT_EQ(retry.out, "Pending work completed for \"" + set + "\".\n");
    } else {
      EXPECT_EQ(retry.exitCode, 1);
      EXPECT_EQ(retry.err,
                "error: backup: interrupted archive creation requires a passphrase; repeat run\n");
      r = run(set);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      bool setAside = false;
      // The fresh run sets the interrupted state aside under a name starting with "interrupted-"
      // inside the set's state directory.
      for (const auto& e : fs::directory_iterator(setDir(set)))
        setAside |= e.path().filename().string().starts_with("interrupted-");
      EXPECT_TRUE(setAside);
    }
    EXPECT_FALSE(fs::exists(setDir(set) + "/pending.db"));
    auto writes = archiveWrites(set);
    // Even when killed after uploads began, each destination holds exactly one successful archive
    // write, so finishing does not upload a second copy.
    ASSERT_EQ(writes["one"].size(), 1u);
    ASSERT_EQ(writes["two"].size(), 1u);
    expectArchiveOf("one", writes["one"][0], path("src"));
    expectArchiveOf("two", writes["two"][0], path("src"));
    // Nothing is left pending, and the snapshot is the baseline of the next incremental.
    RunResult again = run(set, {"--incremental", "--to", "one"});
    EXPECT_EQ(again.out, "No changes in \"" + set + "\"; no snapshot created.\n") << again.err;
    // A hard stop while the archive is written can leave only a hidden temporary file.
    for (const auto& name : workFiles()) EXPECT_TRUE(name.starts_with(".kelmor-")) << name;
  }
}

TEST_F(RunCommand, ResumedIncrementalBindsTheSetToItsRemote) {
  create("docs", "one,two");
  ASSERT_EQ(run("docs").exitCode, 0);
  std::ofstream(home / "src/more") << "more";
  // The kill comes during uploads of an incremental limited to one. The binding must also hold
  // when retry, not the run, completes it.
  RunResult r = run("docs", {"--incremental", "--to", "one"}, {{"KELMOR_TEST_KILL_AT", "uploads"}});
  ASSERT_EQ(r.exitCode, 128 + SIGKILL) << r.err;
  r = kelmor({"retry", "docs", "--progress", "off"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = run("docs", {"--to", "two"});
  EXPECT_EQ(r.err, "error: backup: incremental set is bound to one remote; use move to switch\n");
}

TEST_F(RunCommand, UploadFaultsAreRetriedOrLeftForRetry) {
  create("docs", "one,two");
  // Two 503 answers for any PutObject and one connection reset on bucket two. The run still
  // succeeds with one write per bucket, so these faults are retried within the run.
  s3.admin("POST", "/_admin/faults",
           R"({"faults":[{"operation":"PutObject","action":"503","count":2},)"
           R"({"operation":"PutObject","action":"reset","count":1,"bucket":"two"}]})");
  RunResult r = run("docs");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto writes = archiveWrites("docs");
  EXPECT_EQ(writes["one"].size(), 1u);
  EXPECT_EQ(writes["two"].size(), 1u);

  // A destination that keeps failing leaves the run pending, with the other one done.
  std::ofstream(home / "src/more") << "more";
  // A count of -1 makes bucket two fail with 500 on every PutObject, so the run ends with exit
  // code 3, a retained archive and a pending catalog. one still receives its second archive.
  s3.admin("POST", "/_admin/faults", R"({"operation":"PutObject","action":"500","count":-1,"bucket":"two"})");
  r = run("docs");
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "upload failed; encrypted archive retained")) << r.err;
  EXPECT_TRUE(contains(r.err, "remote \"two\"")) << r.err;
  EXPECT_TRUE(fs::exists(setDir("docs") + "/pending.db"));
  EXPECT_EQ(archiveWrites("docs")["one"].size(), 2u);
  // Another change is refused while the run is pending, and so are other run options and
  // a file that is not the archive.
  r = kelmor({"configure", "docs", "--compression", "gzip"});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  r = run("docs", {"--incremental"});
  EXPECT_EQ(r.err, "error: backup: options conflict with pending run\n");
  // Offering the passphrase file as a relocated archive fails the checksum comparison.
  r = kelmor({"retry", "docs", "--archive", path("pw"), "--progress", "off"});
  EXPECT_EQ(r.err, "error: backup: relocated archive checksum mismatch\n");

  // The next run resumes without asking for the archive passphrase (there is no terminal
  // and no passphrase file) and uploads only where the copy is missing.
  s3.admin("DELETE", "/_admin/faults");
  // There is no passphrase file here. The pending run resumes from the retained encrypted archive
  // and uploads only to two, leaving one at 2 writes. The log lists writes in order, so two's
  // second entry is the new archive.
  r = kelmor({"run", "docs", "--progress", "off"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Created snapshot ")) << r.out;
  writes = archiveWrites("docs");
  EXPECT_EQ(writes["one"].size(), 2u);
  ASSERT_EQ(writes["two"].size(), 2u);
  expectArchiveOf("two", writes["two"][1], path("src"));
  EXPECT_TRUE(workFiles().empty());
  // After the resumed run completed, nothing remains for retry.
  r = kelmor({"retry", "docs"});
  EXPECT_EQ(r.err, "error: no pending operation\n");
}

}  // namespace
