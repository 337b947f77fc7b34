// The archive engine's side of bench/archive/run: a deterministic corpus, Create and
// Extract with the built-in encoder, cipher and decoder, each timed on its own.
//
//   bench_archive corpus DIR MB             writes the corpus (about MB megabytes)
//   bench_archive create DIR OUT KIND LEVEL BUDGET PASSFILE
//   bench_archive extract IN OUT BUDGET PASSFILE
//   bench_archive settings KIND LEVEL BUDGET BYTES   prints what the default encoder uses
//
// create and extract print one line of "key=value" fields for the driver.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/create.hpp"
#include "archive/extract.hpp"
#include "archive/inventory.hpp"
#include "fsutil/source.hpp"
#include "memory/budget.hpp"
#include "repository/catalog.hpp"

using namespace kelmor;

namespace {

// Every failure path in this tool ends here, with the message on standard error and exit status 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_archive: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or dies with the step name and its error message; the value is moved out, so
// the Result passed in is consumed.
template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
// Status counterpart of must: dies on failure and returns nothing on success.
void must(base::Status st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error().message());
}

// Elapsed fractional seconds on the monotonic clock since the given point.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- corpus -----------------------------------------------------------------------------

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Maps a draw into [0, n) by remainder; n must be nonzero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// A fixed vocabulary of 4000 made-up words, built once on first use from seed 42, so every
// generator and every run sees the same list; each word joins one to four syllables, and
// duplicates are allowed.
const std::vector<std::string>& words() {
  static const std::vector<std::string> w = [] {
    std::vector<std::string> out;
    Rng r{42};
    const char* syll[] = {"ka", "lo", "re", "mi", "tan", "vor", "el", "sun", "da", "gri",
                          "po", "th", "qu", "ar", "ne",  "is",  "st", "ow",  "ch", "ly"};
    for (int i = 0; i < 4000; ++i) {
      std::string s;
      int n = 1 + static_cast<int>(r.below(4));
      for (int k = 0; k < n; ++k) s += syll[r.below(20)];
      out.push_back(s);
    }
    return out;
  }();
  return w;
}

// Prose with a skewed word distribution: compresses about like English text.
std::string text(Rng& r, std::size_t n) {
  const auto& w = words();
  std::string s;
  s.reserve(n + 64);
  int inSentence = 0;
  while (s.size() < n) {
    std::uint64_t x = r.below(w.size());
    // Squaring a uniform draw skews toward low indices: with 4000 words, x = 2000 gives i = 1000,
    // so half the draws land in the first quarter of the list.
    std::size_t i = static_cast<std::size_t>((x * x) / w.size());  // frequent words first
    std::string word = w[i];
    // Subtracting 32 turns the lowercase first letter into uppercase at a sentence start; every
    // syllable is lowercase.
    if (inSentence == 0 && !word.empty()) word[0] = static_cast<char>(word[0] - 32);
    s += word;
    // The threshold is 6 to 17, so sentences run from 7 to 18 words, and one in six ends a
    // paragraph.
    if (++inSentence > 6 + static_cast<int>(r.below(12))) {
      s += r.below(6) == 0 ? ".\n\n" : ". ";
      inSentence = 0;
    } else {
      s += r.below(12) == 0 ? ", " : " ";
    }
  }
  // The loop overshoots by up to one word and separator, so the result is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// C-like source: repeated structure, indentation and identifiers.
std::string code(Rng& r, std::size_t n) {
  const auto& w = words();
  const char* types[] = {"int", "size_t", "std::string", "bool", "double", "auto"};
  std::string s = "#include <string>\n#include <vector>\n\nnamespace " + w[r.below(50)] + " {\n\n";
  while (s.size() < n) {
    // Names come from the first 300 words, which the prose skew also favours, so identifiers
    // repeat across functions.
    std::string fn = w[r.below(300)] + "_" + w[r.below(300)];
    s += std::string(types[r.below(6)]) + " " + fn + "(" + types[r.below(6)] + " " +
         w[r.below(100)] + ", " + types[r.below(6)] + " " + w[r.below(100)] + ") {\n";
    int lines = 2 + static_cast<int>(r.below(12));
    for (int i = 0; i < lines; ++i) {
      switch (r.below(4)) {
        case 0:
          s += "  if (" + w[r.below(100)] + " > " + std::to_string(r.below(1000)) +
               ") {\n    return " + w[r.below(100)] + ";\n  }\n";
          break;
        case 1:
          s += "  for (int i = 0; i < " + w[r.below(100)] + ".size(); ++i) " + w[r.below(200)] +
               "(i);\n";
          break;
        case 2:
          // Comment lines reuse the prose generator, 40 to 79 bytes each.
          s += "  // " + text(r, 40 + r.below(40)) + "\n";
          break;
        default:
          s += "  " + std::string(types[r.below(6)]) + " " + w[r.below(200)] + " = " +
               w[r.below(200)] + "(" + std::to_string(r.below(100)) + ");\n";
      }
    }
    s += "}\n\n";
  }
  // Cut to exactly n bytes, as the loop overshoots by up to one function.
  s.resize(n);
  return s;
}

// Already-compressed media: bytes no compressor can shrink.
std::string noise(Rng& r, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = r.next();
    // Each step copies one 64-bit draw; the last copy is shortened so sizes not divisible by 8 are
    // filled exactly, e.g. n = 13 takes 8 bytes, then 5.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// A log or database dump: structured lines with numbers, some binary records.
std::string mixed(Rng& r, std::size_t n) {
  std::string s;
  s.reserve(n + 256);
  std::uint64_t t = 1700000000;
  while (s.size() < n) {
    // About one record in twenty is a run of 64 to 575 incompressible bytes.
    if (r.below(20) == 0) {
      s += noise(r, 64 + r.below(512));
    } else {
      // The timestamp advances by 0 to 4 per line, so neighbouring lines share leading digits.
      t += r.below(5);
      s += std::to_string(t) + " host" + std::to_string(r.below(16)) + " " + words()[r.below(200)] +
           "[" + std::to_string(1000 + r.below(30000)) + "]: " + text(r, 30 + r.below(90)) + "\n";
    }
  }
  s.resize(n);
  return s;
}

// Creates any missing parent directories, then writes the data over any existing file; a failed
// open or write ends the run.
void put(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) die("cannot write " + p.string());
}

void corpus(const std::string& dir, std::uint64_t megabytes) {
  // Decimal megabytes: MB = 5 means 5,000,000 bytes.
  std::uint64_t total = megabytes * 1000 * 1000;
  // Fixed seed, so the same MB always yields the same tree and contents.
  Rng r{20240601};
  std::filesystem::path root(dir);
  // Shares of the bytes: text 20%, code 15%, media 25%, small files 5%, large files 35%.
  std::uint64_t written = 0;
  // Writes files of random size until this kind reaches its share of total; the last file is
  // clamped to what remains, so each kind hits its goal exactly and may end with a file below
  // minSize. Files spread over 37 d-directories and 5 e-subdirectories by index, e.g. file 41 goes
  // to d4/e1.
  auto fill = [&](std::uint64_t share, const std::string& kind, std::size_t minSize,
                  std::size_t maxSize, auto gen) {
    std::uint64_t goal = total * share / 100, done = 0;
    for (int i = 0; done < goal; ++i) {
      std::size_t n = minSize + static_cast<std::size_t>(r.below(maxSize - minSize + 1));
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, goal - done));
      std::string sub = kind + "/d" + std::to_string(i % 37) + "/e" + std::to_string(i % 5);
      put(root / sub / (kind + std::to_string(i)), gen(r, n));
      done += n;
    }
    written += done;
  };
  fill(20, "text", 2000, 400000, text);
  fill(15, "src", 500, 60000, code);
  fill(25, "media", 200000, 8000000, noise);
  fill(5, "small", 50, 4000,
       [&](Rng& g, std::size_t n) { return g.below(2) ? text(g, n) : code(g, n); });
  // With a small MB the large share may be under 20 MB, and then it becomes one file holding the
  // whole share.
  fill(35, "large", 20000000, 60000000, mixed);
  // A few links, as real trees have.
  std::filesystem::create_symlink("../text/d0", root / "src" / "docs-link");
  // The symlink above is relative to src, so it resolves to text/d0; the hard link targets text
  // file index 1, which the naming scheme places at d1/e1/text1.
  std::filesystem::create_hard_link(root / "text/d1/e1/text1", root / "src" / "copy-of-text1");
  // Reports the bytes fill wrote, the sum of the five goals.
  std::printf("corpus=%s bytes=%llu\n", dir.c_str(), static_cast<unsigned long long>(written));
}

// ---- create / extract -------------------------------------------------------------------

base::SecretBuffer passphrase(const std::string& file) {
  // Only the first line is used; a missing or unreadable file also leaves line empty and ends the
  // run.
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);
  if (line.empty()) die("empty passphrase file " + file);
  return base::SecretBuffer(std::string_view(line));
}

std::string describe(const archive::XzPlan& p) {
  // Shifting by 20 turns bytes into whole MiB, truncating: 3.5 MiB prints as 3.
  return std::to_string(p.threads) + "-thread(s),block=" + std::to_string(p.blockSize >> 20) +
         "MiB,mem=" + std::to_string(p.memory >> 20) + "MiB";
}

int create(const std::string& dir, const std::string& out, const std::string& kind, int level,
           const std::string& maximum, const std::string& passFile) {
  auto budget = must(memory::Resolve(maximum, 2, 2, nullptr), "budget");
  auto ctx = memory::WithBudget(base::Context::background(), budget);
  // The catalog sits next to the archive and is deleted first, so each run starts from an empty
  // inventory.
  std::string catPath = out + ".catalog.db";
  std::filesystem::remove(catPath);
  auto catalog = must(repository::NewCatalogRepository(ctx, catPath), "catalog");
  auto roots = must(archive::Roots({dir}), "roots");
  auto sources = fsutil::NewSourceReader();
  auto t0 = std::chrono::steady_clock::now();
  // Fills the catalog under "bench", the same id that inputBytes and the manifest use, before
  // Create reads it; the catalog path is excluded here and again in the options.
  must(archive::InventorySources(ctx, *sources, *catalog, "bench", budget.hashWorkers, roots,
                                 {catPath}),
       "inventory");
  double inv = seconds(t0);
  std::int64_t input = must(archive::inputBytes(ctx, *catalog, "bench", ""), "input bytes");
  // Read before the create timer starts, so only Create counts toward create_s.
  base::SecretBuffer pass = passphrase(passFile);
  archive::Options o;
  o.Output = out;
  o.Compression = kind;
  o.Level = level;
  o.Password = &pass;
  o.Budget = budget;
  o.Manifest.Version = 1;
  o.Manifest.ID = "bench";
  o.Manifest.Full = true;
  o.Manifest.Roots = roots;
  o.Manifest.Compression = kind;
  o.Catalog = catalog.get();
  o.Exclusions = {catPath};
  auto t1 = std::chrono::steady_clock::now();
  auto made = must(archive::Create(ctx, o), "create");
  double crt = seconds(t1);
  (void)catalog->Close();
  // Closing first lets the catalog and its journal side files be removed; remove simply returns
  // false for those that do not exist.
  for (const char* s : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(catPath + s);
  // input is the catalog's byte count for "bench", output the archive size Create reports.
  std::printf("input=%lld output=%lld inventory_s=%.3f create_s=%.3f\n",
              static_cast<long long>(input), static_cast<long long>(made.size), inv, crt);
  return 0;
}

int extract(const std::string& in, const std::string& out, const std::string& maximum,
            const std::string& passFile) {
  auto budget = must(memory::Resolve(maximum, 2, 2, nullptr), "budget");
  auto ctx = memory::WithBudget(base::Context::background(), budget);
  base::SecretBuffer pass = passphrase(passFile);
  archive::ExtractOptions o;
  o.Input = in;
  o.Output = out;
  o.Password = &pass;
  o.StripWrapper = true;
  auto t0 = std::chrono::steady_clock::now();
  // Only Extract is timed; the passphrase is read beforehand.
  auto r = must(archive::Extract(ctx, o), "extract");
  std::printf("kind=%s extract_s=%.3f\n", r.kind.c_str(), seconds(t0));
  return 0;
}

int settings(const std::string& kind, int level, const std::string& maximum, std::int64_t bytes) {
  auto budget = must(memory::Resolve(maximum, 2, 2, nullptr), "budget");
  std::string enc = kind + " " + std::to_string(level);
  // Only xz gets a plan; other kinds print just kind and level.
  if (kind == "xz") {
    // The plan depends on budget, level and input size BYTES, so one level can print different
    // threads and block sizes.
    auto plan = must(archive::xzPlanFor(budget, level, bytes), "plan");
    enc += " (" + describe(plan) +
           "; LZMA2 dict=" + std::to_string(archive::XzDictionary(level) >> 20) +
           "MiB lc=3 lp=0 pb=2 " + archive::xzSearchSettings(level) + ")";
  }
  auto ctx = memory::WithBudget(base::Context::background(), budget);
  std::printf(
      "encoder: %s; stages: tar+source hashing | compression | encryption+file, one thread "
      "each; extraction: decryption | xz decoding on up to %u threads within %lluMiB | "
      "tar+files\n",
      enc.c_str(), std::min(4u, std::max(1u, std::thread::hardware_concurrency())),
      static_cast<unsigned long long>(archive::decoderThreadingMemory(ctx) >> 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments after the program name; each command checks its exact count, command word included.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "corpus") {
    // A non-numeric number argument makes std::stoull or std::stoi throw, which terminates the
    // program.
    corpus(a[1], std::stoull(a[2]));
    return 0;
  }
  if (a.size() == 7 && a[0] == "create")
    return create(a[1], a[2], a[3], std::stoi(a[4]), a[5], a[6]);
  if (a.size() == 5 && a[0] == "extract") return extract(a[1], a[2], a[3], a[4]);
  if (a.size() == 5 && a[0] == "settings")
    return settings(a[1], std::stoi(a[2]), a[3], std::stoll(a[4]));
  std::fprintf(stderr,
               "usage: bench_archive corpus DIR MB | create DIR OUT KIND LEVEL BUDGET PASSFILE |\n"
               "       extract IN OUT BUDGET PASSFILE | settings KIND LEVEL BUDGET BYTES\n");
  // Status 2 marks a usage error, apart from the 1 that die uses.
  return 2;
}
