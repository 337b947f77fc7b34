// Inventory and archive creation end to end: real catalog, real sources, archives read
// back by gpg and GNU tar.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive/create.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "archive/scan.hpp"
#include "archive_test_util.hpp"
#include "fsutil/files.hpp"
#include "repository/catalog.hpp"

namespace kelmor::archive {
namespace {

using namespace testutil;

// Written to the pass file for gpg and held in the fixture's SecretBuffer, so gpg can open the
// archives Create encrypts.
const char* kPass = "archive passphrase";

// A listing of a tree: type, mode, modification time, link target, link count and
// content digest of every object, sorted by path.
std::string listing(const std::string& root) {
  std::string out;
  // %U and %G add owner and group and %n the link count, so ownership and restored hard links
  // compare too; file hashes follow in sorted, null-separated order.
  EXPECT_EQ(run("cd '" + root +
                    "' && find . -mindepth 1 -printf '%P %y %m %T@ %l %n %U %G\\n' | sort && "
                    "find . -type f -print0 | sort -z | xargs -0 -r sha256sum",
                &out),
            0);
  return out;
}

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "data";
    // Builds regular, empty and random files, three hard links to one inode, a parent and a
    // sibling symlink, and sticky, setgid and read-only directories; sub becomes 0555 only after
    // its contents exist, and touch -h stamps the symlink itself.
    ASSERT_EQ(run("cd " + dir.path() + " && mkdir -p data/sub/deeper data/empty-dir out && "
                  "printf 'alpha' > data/a && : > data/empty && "
                  "head -c 300000 /dev/urandom > data/sub/rand && "
                  "printf 'shared' > data/sub/h1 && ln data/sub/h1 data/h0 && "
                  "ln data/sub/h1 data/sub/deeper/h2 && "
                  "ln -s ../a data/sub/up && ln -s rand data/sub/same && "
                  "chmod 0640 data/a && chmod 0000 data/empty && chmod 1777 data/empty-dir && "
                  "chmod 2755 data/sub/deeper && chmod 0555 data/sub && "
                  "touch -h -d @1600000000.123456789 data/a data/sub/up && "
                  "touch -d @1500000000 data/sub/rand && "
                  "printf '%s\\n' '" + std::string(kPass) + "' > pass && mkdir -m 700 gnupg"),
              0);
    // The catalog lives beside data rather than inside it, and options() lists it as an exclusion.
    auto cat = repository::NewCatalogRepository(ctx, dir / "catalog.db");
    ASSERT_TRUE(cat.has_value()) << cat.error().message();
    catalog = std::move(*cat);
    auto r = Roots({src});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    roots = *r;
    sources = fsutil::NewSourceReader();
  }
  void TearDown() override {
    // catalog is declared after dir, so it is closed here and destroyed before the directory is
    // removed.
    if (catalog) (void)catalog->Close();
  }

  void inventory(const std::string& snap) {
    // Runs two hashing workers and excludes the catalog file.
    auto st = InventorySources(ctx, *sources, *catalog, snap, 2, roots, {dir / "catalog.db"});
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  Options options(const std::string& snap, const std::string& output, std::string kind) {
    Options o;
    o.Output = output;
    o.Compression = kind;
    o.Level = 6;
    o.Password = &password;
    auto b = memory::Resolve("256MiB", 2, 2, nullptr);
    EXPECT_TRUE(b.has_value());
    o.Budget = *b;
    o.Manifest.Version = 1;
    o.Manifest.ID = snap;
    o.Manifest.Full = true;
    o.Manifest.Roots = roots;
    o.Manifest.Compression = kind;
    o.Catalog = catalog.get();
    o.Exclusions = {dir / "catalog.db"};
    return o;
  }

  // Lists the names left in out; failing runs must leave none, not even temporary files.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / "out"))
      out.push_back(e.path().filename().string());
    return out;
  }

  base::Context ctx = base::Context::background();
  TempDir dir;
  std::string src;
  std::unique_ptr<repository::Cataloger> catalog;
  std::vector<model::Root> roots;
  std::unique_ptr<fsutil::SourceReader> sources;
  base::SecretBuffer password{std::string_view(kPass)};
};

TEST_F(CreateTest, InventoryRecordsEntriesAndHardLinks) {
  inventory("snap1");
  std::map<std::string, model::Entry> entries;
  ASSERT_TRUE(catalog->EachEntry(ctx, "snap1", [&](const model::Entry& e) -> base::Status {
    entries[e.Path] = e;
    return base::ok();
  }));
  // data plus its eleven descendants: a, empty, empty-dir, sub, sub/rand, sub/h1, h0, sub/deeper,
  // sub/deeper/h2, sub/up and sub/same.
  EXPECT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries["data"].Type, "directory");
  EXPECT_EQ(entries["data/a"].Hash, base::sha256Hex("alpha"));
  EXPECT_EQ(entries["data/a"].Mode, 0640);
  EXPECT_EQ(entries["data/a"].ModTime, 1600000000123456789);
  EXPECT_EQ(entries["data/sub/deeper"].Mode, 02755);
  EXPECT_EQ(entries["data/empty-dir"].Mode, 01777);
  EXPECT_EQ(entries["data/sub/up"].Link, "../a");
  // The smallest path stays a file; the others link to it.
  EXPECT_EQ(entries["data/h0"].Type, "file");
  EXPECT_EQ(entries["data/sub/h1"].Type, "hardlink");
  // Both other links point to data/h0 because it sorts before every data/sub path; they still
  // carry the shared content hash.
  EXPECT_EQ(entries["data/sub/h1"].Link, "data/h0");
  EXPECT_EQ(entries["data/sub/deeper/h2"].Link, "data/h0");
  EXPECT_EQ(entries["data/sub/deeper/h2"].Hash, base::sha256Hex("shared"));
}

TEST_F(CreateTest, InventoryRefusesUnsafeSourcesAndCancels) {
  ASSERT_EQ(run("ln -s /etc/passwd " + src + "/abs"), 0);
  auto st = InventorySources(ctx, *sources, *catalog, "s", 2, roots, {});
  ASSERT_FALSE(st.has_value());
  // An absolute symlink target is refused, and the error wraps the inventory step around the
  // check's own message.
  EXPECT_EQ(st.error().message(), "archive: inventory: archive: unsafe symlink data/abs");
  // Adds a symlink that climbs out of the root and a FIFO; only the message prefix is checked,
  // since either may be reported first.
  ASSERT_EQ(run("rm " + src + "/abs && ln -s ../../x " + src + "/climb && mkfifo " + src +
                "/sub2"),
            0);
  st = InventorySources(ctx, *sources, *catalog, "s2", 1, roots, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("archive: inventory: archive: ")) << st.error().message();
  EXPECT_EQ(InventorySources(ctx, *sources, *catalog, "s3", 0, roots, {}).error().message(),
            "archive: hashing workers must be positive");
  // Naming the root itself as excluded is an error rather than an empty inventory.
  EXPECT_EQ(InventorySources(ctx, *sources, *catalog, "s3", 1, roots, {src}).error().message(),
            "archive: source root " + src + " is excluded application state or output");
  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  EXPECT_TRUE(InventorySources(cancelled, *sources, *catalog, "s4", 2, roots, {})
                  .error()
                  .is(base::ErrCanceled));
}

TEST_F(CreateTest, RootsChecks) {
  ASSERT_EQ(run("mkdir -p " + dir / "other/data " + dir / "nested"), 0);
  EXPECT_EQ(Roots({}).error().message(), "archive: at least one source is required");
  // Both roots end in data and would collide as members.
  EXPECT_EQ(Roots({src, dir / "other/data"}).error().message(),
            "archive: colliding basename data");
  // dir contains src.
  EXPECT_EQ(Roots({dir.path(), src}).error().message(), "archive: overlapping roots");
  EXPECT_EQ(Roots({dir / "missing"}).error().message(),
            "archive: source is unreadable " + dir / "missing");
  EXPECT_FALSE(Roots({"/"}).has_value());
  // A path matches when it equals the exclusion or is its -wal companion; catalog.db-x does not
  // match.
  EXPECT_TRUE(excluded(dir / "catalog.db-wal", {dir / "catalog.db"}));
  EXPECT_TRUE(excluded(dir / "catalog.db", {dir / "catalog.db"}));
  EXPECT_FALSE(excluded(dir / "catalog.db-x", {dir / "catalog.db"}));
}

TEST_F(CreateTest, ArchiveReadByGpgAndTarEqualsTheSource) {
  inventory("snap1");
  std::string want = listing(src);
  for (std::string kind : {"xz", "gzip", "bzip2"}) {
    SCOPED_TRACE(kind);
    std::string suffix = kind == "xz" ? ".tar.xz.gpg" : kind == "gzip" ? ".tar.gz.gpg" : ".tar.bz2.gpg";
    std::string out = dir / ("out/snap-" + kind + suffix);
    std::string readyPath;
    Options o = options("snap1", out, kind);
    // OnReady sees the finished temporary file: its 64-hex-digit SHA-256 digest, its size and its
    // path.
    o.OnReady = [&](const base::Context&, const std::string& digest, std::int64_t size,
                    const std::string& path) -> base::Status {
      readyPath = path;
      EXPECT_EQ(digest.size(), 64u);
      EXPECT_GT(size, 0);
      return base::ok();
    };
    auto created = Create(ctx, o);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // The returned digest covers the published file's bytes.
    EXPECT_EQ(created->digest, base::sha256Hex(readFile(out)));
    EXPECT_TRUE(fsutil::baseName(readyPath).starts_with(".kelmor-"));
    // The temporary path no longer exists once Create returns.
    EXPECT_FALSE(std::filesystem::exists(readyPath));

    std::string x = dir / ("x-" + kind);
    // gpg decrypts with the loopback passphrase file, and tar extracts with p so modes survive;
    // the archive's top directory is named after the output's stem.
    ASSERT_EQ(run("mkdir " + x + " && gpg --batch --quiet --homedir " + dir / "gnupg" +
                  " --pinentry-mode loopback --passphrase-file " + dir / "pass" + " -d " + out +
                  " | tar -x" + (kind == "xz" ? "J" : kind == "gzip" ? "z" : "j") + "p -C " + x),
              0);
    EXPECT_EQ(listing(x + "/snap-" + kind + "/data"), want);
    EXPECT_TRUE(readFile(x + "/snap-" + kind + "/.kelmor-manifest-v1.json").starts_with("{"));

    // Our own reader agrees and finds the layout in order.
    std::vector<std::string> names;
    base::Fd fd(::open(out.c_str(), O_RDONLY));
    base::FdReader in(fd.get(), ctx);
    auto k = Scan(ctx, in, password, [&](const TarHeader& h, base::Reader&) -> base::Status {
      names.push_back(h.name);
      return base::ok();
    });
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(*k, kind);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "snap-" + kind + "/");
    EXPECT_EQ(names[1], "snap-" + kind + "/.kelmor-manifest-v1.json");
    EXPECT_EQ(names[2], "snap-" + kind + "/data");
    // After the wrapper directory and the manifest, members come in sorted path order.
    EXPECT_TRUE(std::is_sorted(names.begin() + 2, names.end()));
  }
  // Members were recorded in the inventory.
  auto e = catalog->Entry(ctx, "snap1", "data/sub/rand");
  ASSERT_TRUE(e.has_value());
  // Archive is the manifest ID; Member reflects the last Create in the loop, the bzip2 one.
  EXPECT_EQ(e->Archive, "snap1");
  EXPECT_EQ(e->Member, "snap-bzip2/data/sub/rand");
  // Validate reopens the xz archive written earlier in the loop, which is still in out.
  auto v = Validate(ctx, dir / "out/snap-xz.tar.xz.gpg", password);
  ASSERT_TRUE(v.has_value()) << v.error().message();
}

TEST_F(CreateTest, StreamTarIsDeterministic) {
  inventory("snap1");
  Options o = options("snap1", dir / "out/chunked.tar.xz.gpg", "xz");
  o.Timestamp = base::Time{1700000000, 600000000};
  StringWriter first, second;
  ASSERT_TRUE(StreamTar(ctx, first, o).has_value());
  ASSERT_TRUE(StreamTar(ctx, second, o).has_value());
  EXPECT_TRUE(first.data == second.data);
  // The wrapper's time is the timestamp rounded to the second.
  StringReader in(first.data);
  TarReader tr(in);
  auto h = tr.next();
  ASSERT_TRUE(h.has_value() && h->has_value());
  // 0.6 s rounds up, so 1700000000.6 becomes 1700000001.
  EXPECT_EQ((*h)->modTime, (base::Time{1700000001, 0}));
  // The wrapper is named after the stem of chunked.tar.xz.gpg.
  EXPECT_EQ((*h)->name, "chunked/");
  // A zero timestamp is refused.
  o.Timestamp = base::Time{};
  EXPECT_EQ(StreamTar(ctx, first, o).error().message(),
            "archive: chunked tar requires a frozen timestamp");
}

// Opens through the file system, then changes the file under the copy.
class GrowingSources : public fsutil::SourceReader {
 public:
  // Wraps another reader and forwards every call; only open adds behaviour.
  GrowingSources(fsutil::SourceReader& inner, std::string victim)
      : inner_(inner), victim_(std::move(victim)) {}
  base::Result<fsutil::FileInfo> lstat(const base::Context& c, const std::string& p) override {
    return inner_.lstat(c, p);
  }
  base::Result<std::unique_ptr<fsutil::ReadableFile>> open(const base::Context& c,
                                                           const std::string& p) override {
    auto f = inner_.open(c, p);
    if (p == victim_) {
      // Appends after the descriptor is opened, so the copy reads more bytes than the inventory
      // recorded; every open of the victim appends again.
      std::ofstream(p, std::ios::app) << "more";
    }
    return f;
  }
  base::Result<std::string> readlink(const base::Context& c, const std::string& p) override {
    return inner_.readlink(c, p);
  }
  base::Status walk(const base::Context& c, const std::string& r,
                    const fsutil::WalkFunc& fn) override {
    return inner_.walk(c, r, fn);
  }

 private:
  fsutil::SourceReader& inner_;
  std::string victim_;
};

TEST_F(CreateTest, ChangedSourcesLeaveNoOutput) {
  inventory("snap1");
  std::string out = dir / "out/snap.tar.gz.gpg";
  // Changed between inventory and archiving.
  ASSERT_EQ(run("printf 'alphA' > " + src + "/a"), 0);
  auto before = Create(ctx, options("snap1", out, "gzip"));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "archive: source changed before archival " + src + "/a");
  EXPECT_TRUE(leftovers().empty());

  // Changed while it is copied.
  ASSERT_TRUE(catalog->DeleteEntries(ctx, "snap2"));
  inventory("snap2");
  GrowingSources growing(*sources, src + "/sub/rand");
  Options o = options("snap2", out, "gzip");
  o.Sources = &growing;
  auto during = Create(ctx, o);
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().message(),
            "archive: included bytes differ from inventory " + src + "/sub/rand");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(CreateTest, OptionErrorsAndSpill) {
  inventory("snap1");
  std::string out = dir / "out/snap.tar.gz.gpg";
  // An output that already exists is refused rather than overwritten.
  writeFile(out, "x");
  EXPECT_EQ(Create(ctx, options("snap1", out, "gzip")).error().message(),
            "archive: output already exists or cannot be inspected");
  ::unlink(out.c_str());
  Options o = options("snap1", out, "gzip");
  o.Mode = "fast";
  EXPECT_EQ(Create(ctx, o).error().message(), "archive: invalid archive mode");
  // Stripping .tar.gz leaves only a dot, which is not a usable stem.
  o = options("snap1", dir / "out/..tar.gz", "gzip");
  EXPECT_EQ(Create(ctx, o).error().message(), "archive: invalid stem");
  o = options("snap1", out, "xz");
  o.Level = 0;
  EXPECT_EQ(Create(ctx, o).error().message(), "archive: xz compression level must be 1..9");
  // A level-9 encoder needs liblzma's 185 MiB; a budget leaves a component at most
  // three quarters of its total less 10 MiB: 182 MiB of 256 MiB, 188 MiB of 264 MiB.
  for (auto [maximum, fits] : {std::pair{"128MiB", false}, std::pair{"256MiB", false},
                               std::pair{"264MiB", true}}) {
    SCOPED_TRACE(maximum);
    o = options("snap1", out, "xz");
    o.Level = 9;
    o.Budget = *memory::Resolve(maximum, 2, 2, nullptr);
    auto r = Create(ctx, o);
    if (fits) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(::unlink(out.c_str()), 0);
    } else {
      EXPECT_EQ(r.error().message(),
                "memory: compression requires a larger budget or lower compression level");
    }
  }

  // Memory mode refuses output beyond the buffer; auto spills to the file.
  o = options("snap1", out, "gzip");
  o.Mode = "memory";
  // 64 KiB cannot hold the 300000 random bytes of sub/rand, which do not compress.
  o.Budget.buffer = 64 * 1024;
  EXPECT_EQ(Create(ctx, o).error().message(),
            "archive: encrypted archive exceeds memory budget; use auto or stream");
  EXPECT_TRUE(leftovers().empty());
  o.Mode = "auto";
  auto made = Create(ctx, o);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The spilled archive is published under the requested name, and nothing else remains.
  EXPECT_GT(made->size, 64 * 1024);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"snap.tar.gz.gpg"});
}

TEST_F(CreateTest, OnReadyRefusalAndPublishRace) {
  inventory("snap1");
  std::string out = dir / "out/snap.tar.bz2.gpg";
  Options o = options("snap1", out, "bzip2");
  o.OnReady = [](const base::Context&, const std::string&, std::int64_t,
                 const std::string&) -> base::Status { return base::fail("not now"); };
  // OnReady's error is returned unchanged, and the temporary file is removed.
  EXPECT_EQ(Create(ctx, o).error().message(), "not now");
  EXPECT_TRUE(leftovers().empty());

  o.OnReady = nullptr;
  // The hook plants a file at the target just before publishing, as another process might.
  fsutil::testing::setBeforePublishHook([&](const std::string& to) { writeFile(to, "theirs"); });
  auto raced = Create(ctx, o);
  fsutil::testing::setBeforePublishHook({});
  EXPECT_FALSE(raced.has_value());
  // The planted file is kept; Create fails rather than replacing it.
  EXPECT_EQ(readFile(out), "theirs");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"snap.tar.bz2.gpg"});
}

TEST(Names, StemSafeNameAndSymlinks) {
  // Stem drops directories and the .tar, compression and .gpg suffixes.
  EXPECT_EQ(Stem("/x/snap.tar.xz.gpg"), "snap");
  EXPECT_EQ(Stem("snap.tar.gz"), "snap");
  EXPECT_EQ(Stem("a.b.gpg"), "a.b");
  EXPECT_EQ(Stem("dir.d/plain"), "plain");
  // Backslashes also separate directories.
  EXPECT_EQ(Stem("c:\\x\\y.tar.bz2"), "y");
  // Empty, dot and dot-dot components are collapsed.
  EXPECT_EQ(*SafeName("a//./b/../c"), "a/c");
  for (std::string bad : std::vector<std::string>{"../x", "/abs", "a\\b", "c:d",
                                                 std::string("n\0l", 3), "a/../..", ".", "\xff"}) {
    auto r = SafeName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("archive: unsafe member ")) << bad;
  }
  // Targets resolve from the link's directory: a/l to .. reaches the root, and a/b/l to ../../c
  // gives c.
  EXPECT_TRUE(checkSymlink("a/l", "..").has_value());
  EXPECT_TRUE(checkSymlink("a/b/l", "../../c").has_value());
  // a/l to ../../x resolves to ../x, outside the root.
  EXPECT_EQ(checkSymlink("a/l", "../../x").error().message(),
            "archive: unsafe symlink a/l: archive: unsafe member \"../x\"");
  EXPECT_EQ(checkSymlink("l", "/etc").error().message(), "archive: unsafe symlink l");
  // Within needs a whole path component to match and both paths to be absolute.
  EXPECT_TRUE(Within("/a/b", "/a"));
  EXPECT_FALSE(Within("/ab", "/a"));
  EXPECT_FALSE(Within("a", "/a"));
}

}  // namespace
}  // namespace kelmor::archive
