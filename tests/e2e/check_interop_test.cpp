// "kelmor check" against an independent S3 implementation (radosgw). Runs in the
// e2e.radosgw test entry, which sets KELMOR_S3_INTEROP=radosgw; skipped elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;

namespace {

// The test is skipped unless the interop kind is radosgw. It is also skipped when that server
// cannot be started, with the reason in why.
TEST(CheckInterop, PassesAgainstRadosgw) {
  if (kelmor::testing::InteropServer::kind() != "radosgw")
    GTEST_SKIP() << "runs with KELMOR_S3_INTEROP=radosgw (the e2e.radosgw test entry)";
  std::string why;
  // The bucket name given to start is the one the config names. Region and endpoint come from the
  // server instead of being fixed.
  auto server = kelmor::testing::InteropServer::start({"kelmor-check"}, &why);
  if (!server) GTEST_SKIP() << why;

  e2e::TempDir home;
  std::filesystem::create_directories(home / ".config/kelmor");
  std::ofstream(home / ".config/kelmor/config.toml")
      << "[remotes.rgw]\nkind = \"aws\"\nbucket = \"kelmor-check\"\nregion = \"" << server->region()
      << "\"\nendpoint = \"" << server->endpoint() << "\"\n";
  // Each call runs isolated in home with only the server's credentials added.
  auto run = [&](std::vector<std::string> args) {
    auto o = e2e::isolated(home, std::move(args));
    o.env["AWS_ACCESS_KEY_ID"] = server->accessKey();
    o.env["AWS_SECRET_ACCESS_KEY"] = server->secretKey();
    return e2e::runKelmor(o);
  };

  RunResult r = run({"check", "--to", "rgw"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The plain report is expected to match, step for step, the one the test S3 server gives in
  // local_test.
  EXPECT_EQ(r.out,
            "Provider \"rgw\" (aws)\n"
            "  Safety     OK     \n"
            "  Write      OK     \n"
            "  Metadata   OK     \n"
            "  Read       OK     \n"
            "  Cleanup    OK     \n"
            "  Result      PASS\n"
            "Summary: 1 passed, 0 failed.\n");

  r = run({"check", "--to", "rgw", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto lines = e2e::lines(r.out);
  // JSON mode writes exactly two lines: the provider's report, then the summary.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  auto report = base::json::Value::parse(lines[0]);
  EXPECT_EQ(report["data"]["passed"], true);
  // A versioned bucket: the check deleted the exact version it wrote.
  EXPECT_TRUE(report["data"]["report"]["version_id"].is_string());
  // The summary line's failed count must be 0.
  EXPECT_EQ(base::json::Value::parse(lines[1])["data"]["failed"], 0);
}

}  // namespace
