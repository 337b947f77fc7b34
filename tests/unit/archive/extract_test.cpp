// Extraction: a round trip through Create, and hostile archives made by a small tar
// writer of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive/create.hpp"
#include "archive/extract.hpp"
#include "archive/inventory.hpp"
#include "archive_test_util.hpp"
#include "repository/catalog.hpp"

namespace kelmor::archive {
namespace {

using namespace testutil;

// A minimal ustar writer, independent of the production one.
struct RawMember {
  // Copied into the 100-byte ustar name field and cut at 100 bytes, so a longer name or one
  // holding a NUL has to come from a pax path record.
  std::string name;
  // The ustar typeflag byte as the cases use it: '0' regular file, '1' hard link, '2' symbolic
  // link, '5' directory, 'x' pax extended header; '3', '4' and '6' are the refused special files.
  char type = '0';
  std::string content;
  // Written to the linkname field at offset 157; symlink and hardlink members carry their target
  // here.
  std::string link;
  int mode = 0644;
  // Only the header carries this value; the content and its padding are written as given, so a
  // larger size leaves the member short of bytes.
  long size = -1;  // the declared size; -1: the content's
};

// Each member becomes a 512-byte header followed by its content padded to a 512-byte boundary; two
// zero blocks then end the archive, and tail is appended raw after that terminator.
std::string rawTar(const std::vector<RawMember>& members, const std::string& tail = "") {
  std::string out;
  for (const auto& m : members) {
    // A zero-filled block, so every unset field and every field's terminating NUL is already in
    // place.
    std::string b(512, '\0');
    std::memcpy(b.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    // Size 8 fits seven octal digits plus the NUL; mode 0644 becomes "0000644".
    std::snprintf(b.data() + 100, 8, "%07o", m.mode);
    std::snprintf(b.data() + 108, 8, "%07o", 0);
    std::snprintf(b.data() + 116, 8, "%07o", 0);
    long size = m.size >= 0 ? m.size : static_cast<long>(m.content.size());
    // The 12-byte size field takes eleven digits plus NUL; for 5000 it holds "00000011610".
    std::snprintf(b.data() + 124, 12, "%011lo", size);
    std::snprintf(b.data() + 136, 12, "%011o", 1600000000);
    b[156] = m.type;
    std::memcpy(b.data() + 157, m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    // The literal is split so that "\0" stays a single NUL instead of joining the digits into a
    // longer octal escape; together they give "ustar", NUL, "00" in 8 bytes.
    std::memcpy(b.data() + 257, "ustar\0" "00", 8);
    // The ustar checksum is summed with its own eight bytes counted as spaces.
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    // At most 512 * 255 = 130560 (octal 377000), so six octal digits always suffice.
    for (unsigned char c : b) sum += c;
    // Six digits, then the NUL from snprintf, leaving the last byte as the space set above.
    std::snprintf(b.data() + 148, 8, "%06o", sum);
    // For 3 bytes of content this pads 509 zeros; for empty content the outer % 512 gives 0 rather
    // than a whole block. Padding follows the real content, not the declared size.
    out += b + m.content + std::string((512 - m.content.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0') + tail;
}

// One pax extended-header record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  // For key "path" and the 5-byte value "W/a\0b" the body is 12 bytes.
  std::string body = " " + key + "=" + value + "\n";
  // The search starts one above the body size. With a 12-byte body: 13 gives 2 + 12 = 14, which
  // differs, so 14 is tried next and 2 + 12 = 14 matches, producing "14 path=...".
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

class ExtractTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Context::background();
  TempDir dir;
};

// Lists every entry's relative path, type, mode, mtime with fractions, link target and link count,
// sorted, then the SHA-256 of each regular file. ./target is pruned from the first listing only;
// xargs -r keeps sha256sum from reading stdin when there are no files.
std::string treeListing(const std::string& root) {
  std::string out;
  run("cd '" + root + "' && find . -mindepth 1 -path ./target -prune -o "
      "-printf '%P %y %m %T@ %l %n\\n' | sort && "
      "find . -type f -print0 | sort -z | xargs -0 -r sha256sum",
      &out);
  return out;
}

// Every hostile archive must be refused with the exact message through both Extract and
// ExtractTarInto, and the tree around the output must not change.
TEST_F(ExtractTest, HostileArchivesWriteNothingOutside) {
  std::string manifest3 = "{\"version\":3}";
  // strip is false only for the absolute name, which has no wrapper directory; tail holds bytes
  // placed after the terminator.
  struct Case {
    std::string what;
    std::vector<RawMember> members;
    std::string message;
    bool strip = true;
    std::string tail;
  };
  std::vector<Case> cases = {
      {"dotdot", {{"W/", '5'}, {"W/../../evil", '0', "x"}}, "archive: unsafe member \"W/../../evil\""},
      {"absolute", {{"/tmp/evil", '0', "x"}}, "archive: unsafe member \"/tmp/evil\"", false},
      {"backslash", {{"W/a\\b", '0', "x"}}, "archive: unsafe member \"W/a\\\\b\""},
      {"colon", {{"W/c:d", '0', "x"}}, "archive: unsafe member \"W/c:d\""},
      // The ustar name field cannot hold a NUL, a pax path record can.
      {"nul",
       {{"W/", '5'},
        {"W/PaxHeaders/ab", 'x', paxRecord("path", std::string("W/a\0b", 5))},
        {"W/ab", '0', "x"}},
       "archive: unsafe member \"W/a\\x00b\""},
      {"symlink out", {{"W/", '5'}, {"W/l", '2', "", "../../.."}}, "archive: unsafe symlink l: "
                                                                     "archive: unsafe member \"../../..\""},
      {"through symlink",
       {{"W/", '5'}, {"W/d", '5'}, {"W/l", '2', "", "d"}, {"W/l/x", '0', "x"}},
       "archive: non-directory ancestor l"},
      {"file as dir", {{"W/", '5'}, {"W/f", '0', "x"}, {"W/f/g", '0', "y"}},
       "archive: non-directory ancestor f"},
      {"hardlink outside", {{"W/", '5'}, {"W/h", '1', "", "V/etc"}}, "archive: hardlink outside wrapper"},
      {"hardlink to symlink",
       {{"W/", '5'}, {"W/s", '2', "", "."}, {"W/h", '1', "", "W/s"}},
       "archive: hardlink target is not regular"},
      {"fifo", {{"W/", '5'}, {"W/p", '6'}}, "archive: unsupported tar entry type 54"},
      {"device", {{"W/", '5'}, {"W/c", '3'}}, "archive: unsupported tar entry type 51"},
      {"block device", {{"W/", '5'}, {"W/b", '4'}}, "archive: unsupported tar entry type 52"},
      {"big manifest",
       {{"W/", '5'}, {"W/.kelmor-manifest-v1.json", '0', "", "", 0644, 4194305}},
       "archive: manifest exceeds limit"},
      {"manifest v3", {{"W/", '5'}, {"W/.kelmor-manifest-v1.json", '0', manifest3}},
       "archive: unsupported manifest version"},
      {"two wrappers", {{"W/", '5'}, {"V/x", '0', "x"}}, "archive: inconsistent archive wrapper"},
      {"short member", {{"W/", '5'}, {"W/f", '0', "abc", "", 0644, 5000}}, "unexpected EOF"},
      {"trailing bytes", {{"W/", '5'}, {"W/f", '0', "abc"}},
       "archive: unexpected bytes after tar terminator", true, "junk"},
  };
  // sibling/file would show in the listing if anything escaped; target is the scratch directory
  // for the bare-stream call.
  ASSERT_EQ(run("mkdir -p " + dir / "parent/target " + dir / "parent/sibling && echo keep > " +
                dir / "parent/sibling/file"),
            0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = treeListing(dir / "parent");
    std::string tar = rawTar(c.members, c.tail);
    // The full stream is 2560 bytes. Keeping 1636 bytes leaves the two headers, the 512-byte
    // content block and 100 terminator bytes: only 612 bytes follow W/f's header, which declares
    // 5000, so reading ends early.
    if (c.what == "short member") tar = tar.substr(0, 1024 + 512 + 100);
    writeFile(dir / "in.tar", tar);
    // -k keeps in.tar for the bare call below, and -f overwrites the previous case's in.tar.xz.
    ASSERT_EQ(run("xz -zkf " + dir / "in.tar"), 0);
    ExtractOptions o;
    o.Input = dir / "in.tar.xz";
    // out is never created beforehand, so the listing comparison also checks that a failed Extract
    // leaves no out directory behind.
    o.Output = dir / "parent/out";
    o.StripWrapper = c.strip;
    auto r = Extract(ctx, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // Bare tar streams take the same path.
    StringReader in(tar);
    model::Manifest m;
    ExtractOptions bare = o;
    // The same hostile bytes, uncompressed and written straight into an existing directory, must
    // fail with the same message.
    auto st = ExtractTarInto(ctx, in, dir / "parent/target", m, bare);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    // The hash part of treeListing does not prune target, so anything left there would change the
    // listing; recreating it empty also gives the next case a fresh target.
    ASSERT_EQ(run("rm -rf " + dir / "parent/target" + " && mkdir " + dir / "parent/target"), 0);
    EXPECT_EQ(treeListing(dir / "parent"), before);
  }
}

TEST_F(ExtractTest, RoundTripAndOverlay) {
  std::string src = dir / "data";
  // The source holds a hard link, a relative symlink, a sticky directory, an unreadable file, a
  // read-only directory with content inside it, and a nanosecond mtime.
  ASSERT_EQ(run("cd " + dir.path() + " && mkdir -p data/d/e data/ro && printf 1 > data/d/e/f && "
                ": > data/empty && printf s > data/secret && chmod 0000 data/secret && "
                "ln data/d/e/f data/link && ln -s d/e/f data/sym && chmod 1777 data/d && "
                "printf inside > data/ro/x && chmod 0555 data/ro && "
                "touch -d @1600000000.987654321 data/d/e/f && mkdir out"),
            0);
  // The catalog lives beside data and is excluded below, so its own changes never enter the
  // archive.
  auto cat = repository::NewCatalogRepository(ctx, dir / "catalog.db");
  ASSERT_TRUE(cat.has_value());
  auto roots = Roots({src});
  ASSERT_TRUE(roots.has_value());
  auto sources = fsutil::NewSourceReader();
  ASSERT_TRUE(InventorySources(ctx, *sources, **cat, "s1", 2, *roots, {dir / "catalog.db"}));
  base::SecretBuffer pass(std::string_view("pw"));
  Options co;
  co.Output = dir / "out/snap.tar.xz.gpg";
  co.Compression = "xz";
  co.Level = 3;
  co.Password = &pass;
  co.Budget = *memory::Resolve("256MiB", 2, 2, nullptr);
  co.Manifest.Version = 1;
  co.Manifest.ID = "s1";
  co.Manifest.Roots = *roots;
  co.Catalog = cat->get();
  co.Exclusions = {dir / "catalog.db"};
  // The archive is written compressed with xz and encrypted with the passphrase "pw".
  auto made = Create(ctx, co);
  ASSERT_TRUE(made.has_value()) << made.error().message();

  ExtractOptions o;
  o.Input = co.Output;
  o.Output = dir / "restored";
  o.Password = &pass;
  o.StripWrapper = true;
  o.Catalog = cat->get();
  // Extraction records its entries in the catalog under this snapshot name, which is queried
  // below.
  o.Snapshot = "restored";
  auto r = Extract(ctx, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, "xz");
  EXPECT_EQ(r->manifest.ID, "s1");
  // The listings include modes, times, link counts and hashes, so all of these must survive the
  // round trip.
  EXPECT_EQ(treeListing(dir / "restored/data"), treeListing(src));
  // data/link was made with ln, so it is recorded as a hardlink carrying the hash of "1", the
  // content of d/e/f.
  auto link = (*cat)->Entry(ctx, "restored", "data/link");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->Type, "hardlink");
  EXPECT_EQ(link->Hash, base::sha256Hex("1"));
  // The same options again must fail, because restored now exists.
  EXPECT_EQ(Extract(ctx, o).error().message(), "archive: extraction output already exists");

  // Overlay: a file member replaces a directory; a directory member keeps content.
  ASSERT_EQ(run("mkdir -p " + dir / "over/data/empty/inner " + dir / "over/data/d/keep"), 0);
  ExtractOptions ov = o;
  ov.Overlay = true;
  ov.Catalog = nullptr;
  model::Manifest m;
  // Extracts into the existing directory over itself, reusing o's input, passphrase and wrapper
  // stripping.
  auto k = ExtractInto(ctx, dir / "over", m, ov);
  ASSERT_TRUE(k.has_value()) << k.error().message();
  struct stat st {};
  // lstat, so a symlink left at that path would not pass the S_ISREG check.
  ASSERT_EQ(::lstat((dir / "over/data/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A zero return means d/keep still exists after its parent directory member was applied.
  EXPECT_EQ(::lstat((dir / "over/data/d/keep").c_str(), &st), 0);
  (void)(*cat)->Close();
}

// A tree with the awkward cases: nested and empty directories, an empty file, a file
// nobody may read, hard and symbolic links, the sticky bit, a read-only directory and
// nanosecond times.
const char* kAwkwardTree =
    "mkdir -p W/d/e W/ro W/empty-dir && printf 1 > W/d/e/f && : > W/empty && "
    "printf s > W/secret && chmod 0000 W/secret && ln W/d/e/f W/link && ln -s d/e/f W/sym && "
    "printf inside > W/ro/x && touch -d @1600000000.987654321 W/d/e/f && "
    "touch -h -d @1500000000.5 W/sym && chmod 1777 W/d && chmod 0555 W/ro";

TEST_F(ExtractTest, GnuTarArchivesEncryptedByGpg) {
  // The gpg home directory is created with mode 700 for gpg's use; kAwkwardTree builds W inside
  // src.
  ASSERT_EQ(run("cd " + dir.path() + " && mkdir -m 700 gnupg src && cd src && " + kAwkwardTree +
                " && echo 'gpg passphrase' > ../pass"),
            0);
  base::SecretBuffer pass(std::string_view("gpg passphrase"));
  for (std::string compressor : {"xz -6", "gzip -6"}) {
    SCOPED_TRACE(compressor);
    std::string in = dir / "in.gpg";
    std::string out = dir / "restored";
    // gpg's own defaults: its session key, its cipher, and a compressed-data packet.
    ASSERT_EQ(run("rm -rf " + in + " " + out + " && tar --format=pax -C " + dir / "src" +
                  " -cf - W | " + compressor + " | gpg --batch --quiet --homedir " +
                  dir / "gnupg" + " --pinentry-mode loopback --passphrase-file " + dir / "pass" +
                  " --symmetric -o " + in),
              0);
    ExtractOptions o;
    o.Input = in;
    o.Output = out;
    o.Password = &pass;
    o.StripWrapper = true;
    auto r = Extract(ctx, o);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The expected kind is the tool name before the space, e.g. "xz" for "xz -6".
    EXPECT_EQ(r->kind, compressor.substr(0, compressor.find(' ')));
    // With the wrapper stripped, the output must match the contents of W rather than W itself.
    EXPECT_EQ(treeListing(out), treeListing(dir / "src/W"));
  }
}

// Extracts in.tar.gz (left there by the test below) as another user. Runs only when
// that test starts this binary under setpriv.
TEST_F(ExtractTest, UnprivilegedExtractionHelper) {
  // Set only by UnprivilegedExtractionKeepsOwnership, to the directory holding in.tar.gz; in a
  // normal run the test is skipped.
  const char* work = std::getenv("KELMOR_EXTRACT_AS_USER");
  if (work == nullptr) GTEST_SKIP() << "started by UnprivilegedExtractionKeepsOwnership";
  ExtractOptions o;
  o.Input = std::string(work) + "/in.tar.gz";
  o.Output = std::string(work) + "/out";
  o.StripWrapper = true;
  auto r = Extract(ctx, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

class OwnerTest : public ExtractTest {
 protected:
  void SetUp() override {
    // chown to other uids needs root, so without it the setup and both tests are skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
    // Files of other owners, set-ID bits on files and a directory.
    ASSERT_EQ(run("cd " + dir.path() + " && mkdir -p src/W/sgid-dir && cd src/W && "
                  "printf x > root-suid && chmod 4755 root-suid && "
                  "printf y > other-sgid && chown 1234:5678 other-sgid && chmod 2755 other-sgid && "
                  "printf z > other && chown 1234:5678 other && ln -s other link && "
                  "chown -h 4321:8765 link && chown 1234:0 sgid-dir && chmod 2775 sgid-dir && "
                  "cd .. && tar --format=pax -czf ../in.tar.gz W"),
              0);
  }
  // One line per entry, giving its path, numeric uid:gid and octal mode, sorted.
  static std::string owners(const std::string& root) {
    std::string out;
    run("cd '" + root + "' && find . -mindepth 1 -printf '%P %U:%G %m\\n' | sort", &out);
    return out;
  }
};

// Run as root, extraction must reproduce every owner and every set-ID bit of the source.
TEST_F(OwnerTest, RootRestoresOwners) {
  ExtractOptions o;
  o.Input = dir / "in.tar.gz";
  o.Output = dir / "out";
  o.StripWrapper = true;
  auto r = Extract(ctx, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(owners(dir / "out"), owners(dir / "src/W"));
}

TEST_F(OwnerTest, UnprivilegedExtractionKeepsOwnership) {
  std::string work = dir / "work";
  // chmod 755 lets uid 65534 reach work, and the chown lets that user create out inside it.
  ASSERT_EQ(run("chmod 755 " + dir.path() + " && mkdir " + work + " && cp " + dir / "in.tar.gz" +
                " " + work + " && chown -R 65534:65534 " + work),
            0);
  // The running test binary is started again, so the helper runs the same build.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string output;
  // setpriv switches to uid and gid 65534 with no supplementary groups and runs only the helper;
  // stderr is merged so failures show in output.
  int status = run("KELMOR_EXTRACT_AS_USER=" + work +
                       " setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
                       " --gtest_filter=ExtractTest.UnprivilegedExtractionHelper 2>&1",
                   &output);
  ASSERT_EQ(status, 0) << output;
  // A skipped helper also exits 0 but reports 0 passed tests, so this checks the helper really
  // ran.
  ASSERT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  // Everything belongs to the extractor, and no set-ID bit survived the owner change;
  // the other permission bits are kept.
  EXPECT_EQ(owners(work + "/out"),
            "link 65534:65534 777\n"
            "other 65534:65534 644\n"
            "other-sgid 65534:65534 755\n"
            "root-suid 65534:65534 755\n"
            "sgid-dir 65534:65534 775\n");
}

}  // namespace
}  // namespace kelmor::archive
