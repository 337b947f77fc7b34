// Restores at the service level: real catalogs, real archives made by archive::Create
// from real source trees, and the test S3 server for downloads.

#include "backup/restore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "archive/create.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "backup/layout.hpp"
#include "cloud/s3/store.hpp"
#include "fsutil/source.hpp"
#include "memory/budget.hpp"
#include "model/codec.hpp"
#include "unit/backup/backup_fixture.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using testutil::errorOf;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPass = "correct horse";

// What a tree looks like to a user: type, permissions, modification time, content or
// link target, and which files are hard links of each other.
struct Node {
  char type = 0;  // f, d, l
  unsigned perm = 0;
  std::int64_t mtime = 0;
  std::string data;      // content, or link target
  std::string linkedTo;  // smallest path of the same file, when hard-linked
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Walks the tree under `top` (top itself excluded) and keys each entry by its path relative to
// `top`. Paths are gathered and sorted before any is examined, so for each group of hard links the
// path that sorts first becomes the one the others point to, whatever order the directory walk
// produced.
Tree capture(const fs::path& top) {
  Tree t;
  std::map<ino_t, std::string> first;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it)
    paths.push_back(it->path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // lstat rather than stat, so a symlink is described as itself even when its target is missing.
    // A failed call is recorded as a test failure, but the walk goes on.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    Node n;
    // Keeps the permission bits plus setuid, setgid and sticky. The file-type bits are dropped
    // because `type` holds the type.
    n.perm = st.st_mode & 07777;
    // Nanoseconds since the epoch. For example, 1600000001 s and 123456789 ns give
    // 1600000001123456789.
    n.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::string rel = fs::relative(p, top).string();
    if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      // A symlink's data is its target text, not the content it points to.
      n.data = fs::read_symlink(p).string();
      // The link's own mode is zeroed, so trees that differ only there still compare equal.
      n.perm = 0;
    } else {
      n.type = 'f';
      std::ifstream in(p, std::ios::binary);
      // Reads the whole file as raw bytes into `data`.
      n.data.assign(std::istreambuf_iterator<char>(in), {});
      // Only files with more than one link take part. The first path seen for an inode is
      // remembered, and each later path records it in `linkedTo`. With fillSource, "docs/a.txt"
      // sorts before "docs/hard", so "docs/hard" gets linkedTo "docs/a.txt" and a.txt keeps an
      // empty one.
      if (st.st_nlink > 1) {
        auto [it, fresh] = first.emplace(st.st_ino, rel);
        if (!fresh) n.linkedTo = it->second;
      }
    }
    t[rel] = n;
  }
  return t;
}

// Returns an empty string exactly when the two trees have the same paths and equal nodes.
// Otherwise it writes one line per missing, differing or extra path. A "differs" line shows type,
// perm, mtime and link but not data, so a content-only difference shows matching values on both
// sides.
std::string diff(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [p, n] : want) {
    auto it = got.find(p);
    if (it == got.end()) {
      out += "missing " + p + "\n";
    } else if (!(it->second == n)) {
      out += "differs " + p + " type " + n.type + "/" + it->second.type + " perm " +
             std::to_string(n.perm) + "/" + std::to_string(it->second.perm) + " mtime " +
             std::to_string(n.mtime) + "/" + std::to_string(it->second.mtime) + " link '" +
             n.linkedTo + "'/'" + it->second.linkedTo + "'\n";
    }
  }
  // Second pass: paths present only in the captured tree.
  for (const auto& [p, n] : got)
    if (!want.contains(p)) out += "extra " + p + "\n";
  return out;
}

void setTime(const fs::path& p, std::int64_t sec, long nsec) {
  // Access and modification times are set to the same value.
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // AT_SYMLINK_NOFOLLOW stamps a symlink itself rather than its target. On failure the ASSERT
  // returns only from setTime, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Lists direct entries of `dir` whose names carry the ".kelmor-" prefix used by restore staging
// directories such as ".kelmor-restore-...". A directory that does not exist yields an empty list,
// so this can be called on outputs a failed restore never created.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".kelmor-")) out.push_back(e.path().string());
  return out;
}

class RestoreTest : public testutil::BackupTest {
 protected:
  // One S3 test server with buckets "one" and "two" is shared by the whole suite. SetUp resets it
  // before each test.
  static void SetUpTestSuite() {
    kelmor::testing::S3TestServer::Options o;
    o.buckets = {"one", "two"};
    server_ = new kelmor::testing::S3TestServer(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Order matters: the base fixture must be set up before the server reset and set registration.
  // The budget must be set on the service before snapshot(), which passes `budget_` to archive
  // creation.
  void SetUp() override {
    BackupTest::SetUp();
    server_->reset();
    server_->exportCredentials();
    set_ = registerSet("docs");
    // The destination names match the keys openStores fills and the "r-" + bucket providers that
    // snapshot() records.
    set_.To = model::List<std::string>(std::vector<std::string>{"r-one", "r-two"});
    ASSERT_TRUE(registry_->Save(ctx, set_));
    svc_ = open("docs");
    src_ = dir_ / "src";
    fs::create_directories(dir_ / "archives");
    auto b = memory::Resolve("256MiB", 2, 2, nullptr);
    ASSERT_TRUE(b);
    budget_ = *b;
    svc_->Budget = budget_;
  }
  void TearDown() override {
    // The service is released before the base fixture tears down its directories.
    svc_.reset();
    BackupTest::TearDown();
  }

  std::shared_ptr<cloud::Store> store(const std::string& bucket) {
    cloud::s3::StoreOptions o;
    // A short retry base keeps tests that hit failed transfers fast. All stores share `slots_`.
    o.retryBase = std::chrono::milliseconds(5);
    auto s =
        cloud::s3::newStore(ctx, 2, slots_, "aws", bucket, "us-east-1", server_->endpoint(), o);
    EXPECT_TRUE(s) << errorOf(s);
    return std::shared_ptr<cloud::Store>(std::move(*s));
  }
  // Tests that skip this have no remote stores on the service, so their restores run without them.
  void openStores() {
    svc_->Stores["r-one"] = store("one");
    svc_->Stores["r-two"] = store("two");
  }

  struct Made {
    std::string id;
    Tree tree;  // the source as this snapshot saw it
  };

  // Inventories the source, writes the archive and commits the snapshot, as a run does.
  // `keepFile` leaves the archive as the snapshot's local file; `uploadTo` stores it
  // under its key on those buckets (with `storageClass`) and records the locations.
  Made snapshot(bool full, const std::string& parent, bool keepFile = true,
                std::vector<std::string> uploadTo = {},
                const std::string& storageClass = "STANDARD") {
    // The source is captured before inventory and archiving, so `tree` is exactly what restoring
    // this snapshot must reproduce.
    Made made;
    made.tree = capture(src_);
    // The random id also names the archive file and forms part of its remote key.
    made.id = base::Uuid::random().toString();
    auto catalog = svc_->Catalog(ctx);
    EXPECT_TRUE(catalog) << errorOf(catalog);
    auto sources = fsutil::NewSourceReader();
    std::vector<model::Root> roots(set_.Roots.begin(), set_.Roots.end());
    // The fixture root and the archives directory are kept out of the inventory and archive, so
    // the archive cannot contain itself.
    std::vector<std::string> exclusions{root_, (dir_ / "archives").string()};
    auto inv = archive::InventorySources(ctx, *sources, **catalog, made.id, 2, roots, exclusions);
    EXPECT_TRUE(inv) << errorOf(inv);

    model::Manifest m;
    m.Version = 1;
    m.Set = set_.ID;
    m.ID = made.id;
    m.Parent = parent;
    m.Full = full;
    m.Roots = set_.Roots;
    m.Compression = "gzip";
    // Only incremental snapshots name a deletions member, which carries paths removed since the
    // parent.
    if (!full) m.DeletionsMember = std::string(archive::kDeletionsMember);
    const std::string output = (dir_ / "archives" / (made.id + ".tar.gz.gpg")).string();
    base::SecretBuffer pass(std::string_view{kPass});
    archive::Options o;
    o.Output = output;
    o.Compression = "gzip";
    o.Level = 1;
    o.Password = &pass;
    o.Budget = budget_;
    o.Manifest = m;
    o.Catalog = catalog->get();
    o.Exclusions = exclusions;
    auto created = archive::Create(ctx, o);
    EXPECT_TRUE(created) << errorOf(created);

    model::Snapshot s;
    s.manifest() = m;
    s.Hash = created->digest;
    s.Size = created->size;
    s.Created = backup::now();
    // The record is written as running and handed to Commit together with the archive's file-name
    // stem.
    s.Status = model::StatusRunning;
    s.Destinations = "r-one,r-two";
    if (keepFile) s.File = output;
    auto st = (*catalog)->Commit(ctx, s, archive::Stem(fs::path(output).filename().string()), true);
    EXPECT_TRUE(st) << errorOf(st);
    // Each listed bucket receives the same encrypted file under archiveKey. Its location is
    // recorded with the returned version and storage class, falling back to the computed key when
    // the store returns none.
    for (const auto& bucket : uploadTo) {
      auto put = store(bucket)->put(ctx, backup::archiveKey(set_.ID, made.id, "gzip"), output,
                                    storageClass);
      EXPECT_TRUE(put) << errorOf(put);
      model::Location loc;
      loc.Snapshot = made.id;
      loc.Provider = "r-" + bucket;
      loc.Key = put->key.empty() ? backup::archiveKey(set_.ID, made.id, "gzip") : put->key;
      loc.Version = put->version;
      loc.InitialClass = storageClass;
      loc.Status = model::StatusCompleted;
      EXPECT_TRUE((*catalog)->PutLocation(ctx, loc));
    }
    // Removing the local archive after upload makes any restore of this snapshot depend on the
    // remote copies.
    if (!keepFile) fs::remove(output);
    (void)(*catalog)->Close();
    return made;
  }

  // The callback ignores its arguments and returns the same passphrase for every snapshot it is
  // asked about, including each link of an incremental chain.
  backup::RestorePassword password(std::string pass = kPass) {
    return
        [pass](const base::Context&, const model::Snapshot&) -> base::Result<base::SecretBuffer> {
          return base::SecretBuffer(std::string_view{pass});
        };
  }

  base::Status restore(const std::string& id, const fs::path& out, std::string pass = kPass) {
    // The empty list passed here is the one that PrepareRestore calls receive as {} or as
    // {"r-two"}.
    return backup::Restore(ctx, *svc_, id, out.string(), {}, password(pass));
  }

  // A source tree with the kinds of objects a snapshot holds.
  void fillSource() {
    // Covers a small file, a 200000-byte file, an executable, a relative symlink, a hard link to
    // a.txt, and a mode-0 directory holding a mode-0 file.
    fs::path d = src_ / "docs";
    fs::create_directories(d / "sub/deep");
    writeFile((d / "a.txt").string(), "alpha");
    writeFile((d / "sub/b.txt").string(), "bravo");
    writeFile((d / "sub/deep/c.bin").string(), std::string(200000, 'c'));
    writeFile((d / "run.sh").string(), "#!/bin/sh\n");
    fs::permissions(d / "run.sh", fs::perms(0755));
    fs::create_symlink("sub/b.txt", d / "link");
    fs::create_hard_link(d / "a.txt", d / "hard");
    fs::create_directories(d / "locked");
    writeFile((d / "locked/secret").string(), "hidden");
    fs::permissions(d / "locked/secret", fs::perms(0));
    fs::permissions(d / "locked", fs::perms(0));
    // Stamping runs after every object is created, so later creations cannot disturb the times.
    stamp();
  }
  // Odd nanoseconds everywhere, directories last.
  void stamp() {
    // Each non-directory gets the next whole second from 1600000000 with 123456789 ns, so the
    // first gets 1600000001.123456789. Directories are then stamped with 987654321 ns.
    std::int64_t sec = 1600000000;
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(src_); it != fs::recursive_directory_iterator();
         ++it) {
      // is_directory follows symlinks, so the is_symlink check keeps a link to a directory in the
      // non-directory group. setTime then stamps the link itself.
      if (it->is_directory() && !it->is_symlink())
        dirs.push_back(it->path());
      else
        setTime(it->path(), ++sec, 123456789);
    }
    // Reverse sort puts children before parents, for example "docs/sub/deep" before "docs/sub"
    // before "docs". The seconds keep rising, one per directory, from where the files stopped.
    std::sort(dirs.rbegin(), dirs.rend());
    for (const auto& p : dirs) setTime(p, ++sec, 987654321);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so it lives for the whole suite.
  static inline kelmor::testing::S3TestServer* server_ = nullptr;
  std::shared_ptr<cloud::s3::TransferSlots> slots_ = std::make_shared<cloud::s3::TransferSlots>(4);
  model::Set set_;
  std::unique_ptr<backup::Service> svc_;
  fs::path src_;
  memory::Budget budget_;
};

// A single full snapshot restored into a directory that does not yet exist must match exactly:
// types, permissions, nanosecond times, link targets and hard links. No staging may remain beside
// it or in the service directory.
TEST_F(RestoreTest, FullSnapshotIntoNewDirectory) {
  fillSource();
  Made full = snapshot(true, "");
  fs::path out = dir_ / "restored";
  ASSERT_TRUE(restore("", out)) << errorOf(restore("", out));
  EXPECT_EQ(diff(full.tree, capture(out)), "");
  EXPECT_TRUE(leftovers(dir_).empty());
  EXPECT_TRUE(leftovers(svc_->Directory).empty());
  // Nothing was published twice, and nothing was left to publish.
  EXPECT_FALSE(fs::exists(svc_->path(backup::restorePublicationName(out.string()))));
}

// Three snapshots cover deletion, a file becoming a directory, a directory becoming a file, a new
// file and a permission change. inc2 then turns a.txt back into a file. Each snapshot is restored
// separately and must equal the tree it captured.
TEST_F(RestoreTest, IncrementalChainAppliesDeletionsAndTypeChanges) {
  fillSource();
  Made full = snapshot(true, "");
  fs::path d = src_ / "docs";
  // The dangling symlink is still captured and restored, because capture uses lstat and
  // read_symlink.
  fs::remove(d / "sub/b.txt");  // deleted (the symlink now dangles)
  fs::remove(d / "a.txt");      // replaced by a directory
  fs::create_directories(d / "a.txt");
  writeFile((d / "a.txt/inner").string(), "inner");
  fs::remove_all(d / "sub/deep");  // directory replaced by a file
  writeFile((d / "sub/deep").string(), "now a file");
  writeFile((d / "new.txt").string(), "new");
  fs::permissions(d / "run.sh", fs::perms(0700));
  stamp();
  Made inc1 = snapshot(false, full.id);
  writeFile((d / "sub/deep").string(), "edited again");
  fs::remove_all(d / "a.txt");  // and back to a file
  writeFile((d / "a.txt").string(), "alpha again");
  stamp();
  Made inc2 = snapshot(false, inc1.id);

  // The full snapshot is included, so the chain's baseline is checked on its own too.
  for (const Made* m : {&full, &inc1, &inc2}) {
    fs::path out = dir_ / ("out-" + m->id);
    auto st = restore(m->id, out);
    ASSERT_TRUE(st) << errorOf(st);
    EXPECT_EQ(diff(m->tree, capture(out)), "") << "snapshot " << m->id;
  }
  EXPECT_FALSE(fs::exists(dir_ / ("out-" + inc1.id) / "docs/sub/b.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / ("out-" + inc1.id) / "docs/a.txt"));
}

// The output already holds the user's files and a "docs" directory. Those entries are removed from
// the captured result, and "docs" is dropped from both sides before the remaining tree is compared
// with the snapshot.
TEST_F(RestoreTest, MergeIntoExistingDirectoryKeepsWhatIsThere) {
  fillSource();
  Made full = snapshot(true, "");
  fs::path out = dir_ / "existing";
  fs::create_directories(out / "docs/mine");
  writeFile((out / "keep.txt").string(), "mine");
  writeFile((out / "docs/mine/notes").string(), "notes");
  auto st = restore("", out);
  ASSERT_TRUE(st) << errorOf(st);
  Tree got = capture(out);
  EXPECT_EQ(readFile((out / "keep.txt").string()), "mine");
  EXPECT_EQ(readFile((out / "docs/mine/notes").string()), "notes");
  // Apart from what was there, the output is the snapshot; the existing "docs" directory
  // keeps its own metadata.
  got.erase("keep.txt");
  got.erase("docs/mine");
  got.erase("docs/mine/notes");
  Tree want = full.tree;
  want.erase("docs");
  got.erase("docs");
  EXPECT_EQ(diff(want, got), "");
  EXPECT_TRUE(leftovers(out).empty());
  EXPECT_FALSE(fs::exists(svc_->path(backup::restorePublicationName(out.string()))));
}

// A path the snapshot would write already exists. The restore must fail naming that path and leave
// the user's content untouched. Nothing else may be published either: a.txt, which sorts before
// it, is also checked absent.
TEST_F(RestoreTest, ExistingFileIsNeverReplaced) {
  fillSource();
  snapshot(true, "");
  fs::path out = dir_ / "existing";
  fs::create_directories(out / "docs/sub");
  writeFile((out / "docs/sub/b.txt").string(), "the user's own");
  auto st = restore("", out);
  EXPECT_EQ(errorOf(st), "fsutil: restore would overwrite existing path \"docs/sub/b.txt\"");
  EXPECT_EQ(readFile((out / "docs/sub/b.txt").string()), "the user's own");
  EXPECT_FALSE(fs::exists(out / "docs/a.txt"));
  EXPECT_TRUE(leftovers(out).empty());
}

TEST_F(RestoreTest, FileOrSymlinkDestinationFailsBeforeAnyDownload) {
  fillSource();
  // The archive exists only in bucket "one", so this restore would have to download it.
  Made full = snapshot(true, "", false, {"one"});
  openStores();
  writeFile((dir_ / "plain").string(), "x");
  fs::create_directories(dir_ / "target");
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  for (const char* name : {"plain", "link"}) {
    fs::path out = dir_ / name;
    auto st = restore("", out);
    EXPECT_EQ(
        errorOf(st),
        "backup: restore destination must be a directory, not a file or symlink: " + out.string());
  }
  // The symlink case must not follow the link: the target directory stays empty.
  EXPECT_TRUE(fs::is_empty(dir_ / "target"));
  EXPECT_TRUE(fs::is_directory(dir_ / "target"));
  // No payload cache file for the snapshot's hash exists, so the destination check ran before any
  // download.
  EXPECT_FALSE(fs::exists(svc_->path(
      backup::payloadName(svc_->Catalog(ctx).value()->Snapshot(ctx, full.id).value().Hash))));
}

// These snapshots exist only as catalog records with no archives, so each case must fail while
// resolving the chain, before any output directory is created.
TEST_F(RestoreTest, ChainErrors) {
  auto catalog = svc_->Catalog(ctx);
  ASSERT_TRUE(catalog);
  auto put = [&](const std::string& id, bool full, const std::string& parent,
                 model::Status status) {
    model::Snapshot s;
    s.ID = id;
    s.Version = 1;
    s.Full = full;
    s.Parent = parent;
    s.Compression = "gzip";
    s.Status = status;
    s.Hash = std::string(64, 'a');
    ASSERT_TRUE((*catalog)->PutSnapshot(ctx, s));
  };
  // "orphan" is incremental with no parent. "child" has a parent that is still running. "running"
  // is itself uncommitted.
  put("orphan", false, "", model::StatusCompleted);
  put("running", true, "", model::StatusRunning);
  put("child", false, "running", model::StatusCompleted);
  (void)(*catalog)->Close();
  struct Case {
    std::string id, want;
  } cases[] = {
      {"orphan", "backup: chain has no full baseline"},
      {"child", "backup: ancestry contains an uncommitted snapshot"},
      {"running", "backup: snapshot is not committed"},
  };
  for (const auto& c : cases) {
    auto st = restore(c.id, dir_ / "out");
    EXPECT_EQ(errorOf(st), c.want) << c.id;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
  EXPECT_TRUE(leftovers(svc_->Directory).empty());
}

TEST_F(RestoreTest, DownloadsIntoCacheAndRefusesATamperedCache) {
  fillSource();
  Made full = snapshot(true, "", false, {"one", "two"});
  openStores();
  fs::path out1 = dir_ / "first";
  // With no local file, RestoreNeedsDownload reports true. After the restore the cached payload
  // exists, and the same question reports false.
  ASSERT_TRUE(backup::RestoreNeedsDownload(ctx, *svc_, "", out1.string()).value());
  auto st = restore("", out1);
  ASSERT_TRUE(st) << errorOf(st);
  EXPECT_EQ(diff(full.tree, capture(out1)), "");

  auto catalog = svc_->Catalog(ctx);
  const std::string hash = (*catalog)->Snapshot(ctx, full.id).value().Hash;
  (void)(*catalog)->Close();
  const std::string cache = svc_->path(backup::payloadName(hash));
  ASSERT_TRUE(fs::exists(cache));
  // The cached payload is readable and writable by its owner only.
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(backup::RestoreNeedsDownload(ctx, *svc_, "", (dir_ / "x").string()).value());

  std::string tampered = readFile(cache);
  // Flips one bit in the middle of the cached archive.
  tampered[tampered.size() / 2] ^= 1;
  writeFile(cache, tampered);
  fs::path out2 = dir_ / "second";
  st = restore("", out2);
  EXPECT_EQ(
      errorOf(st),
      "backup: cached archive checksum mismatch; preserve and remove the cache before retrying");
  // The mismatching cache is left byte-for-byte as found, and the output is never created.
  EXPECT_EQ(readFile(cache), tampered);
  EXPECT_FALSE(fs::exists(out2));

  // Once the cache is removed, the next restore downloads a fresh copy and succeeds.
  fs::remove(cache);
  st = restore("", out2);
  ASSERT_TRUE(st) << errorOf(st);
  EXPECT_EQ(diff(full.tree, capture(out2)), "");
  EXPECT_NE(readFile(cache), tampered);
}

TEST_F(RestoreTest, BadDownloadTriesTheNextCopy) {
  fillSource();
  Made full = snapshot(true, "", false, {"one", "two"});
  openStores();
  // The first remote now holds other bytes under the archive's key.
  writeFile((dir_ / "junk").string(), "not the archive");
  // Junk bytes overwrite the archive key in bucket "one".
  ASSERT_TRUE(svc_->Stores["r-one"]->put(ctx, backup::archiveKey(set_.ID, full.id, "gzip"),
                                         (dir_ / "junk").string(), "STANDARD"));
  auto catalog = svc_->Catalog(ctx);
  auto locs = (*catalog)->Locations(ctx, full.id).value();
  for (auto& l : locs)
    if (l.Provider == "r-one") {
      // The r-one location's recorded version is cleared, so that download is not tied to the
      // version first uploaded. The restore must reject that copy and fall back to r-two.
      l.Version.clear();
      ASSERT_TRUE((*catalog)->PutLocation(ctx, l));
    }
  (void)(*catalog)->Close();
  auto st = restore("", dir_ / "out");
  ASSERT_TRUE(st) << errorOf(st);
  EXPECT_EQ(diff(full.tree, capture(dir_ / "out")), "");
  EXPECT_TRUE(leftovers(svc_->Directory).empty());
}

// Runs once with an output that does not exist and once with an existing empty one. A wrong
// passphrase must fail during extraction, create no output, leave the existing one empty, and
// leave no staging behind.
TEST_F(RestoreTest, WrongPassphraseFailsCleanly) {
  fillSource();
  snapshot(true, "");
  for (bool existing : {false, true}) {
    fs::path out = dir_ / (existing ? "existing" : "new");
    if (existing) fs::create_directories(out);
    auto st = restore("", out, "wrong");
    EXPECT_NE(errorOf(st).find("backup: extract snapshot "), std::string::npos) << errorOf(st);
    EXPECT_EQ(fs::exists(out), existing);
    if (existing) {
      EXPECT_TRUE(fs::is_empty(out));
    }
    EXPECT_TRUE(leftovers(dir_).empty());
    EXPECT_TRUE(leftovers(svc_->Directory).empty());
  }
}

TEST_F(RestoreTest, ColdArchiveStopsBeforeAnyDownload) {
  fillSource();
  // Uploaded only to "one" with the GLACIER class and no local file, so the only copy is in cold
  // storage.
  Made full = snapshot(true, "", false, {"one"}, "GLACIER");
  openStores();
  fs::path out = dir_ / "out";
  backup::RetrievalOptions options;
  options.Tier = "bulk";
  options.Days = 3;
  auto prepared = backup::PrepareRestore(ctx, *svc_, "", out.string(), {}, options);
  EXPECT_EQ(errorOf(prepared),
            "backup: snapshot " + full.id +
                " is in cold storage; retrieval is not available in this build yet");
  EXPECT_FALSE(fs::exists(out));
  // No "payload-" file appears in the service directory, so nothing was fetched before the
  // refusal.
  for (const auto& e : fs::directory_iterator(svc_->Directory))
    EXPECT_FALSE(e.path().filename().string().starts_with("payload-")) << e.path();
}

// Builds by hand the state left by an interrupted merge: a verified stage of the first snapshot
// inside `out`, plus a publication record naming it. A different snapshot must then be refused,
// and the stage left in place.
TEST_F(RestoreTest, PendingPublicationDecidesTheSnapshot) {
  fillSource();
  Made first = snapshot(true, "");
  writeFile((src_ / "docs/later.txt").string(), "later");
  stamp();
  Made second = snapshot(true, "");

  // A verified stage of the first snapshot whose merge into `out` was interrupted.
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  fs::path staged = dir_ / "staged";
  // The stage is produced by a real restore into a separate directory and then moved under `out`,
  // so its contents are a complete restore of the first snapshot.
  ASSERT_TRUE(restore(first.id, staged));
  fs::path stage = out / ".kelmor-restore-abc123";
  fs::rename(staged, stage);
  backup::RestorePublication record{1, first.id, out.string(), stage.string()};
  const std::string recordPath = svc_->path(backup::restorePublicationName(out.string()));
  writeFile(recordPath, base::json::dump(backup::toJson(record)));

  EXPECT_EQ(errorOf(backup::RestoreSelection(ctx, *svc_, second.id, out.string())),
            "backup: another snapshot has pending restore publication");
  EXPECT_EQ(errorOf(restore(second.id, out)),
            "backup: another snapshot has pending restore publication");
  EXPECT_TRUE(fs::exists(stage));

  // "latest" completes the pending publication of the first snapshot, not the newer second one.
  // The output then equals the first tree, and both the record and the stage are removed.
  auto st = restore("latest", out);
  ASSERT_TRUE(st) << errorOf(st);
  EXPECT_EQ(diff(first.tree, capture(out)), "");
  EXPECT_FALSE(fs::exists(recordPath));
  EXPECT_FALSE(fs::exists(stage));

  // A record that does not belong to its output is refused.
  backup::RestorePublication foreign{1, first.id, out.string(),
                                     (dir_ / ".kelmor-restore-x").string()};
  writeFile(recordPath, base::json::dump(backup::toJson(foreign)));
  EXPECT_EQ(errorOf(restore("", out)), "backup: unsupported or conflicting restore publication");
}

// Sets or clears the immutable attribute, which stops even the superuser from adding
// names to a directory; false where the file system has no such attribute.
bool immutable(const fs::path& dir, bool on) {
  // Reads the directory's inode flags and writes them back with only the immutable bit changed. It
  // returns false if the open or either ioctl fails, and closes the descriptor in every case once
  // it was opened.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(RestoreTest, FailedMergeKeepsTheVerifiedStageAndResumes) {
  fillSource();
  Made full = snapshot(true, "");
  fs::path out = dir_ / "out";
  // The merge creates "docs/locked" before it reaches the directory it cannot write.
  fs::create_directories(out / "docs/sub");
  // The immutable bit on "docs/sub" makes the merge fail partway through. The restore must leave a
  // verified stage inside `out`, exactly one staging directory, and a publication record.
  if (!immutable(out / "docs/sub", true)) GTEST_SKIP() << "no immutable attribute here";
  auto st = restore("", out);
  // Cleared straight after the failed restore, before any assertion could end the test, so the
  // retry can write and the directory can be cleaned up.
  immutable(out / "docs/sub", false);
  const std::string msg = errorOf(st);
  EXPECT_TRUE(
      msg.starts_with("backup: restore publication incomplete; repeat restore to resume; "
                      "verified staging at " +
                      out.string() + "/.kelmor-restore-"))
      << msg;
  const std::string recordPath = svc_->path(backup::restorePublicationName(out.string()));
  ASSERT_TRUE(fs::exists(recordPath));
  ASSERT_EQ(leftovers(out).size(), 1u);

  // The retry resumes from the recorded stage. "docs" and "docs/sub" existed beforehand and keep
  // their own metadata, so they are left out of the comparison.
  st = restore("latest", out);
  ASSERT_TRUE(st) << errorOf(st);
  // Directories the output had keep their own metadata; everything else, the directory
  // the interrupted merge made included, is the snapshot's.
  Tree got = capture(out), want = full.tree;
  for (const char* mine : {"docs", "docs/sub"}) {
    got.erase(mine);
    want.erase(mine);
  }
  EXPECT_EQ(diff(want, got), "");
  EXPECT_FALSE(fs::exists(recordPath));
  EXPECT_TRUE(leftovers(out).empty());
}

// A small ext4 whose 128-byte inodes keep whole seconds only: the restored tree is
// compared at that resolution, not reported as corrupt.
TEST_F(RestoreTest, CoarseFileSystemTimesAreComparedAtItsGranularity) {
  // Builds a 16 MiB ext4 image with 128-byte inodes and mounts it by loop. The test is skipped
  // unless it runs as root and the mount succeeds.
  const fs::path img = dir_ / "coarse.img", mnt = dir_ / "coarse";
  fs::create_directories(mnt);
  const std::string mount = "truncate -s 16M " + img.string() + " && mkfs.ext4 -q -I 128 -F " +
                            img.string() + " && mount -o loop " + img.string() + " " + mnt.string();
  if (::getuid() != 0 || std::system(("{ " + mount + "; } >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a loop file system here";
  // The destructor unmounts on every exit from the test, including failed assertions and the
  // skip-free early returns they cause.
  struct Unmount {
    fs::path mnt;
    ~Unmount() { (void)std::system(("umount " + mnt.string() + " >/dev/null 2>&1").c_str()); }
  } unmount{mnt};
  // timeGranularity reports a whole second on the coarse mount and one nanosecond in the fixture
  // directory.
  EXPECT_EQ(backup::timeGranularity(mnt.string()).value(), 1000000000);
  EXPECT_EQ(backup::timeGranularity(dir_.string()).value(), 1);

  fillSource();
  Made full = snapshot(true, "");
  auto st = restore("", mnt / "out");
  ASSERT_TRUE(st) << errorOf(st);
  Tree want = full.tree;
  // Expected times are cut to whole seconds. For example, 1600000001123456789 becomes
  // 1600000001000000000.
  for (auto& [path, node] : want) node.mtime -= node.mtime % 1000000000;
  EXPECT_EQ(diff(want, capture(mnt / "out")), "");
}

// With nothing pending, cancelling everything reports no tasks. Two jobs are then prepared for
// outputs a and b from a snapshot whose archive is kept locally.
TEST_F(RestoreTest, CancelRestore) {
  auto none = backup::CancelRestore(ctx, *svc_, "");
  ASSERT_TRUE(none) << errorOf(none);
  EXPECT_EQ(none->Tasks, 0);
  EXPECT_TRUE(none->PreservedRecords.empty());

  fillSource();
  snapshot(true, "");
  backup::RetrievalOptions options;
  options.Tier = "bulk";
  options.Days = 3;
  fs::path a = dir_ / "a", b = dir_ / "b";
  ASSERT_TRUE(backup::PrepareRestore(ctx, *svc_, "", a.string(), {}, options));
  ASSERT_TRUE(backup::PrepareRestore(ctx, *svc_, "", b.string(), {}, options));
  // A job fixes its snapshot and sources until it finishes or is cancelled.
  EXPECT_EQ(errorOf(backup::PrepareRestore(ctx, *svc_, "other", a.string(), {}, options)),
            "backup: snapshot conflicts with pending restore");
  EXPECT_EQ(errorOf(backup::PrepareRestore(ctx, *svc_, "", a.string(), {"r-two"}, options)),
            "backup: source order conflicts with pending restore");

  // Cancelling a removes its job record and keeps a copy with a ".cancelled-" suffix, while b's
  // job stays.
  auto one = backup::CancelRestore(ctx, *svc_, a.string());
  ASSERT_TRUE(one) << errorOf(one);
  EXPECT_EQ(one->Tasks, 1);
  ASSERT_EQ(one->PreservedRecords.size(), 1u);
  EXPECT_TRUE(
      one->PreservedRecords[0].starts_with(backup::restoreJobName(a.string()) + ".cancelled-"));
  EXPECT_FALSE(fs::exists(svc_->path(backup::restoreJobName(a.string()))));
  EXPECT_TRUE(fs::exists(svc_->path(backup::restoreJobName(b.string()))));

  // An empty output cancels every remaining job: b here, so one task. A second call finds none.
  auto rest = backup::CancelRestore(ctx, *svc_, "");
  ASSERT_TRUE(rest) << errorOf(rest);
  EXPECT_EQ(rest->Tasks, 1);
  EXPECT_EQ(backup::CancelRestore(ctx, *svc_, "")->Tasks, 0);
}

}  // namespace
