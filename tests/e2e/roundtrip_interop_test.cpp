// A full backup, an incremental and the restore of both, through the real binary against
// an independent S3 implementation (radosgw). Runs in the e2e.radosgw test entry, which
// sets KELMOR_S3_INTEROP=radosgw; skipped elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

// Runs the command through std::system inside a brace group, so the redirection silences every
// step of a chain joined with &&. The raw status is returned and is only ever compared with 0, so
// any failing step or signal counts as failure.
int sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

// The identifier in the "snapshot" event of a run.
std::string snapshotOf(const RunResult& r) {
  // Treats each output line as one JSON event and skips lines that do not parse. An empty string
  // comes back when no "snapshot" event appears, and the incremental step asserts against that.
  for (const auto& line : e2e::lines(r.out)) {
    auto v = base::json::parse(line);
    if (v && (*v)["kind"] == "snapshot") return (*v)["data"]["id"].get<std::string>();
  }
  return {};
}

TEST(RoundTripInterop, BackupAndRestoreAgainstRadosgw) {
  if (kelmor::testing::InteropServer::kind() != "radosgw")
    GTEST_SKIP() << "runs with KELMOR_S3_INTEROP=radosgw (the e2e.radosgw test entry)";
  std::string why;
  // The bucket asked for matches the bucket written into the config below. When the server cannot
  // start, why holds the reason and the test is skipped rather than failed.
  auto server = kelmor::testing::InteropServer::start({"kelmor-roundtrip"}, &why);
  if (!server) GTEST_SKIP() << why;

  e2e::TempDir home;
  // The tree has a plain file with a non-default mode, 400000 random bytes, a relative symlink and
  // a hard link to src/a. This lets the restore comparison cover contents, links and modes, and
  // the passphrase file is kept owner-only.
  ASSERT_EQ(sh("cd " + home.str() + " && mkdir -p src/dir && printf one > src/a && "
               "head -c 400000 /dev/urandom > src/dir/rand && ln -s ../a src/dir/link && "
               "ln src/a src/hard && chmod 640 src/a && printf 'rgw passphrase\\n' > pw && "
               "chmod 600 pw"),
            0);
  fs::create_directories(home / ".config/kelmor");
  std::ofstream(home / ".config/kelmor/config.toml")
      << "[remotes.rgw]\nkind = \"aws\"\nbucket = \"kelmor-roundtrip\"\nregion = \""
      << server->region() << "\"\nendpoint = \"" << server->endpoint() << "\"\n";
  // Every invocation gets the isolated home, the server's credentials and home as its working
  // directory, so relative paths in the config and commands resolve there.
  auto kelmor = [&](std::vector<std::string> args) {
    auto o = e2e::isolated(home, std::move(args));
    o.env["AWS_ACCESS_KEY_ID"] = server->accessKey();
    o.env["AWS_SECRET_ACCESS_KEY"] = server->secretKey();
    o.cwd = home.str();
    return e2e::runKelmor(o);
  };
  const std::string src = (home / "src").string(), pw = (home / "pw").string();
  // --no-dereference makes diff compare symlinks as links rather than following them to their
  // targets.
  auto same = [&](const std::string& a, const std::string& b) {
    return sh("diff -r --no-dereference " + a + " " + b) == 0;
  };

  RunResult r = kelmor({"create", "docs", src, "--to", "rgw", "--catalog-to", "local"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = kelmor({"run", "docs", "--passphrase-file", pw, "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string full = snapshotOf(r);
  // Keeps a copy of the tree as it stood at the full snapshot, because src is edited next and the
  // restore of that snapshot is compared with this copy.
  ASSERT_EQ(sh("cp -a " + src + " " + (home / "at-full").string()), 0);

  // Edit, delete, and turn a file into a directory.
  ASSERT_EQ(sh("cd " + src + " && printf two >> a && rm dir/link && rm dir/rand && "
               "mkdir dir/rand && printf inner > dir/rand/f"),
            0);
  // --assume-yes answers the confirmation for removed or type-changed paths, which here include
  // dir/link and dir/rand.
  r = kelmor({"run", "docs", "--incremental", "--assume-yes", "--passphrase-file", pw,
              "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(snapshotOf(r).empty());

  const std::string latest = (home / "restored-latest").string();
  r = kelmor({"restore", "docs", "--into", latest, "--passphrase-file", pw});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The restore places the source under its base name, so the comparison is with latest/src and
  // not with latest itself.
  EXPECT_TRUE(same(src, latest + "/src"));

  const std::string first = (home / "restored-full").string();
  r = kelmor({"restore", "docs", "--snapshot", full, "--into", first, "--passphrase-file", pw});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(same((home / "at-full").string(), first + "/src"));
}

}  // namespace
