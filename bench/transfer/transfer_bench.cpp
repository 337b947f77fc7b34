// One timed transfer of the S3 store, for bench/transfer/run:
//   bench_transfer ENDPOINT BUCKET (up|down) (single|multipart) WORKERS DIR PREFIX
// single: the files DIR/objects/* as one PUT each (or their GETs), WORKERS at once;
// multipart: DIR/big as one object whose parts run on WORKERS workers (a download is one stream).
// Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY. Prints one line:
//   bytes seconds cpu_seconds
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/s3/store.hpp"

using namespace kelmor;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_transfer: %s\n", what.c_str());
  std::exit(1);
}

// Reads a download to its end into a scratch buffer; returns the byte count.
std::int64_t drain(cloud::Store& store, const base::Context& ctx, const std::string& key) {
  auto dl = store.get(ctx, key, "");
  if (!dl) die(dl.error().message());
  std::vector<unsigned char> buf(256 * 1024);
  std::int64_t total = 0;
  for (;;) {
    auto n = dl->body->read(buf);
    if (!n) die(n.error().message());
    if (*n == 0) break;
    total += static_cast<std::int64_t>(*n);
  }
  (void)dl->body->close();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) die("usage: bench_transfer ENDPOINT BUCKET (up|down) (single|multipart) WORKERS DIR PREFIX");
  std::string endpoint = argv[1], bucket = argv[2], op = argv[3], mode = argv[4];
  int workers = std::atoi(argv[5]);
  std::string dir = argv[6], prefix = argv[7];
  if (workers <= 0 || (op != "up" && op != "down") || (mode != "single" && mode != "multipart"))
    die("bad arguments");

  base::Context ctx = base::Context::background();
  auto slots = std::make_shared<cloud::s3::TransferSlots>(workers);
  auto made = cloud::s3::newStore(ctx, workers, slots, "aws", bucket, "us-east-1", endpoint);
  if (!made) die(made.error().message());
  cloud::Store& store = **made;

  std::vector<std::string> names;
  if (mode == "single") {
    for (const auto& e : std::filesystem::directory_iterator(dir + "/objects"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
  }

  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> bytes{0};
  if (mode == "multipart") {
    if (op == "up") {
      auto o = store.put(ctx, prefix + "big", dir + "/big", "STANDARD");
      if (!o) die(o.error().message());
      bytes = o->size;
    } else {
      bytes = drain(store, ctx, prefix + "big");
    }
  } else {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
        const std::string key = prefix + names[i];
        if (op == "up") {
          auto o = store.put(ctx, key, dir + "/objects/" + names[i], "STANDARD");
          if (!o) die(o.error().message());
          bytes += o->size;
        } else {
          bytes += drain(store, ctx, key);
        }
      }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < workers; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  std::printf("%lld %.3f %.3f\n", static_cast<long long>(bytes.load()), secs, cpu);
  return 0;
}
