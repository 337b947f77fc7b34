// Catalog commit, materialisation and walk over a home-directory-shaped inventory.
//
//   bench_catalog [entries] [directory]
//
// Commits a first full snapshot of `entries` (default 1,000,000), an incremental one with
// 1% of the files changed and a third, full and unchanged one; materialises the first two
// and walks one fully. Prints wall and processor times, catalog bytes per entry, peak RSS
// and the load average (the machine is shared).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"
#include "repository/sqlite.hpp"

using namespace kelmor;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Processor time (user + system) of the process so far, to tell work from waiting on a
// loaded machine.
double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

std::string loadAverage() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Bytes this process has caused to be written to storage so far (0 when unknown).
double writtenMiB() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  long long bytes = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "write_bytes: %lld", &bytes) == 1) break;
  std::fclose(f);
  return double(bytes) / (1024.0 * 1024.0);
}

// Wall and processor time of one phase, and what it wrote.
struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpuSeconds();
  double written = writtenMiB();
  std::string text() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f s (cpu %.2f s, wrote %.0f MiB)", since(wall),
                  cpuSeconds() - cpu, writtenMiB() - written);
    return buf;
  }
  double seconds() const { return since(wall); }
};

void check(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// A deterministic tree: directories of 5-50 entries, depth up to 8, about 15%
// directories and 5% symlinks, the rest files.
std::vector<model::Entry> generate(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<model::Entry> out;
  out.reserve(n);
  struct Dir {
    std::string path;
    int depth;
  };
  std::deque<Dir> queue;
  model::Entry root;
  root.Path = root.Name = "home";
  root.Type = model::kTypeDirectory;
  root.Mode = 0755;
  root.ModTime = 1700000000000000000;
  root.UID = root.GID = 1000;
  out.push_back(root);
  queue.push_back({"home", 1});
  while (out.size() < n && !queue.empty()) {
    Dir d = queue.front();
    queue.pop_front();
    int children = 5 + static_cast<int>(rng() % 46);
    for (int i = 0; i < children && out.size() < n; ++i) {
      model::Entry e;
      int kind = static_cast<int>(rng() % 100);
      bool dir = kind < 15 && d.depth < 8;
      bool link = !dir && kind >= 15 && kind < 20;
      char name[48];
      std::snprintf(name, sizeof name, "%s%03d%s",
                    dir    ? "dir"
                    : link ? "link"
                           : "file",
                    i, dir ? "" : ".txt");
      e.Name = name;
      e.Parent = d.path;
      e.Path = d.path + "/" + e.Name;
      e.UID = e.GID = 1000;
      e.ModTime = 1700000000000000000 + static_cast<std::int64_t>(rng() % 1000000000000);
      e.Source = "/" + e.Path;
      e.SourceIdentity = "2049:" + std::to_string(out.size());
      if (dir) {
        e.Type = model::kTypeDirectory;
        e.Mode = 0755;
        queue.push_back({e.Path, d.depth + 1});
      } else if (link) {
        e.Type = model::kTypeSymlink;
        e.Mode = 0777;
        e.Link = "file000.txt";
      } else {
        e.Type = model::kTypeFile;
        e.Mode = 0644;
        e.Size = static_cast<std::int64_t>(rng() % 100000);
        e.Hash = base::sha256Hex(e.Path);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

struct Sizes {
  std::int64_t file = 0;
  std::int64_t used = 0;  // pages not on the free list
};

Sizes sizes(const std::string& path) {
  auto db = repository::Database::open(path);
  Sizes s;
  s.file = static_cast<std::int64_t>(std::filesystem::file_size(path));
  auto pages = (*db)->queryInt("PRAGMA page_count");
  auto freePages = (*db)->queryInt("PRAGMA freelist_count");
  auto pageSize = (*db)->queryInt("PRAGMA page_size");
  s.used = (*pages - *freePages) * *pageSize;
  return s;
}

long peakRssMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Fills a snapshot's inventory in batches of 128, as the inventory writer does, then
// stores the snapshot again (the run does so right after its inventory, which is where
// the inventory becomes durable) and commits it.
struct Phases {
  std::string fill, commit;
};

std::string snapshotOf(repository::Cataloger& cat, const base::Context& ctx,
                       const std::vector<model::Entry>& entries, bool full,
                       const std::string& parent, const std::vector<model::Entry>* before,
                       Phases& out) {
  model::Snapshot s;
  s.ID = base::Uuid::random().toString();
  s.Full = full;
  s.Parent = parent;
  s.Version = 1;
  s.Status = model::StatusRunning;
  check(cat.PutSnapshot(ctx, s), "put snapshot");
  Timer t;
  std::vector<model::Entry> batch;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    batch.push_back(entries[i]);
    // An incremental archive stores only what changed since its parent.
    if (!full && before && entries[i].Hash != (*before)[i].Hash) batch.back().Archive = s.ID;
    if (batch.size() == 128) {
      check(cat.PutEntries(ctx, s.ID, batch), "put entries");
      batch.clear();
    }
  }
  if (!batch.empty()) check(cat.PutEntries(ctx, s.ID, batch), "put entries");
  check(cat.PutSnapshot(ctx, s), "put snapshot");
  out.fill = t.text();
  Timer c;
  check(cat.Commit(ctx, s, full ? "home-" + s.ID.substr(0, 8) : "", true), "commit");
  out.commit = c.text();
  return s.ID;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::string path = dir + "/kelmor-bench-catalog-" + std::to_string(getpid()) + ".db";
  auto ctx = base::Context::background();

  auto entries = generate(n);
  // The driver's own copies of the entries (two sets of n) are most of the peak; the
  // catalog's share is what the peak grows by after them.
  auto changedCopy = entries;
  long generated = peakRssMiB();
  changedCopy.clear();
  changedCopy.shrink_to_fit();
  std::printf("entries: %zu; load average at start: %s\n", entries.size(), loadAverage().c_str());
  auto cat = repository::NewCatalogRepository(ctx, path);
  check(cat ? base::ok() : base::Status(std::unexpected(cat.error())), "open");
  auto& c = **cat;

  Phases p1, p2, p3;
  std::string s1 = snapshotOf(c, ctx, entries, true, "", nullptr, p1);
  Sizes after1 = sizes(path);
  std::printf("snapshot 1 (full): inventory %s, commit %s\n", p1.fill.c_str(), p1.commit.c_str());
  std::printf(
      "  catalog: %.1f bytes/entry in use (file %.1f bytes/entry with the freed inventory)\n",
      double(after1.used) / double(entries.size()), double(after1.file) / double(entries.size()));

  // 1% of the files change content.
  auto changed = entries;
  std::size_t files = 0, touched = 0;
  for (auto& e : changed) {
    if (e.Type != model::kTypeFile) continue;
    if (files++ % 100 == 0) {
      e.Size += 1;
      e.ModTime += 1000;
      e.Hash = base::sha256Hex(e.Path + "v2");
      ++touched;
    }
  }
  std::string s2 = snapshotOf(c, ctx, changed, false, s1, &entries, p2);
  Sizes after2 = sizes(path);
  std::printf("snapshot 2 (incremental, %zu files changed): inventory %s, commit %s\n", touched,
              p2.fill.c_str(), p2.commit.c_str());
  std::printf("  growth: %.2f bytes/entry\n",
              double(after2.used - after1.used) / double(entries.size()));

  Timer m1;
  check(c.Entry(ctx, s1, "home").has_value() ? base::ok() : base::fail("no entry"),
        "materialise 1");
  std::string mat1 = m1.text();
  Timer m2;
  check(c.Entry(ctx, s2, "home").has_value() ? base::ok() : base::fail("no entry"),
        "materialise 2");
  std::printf("materialise: snapshot 1 %s, snapshot 2 %s\n", mat1.c_str(), m2.text().c_str());

  std::size_t walked = 0;
  Timer w;
  check(c.EachEntry(ctx, s2,
                    [&](const model::Entry&) -> base::Status {
                      ++walked;
                      return base::ok();
                    }),
        "walk");
  std::printf("walk (materialised): %zu entries in %s\n", walked, w.text().c_str());

  std::string s3 = snapshotOf(c, ctx, changed, true, "", nullptr, p3);
  Sizes after3 = sizes(path);
  std::printf("snapshot 3 (unchanged, full): inventory %s, commit %s, growth %.2f bytes/entry\n",
              p3.fill.c_str(), p3.commit.c_str(),
              double(after3.used - after2.used) / double(entries.size()));
  std::printf("peak RSS: %ld MiB (%ld MiB with the driver's entries alone); load average at end: %s\n",
              peakRssMiB(), generated, loadAverage().c_str());
  check(c.Close(), "close");
  std::filesystem::remove(path);
  return 0;
}
