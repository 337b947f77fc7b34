// The upload's fingerprint: the same bytes give the same value however they are split into
// reads (the hashing pass and the sending read in different pieces), and a changed byte
// anywhere gives another.
#include <gtest/gtest.h>

#include <vector>

#include "cloud/s3/fingerprint.hpp"

using kelmor::cloud::s3::Fingerprint;

namespace {

std::vector<unsigned char> bytes(std::size_t n) {
  std::vector<unsigned char> v(n);
  std::uint32_t x = 12345;
  for (auto& c : v) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

std::uint64_t inPieces(const std::vector<unsigned char>& v, std::size_t first, std::size_t grow) {
  Fingerprint f;
  std::size_t step = first;
  for (std::size_t pos = 0; pos < v.size();) {
    std::size_t n = std::min(step, v.size() - pos);
    f.update({v.data() + pos, n});
    pos += n;
    step = step * grow + 1;
  }
  return f.value();
}

TEST(Fingerprint, IndependentOfReadSizesAndSensitiveToEveryByte) {
  for (std::size_t size : {0ul, 1ul, 240ul, 1024ul * 1024 + 17, 5ul * 1024 * 1024}) {
    SCOPED_TRACE(size);
    auto v = bytes(size);
    Fingerprint whole;
    whole.update(v);
    for (auto [first, grow] : {std::pair{1ul, 2ul}, {7ul, 3ul}, {64ul * 1024, 1ul}, {256ul * 1024, 1ul}})
      EXPECT_EQ(inPieces(v, first, grow), whole.value()) << first << " " << grow;
    if (size == 0) continue;
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      auto w = v;
      w[at] ^= 1;
      EXPECT_NE(inPieces(w, 7, 3), whole.value()) << at;
    }
  }
  // A reset starts over, as for a request sent again from its start.
  auto v = bytes(4096);
  Fingerprint f, g;
  f.update(v);
  g.update({v.data(), 100});
  g.reset();
  g.update(v);
  EXPECT_EQ(f.value(), g.value());
}

}  // namespace
