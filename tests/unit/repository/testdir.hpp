/*
 * Creates a unique directory under the system temporary path on construction; destruction deletes
 * it recursively and ignores any error.
 */
#pragma once
// A temporary directory removed after each test.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kelmor::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelmor-repo-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelmor::testutil
