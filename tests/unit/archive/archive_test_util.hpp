/*
 * Gives the archive tests scratch directories, shell helpers and in-memory byte endpoints.
 * StringWriter gathers encoder output in a string, StringReader feeds bytes back in capped pieces,
 * and readAll drains any Reader until it returns zero. sampleData makes repeatable input, so
 * results compare exactly across runs.
 */
#pragma once
// Helpers shared by the archive tests: temporary directories, shell commands, byte
// writers and readers over strings.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/encoding.hpp"
#include "base/io.hpp"

namespace kelmor::archive::testutil {

// Creates a unique directory under the system temporary path on construction and deletes it
// recursively on destruction; operator/ joins a relative name onto it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelmor-archive-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp");
    path_ = p;
  }
  ~TempDir() {
    // Owner permissions are restored first because tests leave read-only directories and mode-0000
    // files behind, and rm -rf alone cannot remove those.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs a shell command; returns its exit status and captures standard output.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  int st = ::pclose(f);
  if (out) *out = s;
  // A popen failure and a command ended by a signal both give -1, so callers cannot tell them
  // apart.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

class StringWriter : public base::Writer {
 public:
  base::Status write(std::span<const unsigned char> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return base::ok();
  }
  std::string data;
};

class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string d, std::size_t chunk = SIZE_MAX)
      : data(std::move(d)), chunk_(chunk) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    // Each read is capped by the caller's buffer, the remaining bytes and chunk_, so a chunk of
    // 1000 cuts a 4096-byte request to 1000; at the end it returns 0.
    std::size_t n = std::min({buf.size(), data.size() - pos, chunk_});
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  std::string data;
  std::size_t pos = 0;

 private:
  std::size_t chunk_;
};

inline base::Result<std::string> readAll(base::Reader& r) {
  std::string out;
  unsigned char buf[65536];
  for (;;) {
    // A read error leaves through TRY; a zero-length read ends the loop with everything gathered.
    std::size_t n = TRY(r.read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// Deterministic, moderately compressible bytes.
inline std::string sampleData(std::size_t n, unsigned seed = 1) {
  std::string s;
  s.reserve(n);
  // A linear congruential step drives the output, so equal seeds always give equal bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  static const char* words[] = {"archive ", "kelmor ", "backup ", "snapshot ", "tar ", "xz ",
                                "\n", "0123 ", "catalog "};
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    // About one step in five appends a raw byte taken from the top of x, so the data is not pure
    // text.
    if ((x >> 16) % 5 == 0) {
      s.push_back(static_cast<char>(x >> 24));
    } else {
      s += words[(x >> 16) % 9];
    }
  }
  // The last word can overrun n, so trimming makes the length exact; n = 0 skips the loop and
  // returns empty.
  s.resize(n);
  return s;
}

}  // namespace kelmor::archive::testutil
