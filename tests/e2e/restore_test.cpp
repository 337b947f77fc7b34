// The restore command through the real binary against the test S3 server. Snapshots are
// made in this process the way a backup run makes them (inventory, archive, upload,
// commit) in the state directory the binary uses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "archive/create.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "cloud/s3/store.hpp"
#include "config/config.hpp"
#include "e2e/harness.hpp"
#include "fsutil/source.hpp"
#include "memory/budget.hpp"
#include "repository/registry.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

// Returns the whole file byte for byte, so it can compare archive cache contents as well as text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content and sets no mode, so files get the process's default permissions
// unless a test changes them afterwards.
void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Type, permissions, modification time and content (or link target) of every path, and
// for hard-linked files the first path (in byte order) of the same file.
std::map<std::string, std::string> tree(const fs::path& top) {
  // Keys are paths relative to top, so a source tree and a restored tree compare equal when both
  // hold the same "docs/..." entries.
  std::map<std::string, std::string> t;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it)
    paths.push_back(it->path());
  // Sorting before the walk below makes the first path of each hard-linked file the smallest in
  // byte order. For example, "docs/a.txt" sorts before "docs/sub/a-again" because 'a' < 's', so
  // the second entry is the one tagged "(linked to docs/a.txt)".
  std::sort(paths.begin(), paths.end());
  // Inode numbers are only used inside one call, so the source and the restore never need to share
  // inode numbers.
  std::map<ino_t, std::string> first;
  for (const auto& p : paths) {
    // lstat, not stat, so a symlink's own mode and time are recorded rather than its target's.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    const std::string rel = fs::relative(p, top).string();
    // The mode includes the file-type bits, and the time keeps nanoseconds, so a restore that
    // loses sub-second times or permission bits makes the maps differ. Directories carry only this
    // prefix.
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " ";
    if (S_ISLNK(st.st_mode)) {
      v += "-> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      v += readFile(p);
      // Only files with more than one link are tracked. The first path seen claims the inode, and
      // every later path of the same file gets the annotation.
      if (st.st_nlink > 1) {
        auto [at, fresh] = first.emplace(st.st_ino, rel);
        if (!fresh) v += " (linked to " + at->second + ")";
      }
    }
    t[rel] = v;
  }
  return t;
}

class RestoreCommand : public ::testing::Test {
 protected:
  // Remote "a" points at the test server. Runs of the binary get the keys through env, while
  // exportCredentials serves the store opened in this process by snapshot().
  void SetUp() override {
    fs::create_directories(home / ".config/kelmor");
    writeFile(home / ".config/kelmor/config.toml",
              "[remotes.a]\nkind = \"aws\"\nbucket = \"a\"\nregion = \"us-east-1\"\nendpoint = \"" +
                  s3.endpoint() + "\"\n");
    env["AWS_ACCESS_KEY_ID"] = s3.accessKey();
    env["AWS_SECRET_ACCESS_KEY"] = s3.secretKey();
    s3.exportCredentials();
    fs::create_directories(src / "sub");
    writeFile(src / "a.txt", "alpha");
    writeFile(src / "sub/b.txt", "bravo");
    // The link target is relative, so it still resolves inside a restored copy.
    fs::create_symlink("sub/b.txt", src / "link");
    // The set "docs" is created by the binary itself, and snapshot() later opens it by name from
    // the same state directory.
    RunResult r = kelmor({"create", "docs", src.string(), "--to", "a", "--catalog-to", "local"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each file ends in a newline that is not part of the passphrase, because snapshots are
    // encrypted with "full pass" and "incremental pass" and the restores that read these files
    // succeed.
    writeFile(home / "pw-full", "full pass\n");
    writeFile(home / "pw-inc", "incremental pass\n");
  }

  // Each call gets the isolated environment plus the S3 keys from SetUp.
  RunResult kelmor(std::vector<std::string> args, std::optional<std::string> input = {}) {
    auto o = e2e::isolated(home, std::move(args));
    o.env.insert(env.begin(), env.end());
    o.input = std::move(input);
    return e2e::runProgram(e2e::binaryPath(), o);
  }
  // registry.db and the set directories live here, shared between snapshot() and the binary.
  std::string state() const { return (home / ".local/share/kelmor/state").string(); }

  // The hash is the archive digest returned by Create, later used to locate the cached download.
  struct Made {
    std::string id;
    std::map<std::string, std::string> tree;  // the source as the snapshot saw it
    std::string hash;
  };

  // One snapshot of the set's source, uploaded to bucket "a" and committed; the local
  // archive is removed, so a restore must download it.
  Made snapshot(bool full, const std::string& parent, const std::string& passphrase) {
    base::Context ctx = base::Context::background();
    Made made;
    // The expected tree is captured before archiving, so later edits by the test do not change
    // what this snapshot must restore to.
    made.tree = tree(home / "src");
    // A random UUID in its 36-character text form.
    made.id = base::Uuid::random().toString();
    auto registry = repository::NewRegistryRepository(ctx, state() + "/registry.db");
    EXPECT_TRUE(registry);
    backup::Service svc;
    svc.Config = config::Defaults();
    svc.Registry = registry->get();
    EXPECT_TRUE(svc.OpenSet(ctx, "docs", state()));
    auto catalog = svc.Catalog(ctx);
    EXPECT_TRUE(catalog);
    auto sources = fsutil::NewSourceReader();
    std::vector<model::Root> roots(svc.Set.Roots.begin(), svc.Set.Roots.end());
    EXPECT_TRUE(archive::InventorySources(ctx, *sources, **catalog, made.id, 2, roots, {}));
    model::Manifest m;
    m.Version = 1;
    m.Set = svc.Set.ID;
    m.ID = made.id;
    m.Parent = parent;
    m.Full = full;
    m.Roots = svc.Set.Roots;
    m.Compression = "gzip";
    // Only incrementals name a deletions member in the manifest.
    if (!full) m.DeletionsMember = std::string(archive::kDeletionsMember);
    const std::string output = (home / (made.id + ".tar.gz.gpg")).string();
    base::SecretBuffer pass{std::string_view(passphrase)};
    archive::Options o;
    o.Output = output;
    o.Compression = "gzip";
    o.Level = 1;
    o.Password = &pass;
    // Failure to resolve the budget is not checked here.
    o.Budget = *memory::Resolve("256MiB", 2, 2, nullptr);
    o.Manifest = m;
    o.Catalog = catalog->get();
    auto created = archive::Create(ctx, o);
    EXPECT_TRUE(created) << created.error().message();
    made.hash = created->digest;

    auto store = cloud::s3::newStore(ctx, 2, std::make_shared<cloud::s3::TransferSlots>(2), "aws",
                                     "a", "us-east-1", s3.endpoint(), {});
    EXPECT_TRUE(store);
    // The same key is written to the catalog location below, so a restore downloads exactly the
    // uploaded object.
    const std::string key = backup::archiveKey(svc.Set.ID, made.id, "gzip");
    auto put = (*store)->put(ctx, key, output, "STANDARD");
    EXPECT_TRUE(put) << put.error().message();
    model::Snapshot s;
    s.manifest() = m;
    s.Hash = created->digest;
    s.Size = created->size;
    s.Created = backup::now();
    // The snapshot is committed with status running, and the upload is recorded separately as a
    // completed location.
    s.Status = model::StatusRunning;
    s.Destinations = svc.Set.To.front();
    EXPECT_TRUE(
        (*catalog)->Commit(ctx, s, archive::Stem(fs::path(output).filename().string()), true));
    model::Location loc;
    loc.Snapshot = made.id;
    loc.Provider = svc.Set.To.front();
    loc.Key = key;
    // The object version comes from the put result.
    loc.Version = put->version;
    loc.InitialClass = "STANDARD";
    loc.Status = model::StatusCompleted;
    EXPECT_TRUE((*catalog)->PutLocation(ctx, loc));
    (void)(*catalog)->Close();
    (void)(*registry)->Close();
    // Saved so a later test can find the set's cache directory.
    setDir = svc.Directory;
    fs::remove(output);
    return made;
  }

  // A full snapshot, then an incremental with an edit, a deletion and a file that
  // became a directory.
  std::pair<Made, Made> chain() {
    // The two snapshots use different passphrases, so a restore of the chain needs both.
    Made full = snapshot(true, "", "full pass");
    writeFile(src / "sub/b.txt", "bravo, edited");
    fs::remove(src / "a.txt");
    // a.txt is replaced by a directory of the same name, so the incremental must turn a file into
    // a directory.
    fs::create_directories(src / "a.txt");
    writeFile(src / "a.txt/inside", "inside");
    Made inc = snapshot(false, full.id, "incremental pass");
    return {full, inc};
  }

  kelmor::testing::S3TestServer s3{{.buckets = {"a"}}};
  e2e::TempDir home;
  fs::path src = home / "src/docs";
  std::map<std::string, std::string> env;
  std::string setDir;
};

// Each --archive-passphrase-file pairs a snapshot id with its own file as "ID=PATH".
TEST_F(RestoreCommand, ChainWithPerSnapshotPassphrases) {
  auto [full, inc] = chain();
  const fs::path out = home / "restored";
  RunResult r = kelmor({"restore", "docs", "--into", out.string(), "--archive-passphrase-file",
                        full.id + "=" + (home / "pw-full").string(), "--archive-passphrase-file",
                        inc.id + "=" + (home / "pw-inc").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Restored \"docs\" to \"" + out.string() + "\".\n");
  // With no --snapshot, the newest snapshot of the chain is restored.
  EXPECT_EQ(tree(out), inc.tree);

  // The full snapshot alone, by identifier, into an existing directory, as JSON.
  const fs::path old = home / "old";
  fs::create_directories(old);
  writeFile(old / "mine", "mine");
  // Restoring only the full snapshot needs a single passphrase.
  r = kelmor({"restore", "docs", "--snapshot", full.id, "--into", old.string(), "--passphrase-file",
              (home / "pw-full").string(), "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first output line is a JSON event.
  auto event = base::json::parse(e2e::lines(r.out).at(0));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["kind"], "restore");
  EXPECT_EQ((*event)["data"]["snapshot"], full.id);
  EXPECT_EQ((*event)["data"]["path"], old.string());
  auto got = tree(old);
  // The restore leaves the pre-existing file's content untouched.
  EXPECT_EQ(readFile(old / "mine"), "mine");
  got.erase("mine");
  auto want = full.tree;
  // The top "docs" entry is dropped from both sides, and only the restored content below it is
  // compared.
  want.erase("docs");
  got.erase("docs");
  EXPECT_EQ(got, want);
}

// A full snapshot and three incrementals with edits, deletions, renames, a file that
// becomes a directory and back, symlinks, hard links and permission changes: every
// snapshot restores to exactly the source as it was.
TEST_F(RestoreCommand, RoundTripOfEverySnapshot) {
  // Sets fixed times so that mtime comparisons do not depend on when the test ran.
  auto touch = [&] {
    // Distinct odd-nanosecond times everywhere, directories after their contents.
    std::vector<fs::path> all;
    for (auto it = fs::recursive_directory_iterator(home / "src");
         it != fs::recursive_directory_iterator(); ++it)
      all.push_back(it->path());
    // Reverse order visits "docs/sub/b.txt" before "docs/sub" and "docs/sub" before "docs", so
    // each directory's time is set last.
    std::sort(all.rbegin(), all.rend());
    // The start depends on the number of entries. For example, 8 entries start at 1650008000, and
    // the first path gets 1650008001.
    std::int64_t sec = 1650000000 + static_cast<std::int64_t>(tree(home / "src").size()) * 1000;
    for (const auto& p : all) {
      // Each path gets its own second with a fixed nanosecond part, so a restore that truncates to
      // whole seconds fails the comparison.
      struct timespec ts[2] = {{++sec, 111111111}, {sec, 111111111}};
      ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
  };
  // 300000 bytes gives one file much larger than the rest.
  writeFile(src / "sub/big.bin", std::string(300000, 'x'));
  // The hard link exists from the first snapshot, so tree() tags sub/a-again as linked to a.txt.
  fs::create_hard_link(src / "a.txt", src / "sub/a-again");
  fs::permissions(src / "sub/b.txt", fs::perms(0640));
  touch();
  // All snapshots here share one passphrase, so a single --passphrase-file serves every restore
  // below.
  std::vector<Made> made{snapshot(true, "", "same pass")};

  // 1: an edit, a deletion, a rename, a file that becomes a directory, a new symlink.
  writeFile(src / "sub/b.txt", "bravo, edited");
  fs::remove(src / "sub/big.bin");
  fs::rename(src / "link", src / "renamed-link");
  fs::remove(src / "sub/a-again");
  fs::remove(src / "a.txt");
  fs::create_directories(src / "a.txt/deeper");
  writeFile(src / "a.txt/deeper/f", "in a former file");
  fs::create_symlink("../a.txt/deeper/f", src / "sub/up");
  touch();
  made.push_back(snapshot(false, made.back().id, "same pass"));

  // 2: the directory becomes a file again; new hard links; permission changes.
  fs::remove_all(src / "a.txt");
  writeFile(src / "a.txt", "alpha is back");
  fs::create_hard_link(src / "a.txt", src / "hard-1");
  fs::create_hard_link(src / "a.txt", src / "sub/hard-2");
  fs::permissions(src / "sub", fs::perms(0750));
  fs::permissions(src / "sub/b.txt", fs::perms(0600));
  fs::remove(src / "sub/up");
  touch();
  made.push_back(snapshot(false, made.back().id, "same pass"));

  // 3: a hard link goes, its file changes; a symlink becomes a file; a new tree.
  fs::remove(src / "hard-1");
  writeFile(src / "a.txt", "alpha, third edit");
  fs::remove(src / "renamed-link");
  writeFile(src / "renamed-link", "a file now");
  fs::create_directories(src / "new/tree");
  writeFile(src / "new/tree/leaf", "leaf");
  // 0500 makes "new" read-only for its owner, so the restore must be able to set this mode on a
  // directory that already holds its contents.
  fs::permissions(src / "new", fs::perms(0500));
  touch();
  made.push_back(snapshot(false, made.back().id, "same pass"));

  writeFile(home / "pw", "same pass\n");
  // Each snapshot is restored by id into its own directory and compared with the tree recorded
  // when it was made.
  for (std::size_t i = 0; i < made.size(); ++i) {
    const fs::path out = home / ("restore-" + std::to_string(i));
    RunResult r = kelmor({"restore", "docs", "--snapshot", made[i].id, "--into", out.string(),
                          "--passphrase-file", (home / "pw").string()});
    ASSERT_EQ(r.exitCode, 0) << "snapshot " << i << ": " << r.err;
    EXPECT_EQ(tree(out), made[i].tree) << "snapshot " << i;
  }
}

// The same history made by the binary's own backup runs: every snapshot restores to
// the source as it was when the run saw it.
TEST_F(RestoreCommand, RunsRestoreToTheirSources) {
  writeFile(home / "pw", "run pass\n");
  // Mode 0600 keeps the passphrase file private.
  fs::permissions(home / "pw", fs::perms(0600));
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> made;
  auto run = [&] {
    // The expected tree is taken before the run, matching what that run saw.
    auto before = tree(home / "src");
    std::vector<std::string> args{"run", "docs", "--passphrase-file", (home / "pw").string()};
    // After the first run, each run is incremental, and --assume-yes is passed along with it.
    if (!made.empty()) args.insert(args.end(), {"--incremental", "--assume-yes"});
    RunResult r = kelmor(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "Created snapshot ID of "docs"."
    auto at = r.out.find("Created snapshot ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 17 is the length of "Created snapshot " (7 + 1 + 8 + 1), and 36 is the length of the UUID
    // text that follows.
    std::string id = r.out.substr(at + 17, 36);
    made.emplace_back(id, before);
  };
  fs::create_hard_link(src / "a.txt", src / "sub/a-again");
  writeFile(src / "sub/big.bin", std::string(300000, 'x'));
  // ASSERT_NO_FATAL_FAILURE stops the test when an assertion inside the lambda failed.
  ASSERT_NO_FATAL_FAILURE(run());

  writeFile(src / "sub/b.txt", "bravo, edited");
  fs::remove(src / "sub/big.bin");
  fs::rename(src / "link", src / "renamed-link");
  fs::remove(src / "sub/a-again");
  fs::remove(src / "a.txt");
  fs::create_directories(src / "a.txt/deeper");
  writeFile(src / "a.txt/deeper/f", "in a former file");
  fs::create_symlink("../a.txt/deeper/f", src / "sub/up");
  ASSERT_NO_FATAL_FAILURE(run());

  fs::remove_all(src / "a.txt");
  writeFile(src / "a.txt", "alpha is back");
  fs::create_hard_link(src / "a.txt", src / "hard-1");
  fs::permissions(src / "sub", fs::perms(0750));
  fs::permissions(src / "sub/b.txt", fs::perms(0600));
  ASSERT_NO_FATAL_FAILURE(run());

  fs::remove(src / "hard-1");
  writeFile(src / "a.txt", "alpha, third edit");
  fs::remove(src / "renamed-link");
  writeFile(src / "renamed-link", "a file now");
  fs::create_directories(src / "new/tree");
  writeFile(src / "new/tree/leaf", "leaf");
  ASSERT_NO_FATAL_FAILURE(run());

  for (std::size_t i = 0; i < made.size(); ++i) {
    const fs::path out = home / ("run-restore-" + std::to_string(i));
    RunResult r = kelmor({"restore", "docs", "--snapshot", made[i].first, "--into", out.string(),
                          "--passphrase-file", (home / "pw").string()});
    ASSERT_EQ(r.exitCode, 0) << "snapshot " << i << ": " << r.err;
    EXPECT_EQ(tree(out), made[i].second) << "snapshot " << i;
  }
}

TEST_F(RestoreCommand, StandardInputPassphraseIsReadOnce) {
  Made full = snapshot(true, "", "same pass");
  writeFile(src / "c.txt", "charlie");
  Made inc = snapshot(false, full.id, "same pass");
  const fs::path out = home / "restored";
  // Both snapshots of the chain are decrypted, but standard input supplies the passphrase only
  // once.
  RunResult r =
      kelmor({"restore", "docs", "--into", out.string(), "--passphrase-file", "-"}, "same pass\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(tree(out), inc.tree);
}

TEST_F(RestoreCommand, FailuresLeaveNothingBehind) {
  auto [full, inc] = chain();
  const std::string pw = (home / "pw-full").string();
  writeFile(home / "file", "not a directory");
  // A regular file as the destination is refused.
  RunResult r =
      kelmor({"restore", "docs", "--into", (home / "file").string(), "--passphrase-file", pw});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("restore destination must be a directory, not a file or symlink"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(home / "file"), "not a directory");
  // The server's request log holds no GetObject, so the destination check happens before any
  // download.
  auto gets = base::json::Value::parse(s3.admin("GET", "/_admin/log?operation=GetObject").body);
  EXPECT_EQ(gets["requests"].size(), 0u);

  // An existing file of the output is never replaced.
  const fs::path mine = home / "mine";
  fs::create_directories(mine / "docs/sub");
  writeFile(mine / "docs/sub/b.txt", "the user's own");
  // The restore fails on a path that already exists in the destination.
  r = kelmor({"restore", "docs", "--into", mine.string(), "--passphrase-file", pw});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("restore would overwrite existing path \"docs/sub/b.txt\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(mine / "docs/sub/b.txt"), "the user's own");
  // The user's file is still listed first under docs/sub.
  EXPECT_EQ(fs::directory_iterator(mine / "docs/sub")->path().filename(), "b.txt");

  // The incremental's passphrase is wrong for the full snapshot.
  const fs::path out = home / "out";
  // The incremental's passphrase does not open the full snapshot, so extraction of the full one
  // fails.
  r = kelmor(
      {"restore", "docs", "--into", out.string(), "--passphrase-file", (home / "pw-inc").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("extract snapshot " + full.id), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  // No scratch entry starting with ".kelmor-" is left in home.
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelmor-")) << e.path();

  // A changed cache file is reported and kept; once removed, the archive is fetched again.
  const fs::path cache = fs::path(setDir) / backup::payloadName(full.hash);
  ASSERT_TRUE(fs::exists(cache));
  std::string bytes = readFile(cache);
  // XOR with 0x55 always changes the byte. For example, 0x00 becomes 0x55, so the cached checksum
  // no longer matches.
  bytes.back() ^= 0x55;
  writeFile(cache, bytes);
  const std::vector<std::string> ok = {"restore",
                                       "docs",
                                       "--into",
                                       out.string(),
                                       "--archive-passphrase-file",
                                       full.id + "=" + pw,
                                       "--archive-passphrase-file",
                                       inc.id + "=" + (home / "pw-inc").string()};
  r = kelmor(ok);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("cached archive checksum mismatch; preserve and remove the cache before retrying"),
      std::string::npos)
      << r.err;
  // The corrupted cache is kept exactly as written.
  EXPECT_EQ(readFile(cache), bytes);
  EXPECT_FALSE(fs::exists(out));
  // With the cache removed, the archive is downloaded again and the chain restores.
  fs::remove(cache);
  r = kelmor(ok);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(tree(out), inc.tree);
}

TEST_F(RestoreCommand, UsageAndCancel) {
  // Without --into or --cancel, restore is a usage error with exit code 2.
  RunResult r = kelmor({"restore", "docs"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("restore requires --into DIR, or --cancel to clear unfinished tasks"),
            std::string::npos)
      << r.err;
  // --cancel selects tasks only by --into.
  r = kelmor({"restore", "docs", "--cancel", "--snapshot", "x"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--cancel selects restore tasks by --into, not snapshot or retrieval flags"),
            std::string::npos)
      << r.err;
  r = kelmor({"restore", "docs", "--cancel"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No unfinished restore tasks found.\n");

  // A restore that failed after its job was saved leaves a task to cancel.
  snapshot(true, "", "full pass");
  const fs::path out = home / "out";
  r = kelmor(
      {"restore", "docs", "--into", out.string(), "--passphrase-file", (home / "pw-inc").string()});
  ASSERT_EQ(r.exitCode, 1);
  // Cancelling by the same --into clears that one task.
  r = kelmor({"restore", "docs", "--cancel", "--into", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Cancelled 1 restore task. Restored and downloaded files were kept.\n");
  // A second cancel finds nothing left.
  r = kelmor({"restore", "docs", "--cancel"});
  EXPECT_EQ(r.out, "No unfinished restore tasks found.\n");
}

}  // namespace
