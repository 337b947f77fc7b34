// What "archive" and "upload" do when not told: the archive's default name, and the
// progress an upload shows for the file it sends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/json.hpp"
#include "e2e/harness.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

// The current UTC time to the second, as the default name writes it.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The format gives eight digits, a T and six digits: fifteen characters plus the terminator,
  // well inside 32 bytes. The fixed widths make string order the same as time order, which the
  // EXPECT_LE checks below rely on. gmtime_r breaks the time down in UTC whatever TZ the test
  // process has.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

// Each test gets a fresh home holding data/a, an empty work directory and a passphrase file
// restricted to its owner. The kelmor helper runs the binary with work as its current directory,
// so an archive given no output path is expected to land there.
class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "data");
    fs::create_directories(home / "work");
    std::ofstream(home / "data/a") << "alpha";
    std::ofstream(home / "pw") << "defaults passphrase\n";
    ::chmod(path("pw").c_str(), 0600);
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  // The fixture's env is merged last with std::map::insert, which never overwrites a key. A test
  // can add variables such as credentials, but it cannot replace TZ or the HOME and XDG values
  // that isolated sets.
  RunResult kelmor(std::vector<std::string> args) {
    auto o = e2e::isolated(home, std::move(args));
    o.cwd = path("work");
    // A local time zone far from UTC shows a name written in local time.
    o.env["TZ"] = "Pacific/Kiritimati";
    o.env.insert(env.begin(), env.end());
    return e2e::runKelmor(o);
  }

  e2e::TempDir home;
  // Extra variables for every later run of this fixture; the upload test fills them with the test
  // server's credentials.
  std::map<std::string, std::string> env;
};

// With no options the name takes the kelmor prefix and the .tar.xz.gpg extension. --prefix changes
// only the leading part, and --compression changes only the extension.
TEST_F(Defaults, ArchiveNameFromPrefixUtcTimeAndCompression) {
  struct Case {
    std::vector<std::string> options;
    std::string prefix, ext;
  };
  const std::vector<Case> cases = {
      {{}, "kelmor", ".tar.xz.gpg"},
      {{"--prefix", "plov", "--compression", "gzip"}, "plov", ".tar.gz.gpg"},
      {{"--compression", "bzip2"}, "kelmor", ".tar.bz2.gpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    // work is emptied before each case, so the single-entry assertion sees only this case's
    // archive.
    fs::remove_all(path("work"));
    fs::create_directories(path("work"));
    std::vector<std::string> args{"archive", path("data"), "--passphrase-file", path("pw")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The stamps taken just before and after the run bracket the seconds in the name. A name
    // written in the far-off local TZ would fall outside this window.
    const std::string before = utcStamp();
    RunResult r = kelmor(args);
    const std::string after = utcStamp();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path("work"))) names.push_back(e.path().filename());
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    std::smatch m;
    // The pattern is the prefix, a dash, the fifteen-character stamp (group 1), a dot with nine
    // more digits, a Z, then the rest (group 2). For example, the plov/gzip case must leave
    // ".tar.gz.gpg" in group 2; the nine digits are never compared.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(c.prefix + R"(-(\d{8}T\d{6})\.\d{9}Z(.*))")))
        << name;
    EXPECT_EQ(m[2].str(), c.ext);
    // Written in UTC, at the time of the run.
    EXPECT_LE(before, m[1].str());
    EXPECT_LE(m[1].str(), after);
    // The message carries the absolute path under work, built from the test's own home.
    EXPECT_EQ(r.out, "Created \"" + path("work/" + name) + "\".\n");
  }
}

// The config points remote "up" at the test server. The credentials reach the child only through
// the fixture's env map.
TEST_F(Defaults, UploadShowsProgressForTheFile) {
  kelmor::testing::S3TestServer s3({.buckets = {"up"}});
  fs::create_directories(home / ".config/kelmor");
  std::ofstream(home / ".config/kelmor/config.toml")
      << "[remotes.up]\nkind = \"aws\"\nbucket = \"up\"\nregion = \"us-east-1\"\nendpoint = \""
      << s3.endpoint() << "\"\n";
  env["AWS_ACCESS_KEY_ID"] = s3.accessKey();
  env["AWS_SECRET_ACCESS_KEY"] = s3.secretKey();
  // The payload is 300000 bytes of one repeated character.
  std::ofstream(home / "payload.bin") << std::string(300000, 'p');

  // Progress events are diagnostics: JSON lines on standard error.
  RunResult r = kelmor({"upload", path("payload.bin"), "--to", "up", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> phases;
  // Each standard-error line is parsed as JSON. Only progress events are kept, and the set
  // collapses repeated phases to one entry each.
  for (const auto& line : e2e::lines(r.err)) {
    auto ev = base::json::Value::parse(line);
    if (ev["kind"] == "progress") phases.insert(ev["data"]["phase"].get<std::string>());
  }
  EXPECT_TRUE(phases.contains("Uploading file to aws")) << r.err;
  // Any phase that mentions "archive" fails the test, alongside the required "Uploading file to
  // aws" phase.
  for (const auto& p : phases) EXPECT_EQ(p.find("archive"), std::string::npos) << p;
}

}  // namespace
