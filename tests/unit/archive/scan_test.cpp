// Whole-archive reading: archives made by tar, xz, gzip, bzip2 and gpg, trailing bytes,
// unsafe names and DecryptFile.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "archive/scan.hpp"
#include "archive_test_util.hpp"

namespace kelmor::archive {
namespace {

using namespace testutil;

// Written to the pass file for gpg and also handed to Scan.
const char* kPass = "correct horse battery staple";

// Scans the file with the given passphrase; the callback reads each member's whole content and,
// when members is given, stores it under the member name. The result is Scan's, the detected kind.
base::Result<std::string> scanFile(const std::string& path, std::string_view pass,
                                   std::map<std::string, std::string>* members = nullptr) {
  base::Fd fd(::open(path.c_str(), O_RDONLY));
  base::FdReader in(fd.get(), base::Context::background());
  return Scan(base::Context::background(), in, base::SecretBuffer(pass),
              [&](const TarHeader& h, base::Reader& content) -> base::Status {
                auto data = TRY(readAll(content));
                if (members) (*members)[h.name] = data;
                return base::ok();
              });
}

class ScanTest : public ::testing::Test {
 protected:
  // A small file, 200000 random bytes spread over many tar blocks, and a symlink; the passphrase
  // goes to a file with a trailing newline for gpg.
  void SetUp() override {
    ASSERT_EQ(run("cd " + dir.path() + " && mkdir -p tree/sub && printf one > tree/a && "
                  "head -c 200000 /dev/urandom > tree/sub/big && ln -s a tree/l && "
                  "printf '%s\\n' '" + std::string(kPass) + "' > pass"),
              0);
  }
  // Symmetric encryption with gpg's own defaults, using the test's gnupg home and passphrase file.
  std::string gpgSymmetric(const std::string& in, const std::string& out) {
    return "gpg --batch --quiet --homedir " + dir / "gnupg" +
           " --pinentry-mode loopback --passphrase-file " + dir / "pass" + " --symmetric -o " +
           out + " " + in;
  }
  TempDir dir;
};

TEST_F(ScanTest, ReadsToolArchivesPlainAndEncrypted) {
  ASSERT_EQ(run("mkdir -m 700 " + dir / "gnupg"), 0);
  // Each kind name doubles as the command that compresses to it.
  for (auto [kind, tool] : {std::pair{"xz", "xz"}, std::pair{"gzip", "gzip"},
                            std::pair{"bzip2", "bzip2"}}) {
    SCOPED_TRACE(kind);
    std::string plain = dir / (std::string("t.") + kind);
    ASSERT_EQ(run("cd " + dir.path() + " && tar -c tree | " + tool + " > " + plain), 0);
    std::map<std::string, std::string> members;
    // Never encrypted: no passphrase needed.
    auto k = scanFile(plain, "", &members);
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(*k, kind);
    EXPECT_EQ(members["tree/a"], "one");
    EXPECT_EQ(members["tree/sub/big"], readFile(dir / "tree/sub/big"));
    // A symlink has no content, so only its presence is checked.
    EXPECT_TRUE(members.contains("tree/l"));

    std::string enc = plain + ".gpg";
    ASSERT_EQ(run(gpgSymmetric(plain, enc)), 0);
    members.clear();
    k = scanFile(enc, kPass, &members);
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(*k, kind);
    EXPECT_EQ(members["tree/sub/big"], readFile(dir / "tree/sub/big"));

    // A wrong passphrase must surface as a decryption error, not as a damaged archive.
    auto wrong = scanFile(enc, "not it");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().message().starts_with("crypt: decrypt: ")) << wrong.error().message();
  }
}

TEST_F(ScanTest, BytesAfterTheTarAndUnsafeNames) {
  // tar's own zero padding to its record size is accepted; other bytes are not.
  ASSERT_EQ(run("cd " + dir.path() + " && tar -cf t.tar tree && cp t.tar junk.tar && "
                "printf 'junk' >> junk.tar && xz -k t.tar junk.tar"),
            0);
  // The tar file ends in tar's own zero padding after the terminator, and this is accepted.
  EXPECT_TRUE(scanFile(dir / "t.tar.xz", "").has_value());
  auto junk = scanFile(dir / "junk.tar.xz", "");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message(), "archive: unexpected bytes after tar terminator");

  // -P keeps the leading ../ that tar would otherwise strip from the transformed name.
  ASSERT_EQ(run("cd " + dir.path() + " && tar -cPf up.tar --transform 's,^tree,../up,' tree/a"
                " && gzip up.tar"),
            0);
  auto up = scanFile(dir / "up.tar.gz", "");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "archive: unsafe member \"../up/a\"");

  // The pass file is neither compressed nor encrypted, so it cannot be scanned.
  auto none = scanFile(dir / "pass", "x");
  EXPECT_FALSE(none.has_value());
}

TEST_F(ScanTest, DecryptFile) {
  ASSERT_EQ(run("mkdir -m 700 " + dir / "gnupg"), 0);
  ASSERT_EQ(run("cd " + dir.path() + " && tar -c tree | gzip > snap.tar.gz"), 0);
  std::string original = readFile(dir / "snap.tar.gz");
  ASSERT_EQ(run(gpgSymmetric(dir / "snap.tar.gz", dir / "snap.tar.gz.gpg") + " && rm " +
                dir / "snap.tar.gz"),
            0);
  auto ctx = base::Context::background();
  // With an empty output path the plaintext lands beside the input, without the .gpg suffix, and
  // the call returns the kind of the decrypted content.
  auto k = DecryptFile(ctx, dir / "snap.tar.gz.gpg", "", base::SecretBuffer(kPass));
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(*k, "gzip");
  EXPECT_EQ(readFile(dir / "snap.tar.gz"), original);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "snap.tar.gz").c_str(), &st), 0);
  // The decrypted file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing destination is never replaced, and no temporary file is left.
  writeFile(dir / "snap.tar.gz", "mine");
  auto again = DecryptFile(ctx, dir / "snap.tar.gz.gpg", "", base::SecretBuffer(kPass));
  EXPECT_FALSE(again.has_value());
  EXPECT_EQ(readFile(dir / "snap.tar.gz"), "mine");
  // The input must be encrypted; a wrong passphrase leaves nothing either.
  EXPECT_FALSE(DecryptFile(ctx, dir / "snap.tar.gz", dir / "o", base::SecretBuffer(kPass)));
  EXPECT_FALSE(DecryptFile(ctx, dir / "snap.tar.gz.gpg", dir / "o", base::SecretBuffer("no")));
  // After the failed calls, no leftover entry starting with .kelmor- may remain in the directory.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelmor-")) << e.path();
  EXPECT_FALSE(std::filesystem::exists(dir / "o"));
}

}  // namespace
}  // namespace kelmor::archive
