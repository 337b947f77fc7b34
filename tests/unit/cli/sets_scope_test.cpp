// The --from/--to scope on a real registry: remotes are allowed by identity, and a
// remote outside the selection is refused under its configured name.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "backup/service.hpp"
#include "cli/services.hpp"
#include "repository/registry.hpp"

using namespace kelmor;
using namespace kelmor::cli;
namespace fs = std::filesystem;

namespace {

class Scope : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.ctx = base::Context::background();
    std::string tmpl = (fs::temp_directory_path() / "kelmor-scope-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto reg = repository::NewRegistryRepository(rt.ctx, dir_ + "/registry.db");
    ASSERT_TRUE(reg) << reg.error().message();
    registry_ = std::move(*reg);
    rt.registry = registry_.get();
    rt.root = dir_;
    rt.config.remotes["near"] = {"aws", "near-bucket", "us-east-1", "http://127.0.0.1:9", ""};
    rt.config.remotes["alias"] = rt.config.remotes["near"];
    rt.config.remotes["far"] = {"b2", "far-bucket", "eu", "https://s3.eu.example.test", ""};
    rt.service = std::make_unique<backup::Service>();
    rt.service->Registry = registry_.get();
  }
  void TearDown() override {
    rt.service.reset();
    if (registry_) (void)registry_->Close();
    fs::remove_all(dir_);
  }
  std::string id(const std::string& name) {
    auto ids = remoteIDs(rt, {name});
    EXPECT_TRUE(ids) << ids.error().message();
    return ids ? ids->front() : "";
  }

  Runtime rt;
  std::string dir_;
  std::unique_ptr<repository::Registryor> registry_;
};

TEST_F(Scope, RemoteOutsideTheSelectionIsRefusedByName) {
  const std::string near = id("near"), alias = id("alias"), far = id("far");
  EXPECT_EQ(near, alias);
  EXPECT_NE(near, far);

  // No selection: every remote is allowed.
  ASSERT_TRUE(selectRemotes(rt, {}));
  EXPECT_TRUE(checkRemote(rt, far));

  ASSERT_TRUE(selectRemotes(rt, {"alias"}));
  EXPECT_TRUE(checkRemote(rt, near));  // the same bucket under another name
  auto refused = checkRemote(rt, far);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrRemoteOutOfScope));
  EXPECT_EQ(refused.error().message(),
            "cli: required remote is outside the --from/--to selection: far; include its "
            "configured remote name in --from or --to");

  // stores() takes the selection from --from and --to and refuses before building anything.
  ASSERT_TRUE(rt.env.from.set("near"));
  auto built = stores(rt, {far});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is(ErrRemoteOutOfScope));
  EXPECT_TRUE(rt.service->Stores.empty());
}

}  // namespace
