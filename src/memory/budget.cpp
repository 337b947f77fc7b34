/*
 * Turns a size setting or the machine's free memory into a Budget. Resolve takes a total from
 * Parse, from half of what the available function reports, or from the fallback. It keeps the
 * total less a quarter and a fixed reservation as usable memory, and shape() splits that among
 * transfer workers, hash workers and the output buffer. Reserve reshapes a resolved budget for a
 * component that needs more than the reservation, and Available caps the /proc/meminfo figure by
 * the cgroup limit.
 */
#include "memory/budget.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.hpp"

namespace kelmor::memory {

using base::Error;
using base::Errorf;
using base::fail;
using base::Result;

namespace {

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A positive decimal integer made of digits only.
std::optional<std::int64_t> positiveInteger(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Digits only, so "+5", "-5" and "1.5" fail here; from_chars then rejects values beyond int64,
  // and the check after it rejects zero.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// A limit file holds a byte count, or "max" (v2) / a huge number (v1) for none.
std::optional<std::int64_t> readLimit(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return std::nullopt;
  auto t = trimSpace(text);
  // Empty text and v2's "max" mean no limit, as does any value that does not parse or is not
  // positive.
  if (t.empty() || t == "max") return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v <= 0) return std::nullopt;
  // cgroup v1 reports "no limit" as a page-rounded 2^63-1.
  if (v >= (std::int64_t{1} << 62)) return std::nullopt;
  return v;
}

// Gives one transfer worker per 10MiB usable and one hash worker per MiB, each capped at the
// requested count; the buffer gets the rest, at least 1MiB. Example: usable 72MiB with 4 and 8
// requested gives 4 and 8 workers and a buffer of 72MiB - 20MiB - 512KiB = 51.5MiB.
Budget shape(std::int64_t total, std::int64_t usable, int hashWorkers, int transferWorkers) {
  Budget b;
  b.total = total;
  b.transferWorkers =
      static_cast<int>(std::min<std::int64_t>(usable / (10 * MiB), transferWorkers));
  b.hashWorkers = static_cast<int>(std::min<std::int64_t>(usable / MiB, hashWorkers));
  b.buffer = std::max<std::int64_t>(
      usable - kTransferWorkerMemory * b.transferWorkers - kHashWorkerMemory * b.hashWorkers, MiB);
  return b;
}

std::atomic<std::int64_t> appliedTotal{0};

}  // namespace

Result<std::int64_t> Parse(std::string_view text) {
  auto t = trimSpace(text);
  auto invalid = [&] { return fail(Errorf("memory: invalid budget %q", t)); };
  struct Unit {
    std::string_view suffix;
    std::int64_t size;
  };
  static constexpr Unit units[] = {{"GiB", GiB},       {"MiB", MiB},    {"KiB", KiB},
                                   {"GB", 1000000000}, {"MB", 1000000}, {"KB", 1000}};
  for (const auto& u : units) {
    if (!t.ends_with(u.suffix)) continue;
    auto n = positiveInteger(trimSpace(t.substr(0, t.size() - u.suffix.size())));
    // The cap n <= 2^62 / unit keeps the product from overflowing; "256MiB" gives 256 * 1048576 =
    // 268435456, and a unit with nothing before it is invalid.
    if (!n || *n > (std::int64_t{1} << 62) / u.size) return invalid();
    return *n * u.size;
  }
  auto n = positiveInteger(t);
  if (!n) return invalid();
  return *n;
}

Result<std::int64_t> memAvailableFrom(std::string_view meminfo) {
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    auto end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string line(meminfo.substr(pos, end - pos));
    pos = end + 1;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Only a three-field line named "MemAvailable:" counts; the unit field is not checked, and the
    // first such line decides.
    if (f.size() != 3 || f[0] != "MemAvailable:") continue;
    std::int64_t kib = 0;
    auto r = std::from_chars(f[1].data(), f[1].data() + f[1].size(), kib);
    // A bad number ends the search with the error below; the 2^52 KiB cap keeps kib * KiB within
    // int64.
    if (r.ec != std::errc() || r.ptr != f[1].data() + f[1].size() || kib < 0 ||
        kib > (std::int64_t{1} << 52))
      break;
    return kib * KiB;
  }
  return fail("memory: available memory unavailable");
}

std::optional<std::int64_t> cgroupLimit() {
  std::string self;
  if (!readFile("/proc/self/cgroup", self)) return std::nullopt;
  std::optional<std::int64_t> best;
  // The smallest limit over all lines and their ancestors wins, since each of them applies.
  auto take = [&](std::optional<std::int64_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  std::istringstream lines(self);
  for (std::string line; std::getline(lines, line);) {
    // "ID:controllers:path"; v2 has ID 0 and no controllers.
    auto a = line.find(':');
    auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (path.empty() || path.front() != '/') path = "/" + path;
    std::string base, file;
    if (controllers.empty()) {
      base = "/sys/fs/cgroup";
      file = "memory.max";
    } else {
      bool memory = false;
      std::istringstream cs(controllers);
      for (std::string c; std::getline(cs, c, ',');) memory = memory || c == "memory";
      if (!memory) continue;
      base = "/sys/fs/cgroup/memory";
      file = "memory.limit_in_bytes";
    }
    // Every ancestor's limit applies too; inside a namespace the path may not exist
    // under /sys/fs/cgroup, and the walk then ends at its root.
    for (std::string p = path;;) {
      // For "/a/b" this reads base/a/b/file, then base/a/file, then base/file; take ignores files
      // that cannot be read or hold no limit.
      take(readLimit(base + (p == "/" ? "" : p) + "/" + file));
      if (p == "/") break;
      auto slash = p.rfind('/');
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  }
  return best;
}

Result<std::int64_t> Available() {
  std::string meminfo;
  if (!readFile("/proc/meminfo", meminfo)) return fail("memory: available memory unavailable");
  auto avail = TRY(memAvailableFrom(meminfo));
  if (auto limit = cgroupLimit(); limit && *limit < avail) avail = *limit;
  return avail;
}

Result<Budget> Resolve(std::string_view maximum, int hashWorkers, int transferWorkers,
                       const AvailableFunc& available) {
  std::int64_t total = 0;
  if (!maximum.empty()) {
    total = TRY(Parse(maximum));
  } else {
    total = kFallbackTotal;
    if (available) {
      auto a = available();
      if (a && *a > 0) total = *a / 2;
    }
  }
  if (total < kMinimumTotal) return fail("memory: budget requires at least 48MiB");
  if (hashWorkers < 1 || transferWorkers < 1) return fail("memory: worker counts must be positive");
  // The floor of 10MiB means at least one transfer worker fits. Example: 128MiB gives 128 - 32 -
  // 24 = 72MiB usable; 48MiB gives 12MiB.
  std::int64_t usable = std::max<std::int64_t>(total - total / 4 - kFreeReservation, 10 * MiB);
  return shape(total, usable, hashWorkers, transferWorkers);
}

Result<Budget> Reserve(const Budget& budget, std::int64_t needed) {
  // Resolve already set the reservation aside, so a need up to that size is covered and the budget
  // returns unchanged.
  if (needed <= kFreeReservation) return budget;
  // The need replaces the reservation, with no 10MiB floor: 1GiB and 100MiB give 1024 - 256 - 100
  // = 668MiB. The current worker counts act as caps, so shape can only keep or lower them.
  std::int64_t usable = budget.total - budget.total / 4 - needed;
  if (usable < 10 * MiB)
    return fail("memory: compression requires a larger budget or lower compression level");
  return shape(budget.total, usable, budget.hashWorkers, budget.transferWorkers);
}

std::int64_t DecoderLimit(const base::Context& ctx) {
  auto b = ctx.value<Budget>();
  // With no budget the limit is 32MiB; otherwise it is a quarter of the total, at most 64MiB, so
  // 128MiB gives 32MiB and 1GiB gives 64MiB.
  if (!b) return 32 * MiB;
  return std::min<std::int64_t>(b->total / 4, 64 * MiB);
}

base::Context WithBudget(const base::Context& ctx, const Budget& budget) {
  return ctx.withValue(std::make_shared<Budget>(budget));
}

std::optional<Budget> BudgetFrom(const base::Context& ctx) {
  auto b = ctx.value<Budget>();
  if (!b) return std::nullopt;
  return *b;
}

void Apply(const Budget& budget) { appliedTotal.store(budget.total, std::memory_order_relaxed); }

std::int64_t AppliedTotal() { return appliedTotal.load(std::memory_order_relaxed); }

std::string FormatBinary(std::int64_t bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  // A trailing ".0" is dropped: 268435456 gives "256 MiB", and 1536 gives "1.5 KiB".
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " " + units[u];
}

}  // namespace kelmor::memory
