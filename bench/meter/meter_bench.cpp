// Adding to a progress meter from many threads costs what a plain atomic counter
// costs: the meter is advanced by a relaxed add, and drawing runs on its own tick.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "base/context.hpp"
#include "base/io.hpp"
#include "logger/progress.hpp"

namespace {

using namespace kelmor;

std::atomic<std::int64_t> plainCounter{0};

struct MeterFixture {
  MeterFixture() {
    // A live renderer drawing every 100 ms while the threads add.
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger::ProgressRenderer::Options o;
    o.out = std::make_shared<base::FdWriter>(fd);
    renderer = logger::ProgressRenderer::create(std::move(o));
    meter = logger::StartProgress(logger::WithRenderer(base::Context::background(), renderer),
                                  "Uploading", std::int64_t{1} << 60);
  }
  std::shared_ptr<logger::ProgressRenderer> renderer;
  logger::Progress meter;
};

MeterFixture& fixture() {
  static MeterFixture f;
  return f;
}

void BM_AtomicCounter(benchmark::State& state) {
  for (auto _ : state) plainCounter.fetch_add(4096, std::memory_order_relaxed);
  state.SetBytesProcessed(state.iterations() * 4096);
}

void BM_MeterAdd(benchmark::State& state) {
  const logger::Progress& meter = fixture().meter;
  for (auto _ : state) meter.Add(4096);
  state.SetBytesProcessed(state.iterations() * 4096);
}

}  // namespace

BENCHMARK(BM_AtomicCounter)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MeterAdd)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
