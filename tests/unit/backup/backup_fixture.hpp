#pragma once
// A state root with a real registry and one registered set whose roots are real
// directories, opened through the backup service.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "config/config.hpp"
#include "repository/catalog.hpp"
#include "repository/registry.hpp"

namespace kelmor::testutil {

namespace fs = std::filesystem;

// The message of a failure, "" for success.
inline std::string errorOf(const base::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelmor-backup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::path(tmpl);
    // Roots are resolved paths, as the inventory records them.
    dir_ = fs::canonical(dir_);
    root_ = (dir_ / "state").string();
    fs::create_directories(root_);
    auto reg = repository::NewRegistryRepository(ctx, root_ + "/registry.db");
    ASSERT_TRUE(reg) << reg.error().message();
    registry_ = std::move(*reg);
  }
  void TearDown() override {
    if (registry_) (void)registry_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A source directory below the test directory.
  std::string source(const std::string& name) {
    fs::path p = dir_ / "src" / name;
    fs::create_directories(p);
    return p.string();
  }

  // Registers a set named `name` with one root per directory name.
  model::Set registerSet(const std::string& name,
                         const std::vector<std::string>& roots = {"docs"}) {
    model::List<model::Root> list;
    for (const auto& r : roots) list.push_back({source(r), r});
    auto set = backup::NewSet(name, list, cfg);
    EXPECT_TRUE(set) << set.error().message();
    set->CatalogTo = "local";
    EXPECT_TRUE(registry_->Create(ctx, *set));
    return *set;
  }

  // A service with the set opened.
  std::unique_ptr<backup::Service> open(const std::string& name) {
    auto svc = std::make_unique<backup::Service>();
    svc->Config = cfg;
    svc->Registry = registry_.get();
    auto st = svc->OpenSet(ctx, name, root_);
    EXPECT_TRUE(st) << st.error().message();
    return svc;
  }

  static void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  base::Context ctx = base::Context::background();
  config::Config cfg = config::Defaults();
  fs::path dir_;
  std::string root_;
  std::unique_ptr<repository::Registryor> registry_;
};

}  // namespace kelmor::testutil
