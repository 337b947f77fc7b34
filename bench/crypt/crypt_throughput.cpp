// Throughput of the OpenPGP layer: encryption of a large stream (default 256 MB) to a
// discarding writer, and decryption of a smaller in-memory message. The passphrase key
// derivation (65011712 bytes of SHA-512) is timed on its own.
//
//   bench_crypt [MB to encrypt] [MB to decrypt]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "crypt/cipher.hpp"

using namespace kelmor;
using Clock = std::chrono::steady_clock;

namespace {

// Only counts bytes, so encryption is timed without storage cost; bytes ends as the ciphertext
// size.
class Discard : public base::Writer {
 public:
  base::Status write(std::span<const unsigned char> d) override {
    bytes += d.size();
    return base::ok();
  }
  std::uint64_t bytes = 0;
};

// Collects the ciphertext in memory for the decryption run.
class Keep : public base::Writer {
 public:
  base::Status write(std::span<const unsigned char> d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return base::ok();
  }
  std::vector<unsigned char> bytes;
};

// Reads from a vector it references and does not own, so the vector must outlive it; returns 0
// once every byte is consumed.
class Memory : public base::Reader {
 public:
  explicit Memory(const std::vector<unsigned char>& b) : b_(b) {}
  base::Result<std::size_t> read(std::span<unsigned char> out) override {
    const std::size_t n = std::min(out.size(), b_.size() - pos_);
    std::copy_n(b_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  const std::vector<unsigned char>& b_;
  std::size_t pos_ = 0;
};

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// On a shared machine wall time depends on the other load; CPU time shows the cost.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void die(const base::Error& e) {
  std::fprintf(stderr, "bench_crypt: %s\n", e.message().c_str());
  std::exit(1);
}

// Writes `total` bytes of incompressible data in 64 KiB pieces, as a compressor would.
void feed(base::Writer& w, std::uint64_t total, const std::vector<unsigned char>& block) {
  for (std::uint64_t done = 0; done < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total - done, 65536));
    // Pieces cycle through block, and take stops at its end so no piece wraps; with the 8 MiB
    // block every piece is 65536 bytes but the last, e.g. 256,000,000 bytes end with a 16384-byte
    // piece.
    const std::size_t at = static_cast<std::size_t>(done % block.size());
    const std::size_t take = std::min(n, block.size() - at);
    if (auto s = w.write(std::span(block).subspan(at, take)); !s) die(s.error());
    done += take;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t encMB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t decMB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  // 8 MiB of random bytes that feed repeats to reach any size.
  std::vector<unsigned char> block(8 << 20);
  std::mt19937_64 rng(1);
  for (auto& c : block) c = static_cast<unsigned char>(rng());
  const base::SecretBuffer pass("benchmark passphrase");
  const auto ctx = base::Context::background();

  Discard sink;
  const auto t0 = Clock::now();
  // Creating the writer runs the passphrase key derivation, so t0 to t1 times it alone, and CPU
  // time starts after it.
  auto w = crypt::encrypt(ctx, sink, pass);
  if (!w) die(w.error());
  const auto t1 = Clock::now();
  const double c1 = cpuSeconds();
  feed(**w, encMB * 1000000, block);
  // close falls inside the timed span, so flushing the final data counts toward encryption.
  if (auto s = (*w)->close(); !s) die(s.error());
  const auto t2 = Clock::now();
  const double c2 = cpuSeconds();
  std::printf("key derivation (S2K, SHA-512, 65011712 bytes): %.3f s\n", seconds(t0, t1));
  std::printf(
      "encrypt %llu MB: %.3f s, %.1f MB/s wall; %.3f s, %.1f MB/s CPU (output %llu bytes)\n",
      static_cast<unsigned long long>(encMB), seconds(t1, t2),
      static_cast<double>(encMB) / seconds(t1, t2), c2 - c1, static_cast<double>(encMB) / (c2 - c1),
      static_cast<unsigned long long>(sink.bytes));

  Keep kept;
  auto w2 = crypt::encrypt(ctx, kept, pass);
  if (!w2) die(w2.error());
  // The message to decrypt is built outside any timing.
  feed(**w2, decMB * 1000000, block);
  if (auto s = (*w2)->close(); !s) die(s.error());
  Memory src(kept.bytes);
  const auto t3 = Clock::now();
  // Opening the message, key derivation included, is timed as t3 to t4 and reported apart from
  // reading.
  auto r = crypt::decrypt(ctx, src, pass);
  if (!r) die(r.error());
  const auto t4 = Clock::now();
  const double c4 = cpuSeconds();
  std::vector<unsigned char> buf(65536);
  std::uint64_t got = 0;
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) die(n.error());
    if (*n == 0) break;
    got += *n;
  }
  const auto t5 = Clock::now();
  const double c5 = cpuSeconds();
  // The MB figure is the decrypted byte count in decimal megabytes, truncated.
  std::printf("decrypt %llu MB: %.3f s, %.1f MB/s wall; %.1f MB/s CPU (after %.3f s to open)\n",
              static_cast<unsigned long long>(got / 1000000), seconds(t4, t5),
              static_cast<double>(got) / 1e6 / seconds(t4, t5),
              static_cast<double>(got) / 1e6 / (c5 - c4), seconds(t3, t4));
  return 0;
}
