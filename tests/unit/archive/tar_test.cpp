// The pax writer's bytes as GNU tar reads them, and our reader on archives GNU tar writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/scan.hpp"
#include "archive/tar.hpp"
#include "archive_test_util.hpp"

namespace kelmor::archive {
namespace {

using namespace testutil;

// Only the type, name, mode and time are set; the size keeps its default, so writeTar and the
// reader treat a member from this helper as having no body.
TarHeader dirHeader(std::string name, std::int64_t mode, base::Time t) {
  TarHeader h;
  h.typeflag = kTypeDir;
  h.name = std::move(name);
  h.mode = mode;
  h.modTime = t;
  return h;
}

// A header together with its body, used both for what writeTar is given and for what readTar
// returns, so the two can be compared field by field.
struct Member {
  TarHeader h;
  std::string content;
};

// Each header is written before its body, and a body is written only when it is non-empty. close()
// must come last because it writes the end-of-archive blocks that HeaderBytes checks for. The
// EXPECT checks record a failure but still return the bytes written so far.
std::string writeTar(const std::vector<Member>& members) {
  StringWriter out;
  TarWriter tw(out);
  for (const auto& m : members) {
    EXPECT_TRUE(tw.writeHeader(m.h).has_value());
    if (!m.content.empty()) {
      EXPECT_TRUE(tw.write(base::asBytes(m.content)).has_value());
    }
  }
  EXPECT_TRUE(tw.close().has_value());
  return out.data;
}

// Reads members until next() yields an empty header, which marks the end of the archive. On a
// header or content error, err receives that error and the members read so far are returned.
// Otherwise err receives the result of drain, so bytes after the terminator can still make the
// read fail.
std::vector<Member> readTar(const std::string& data, base::Status* err = nullptr) {
  StringReader in(data, 777);
  TarReader tr(in);
  std::vector<Member> out;
  for (;;) {
    auto h = tr.next();
    if (!h) {
      if (err) *err = base::fail(h.error());
      return out;
    }
    // An empty header means the end-of-archive blocks were reached; this differs from the error
    // case handled above.
    if (!*h) break;
    auto c = readAll(tr.content());
    if (!c) {
      if (err) *err = base::fail(c.error());
      return out;
    }
    out.push_back({**h, *c});
  }
  // Checks whatever follows the terminator. ReaderErrors shows that trailing zero bytes pass and
  // any other byte fails.
  if (err) *err = drain(in);
  return out;
}

// Indexes used by the tests: 0 is the W/ directory, 1 a.txt, 2 the W/sub directory, 3 nano, 4 a
// symlink, 5 a hard link to a.txt, 6 the long name. The long name is 2 + 60 + 1 + 70 + 7 bytes =
// 140 bytes, since é takes two bytes in UTF-8.
std::vector<Member> sampleMembers() {
  std::string longName = "W/" + std::string(60, 'd') + "/" + std::string(70, 'f') + "-é.txt";
  std::vector<Member> m;
  m.push_back({dirHeader("W/", 0700, {1700000000, 0}), ""});
  TarHeader f;
  f.name = "W/a.txt";
  f.mode = 0640;
  f.size = 5;
  f.modTime = {1600000000, 0};
  f.uname = "someone";
  f.gname = "staff";
  m.push_back({f, "hello"});
  m.push_back({dirHeader("W/sub", 0750, {1600000100, 0}), ""});
  TarHeader nano = f;
  nano.name = "W/sub/nano";
  nano.mode = 0604;
  nano.size = 600;
  // The nonzero nanoseconds are what give this member a pax "mtime" record, as HeaderBytes checks.
  nano.modTime = {1600000200, 123456789};
  m.push_back({nano, sampleData(600)});
  TarHeader ln;
  ln.typeflag = kTypeSymlink;
  ln.name = "W/sub/link";
  ln.linkname = "../a.txt";
  ln.mode = 0777;
  ln.modTime = {1600000300, 500000000};
  m.push_back({ln, ""});
  TarHeader hl;
  hl.typeflag = kTypeLink;
  hl.name = "W/hard";
  hl.linkname = "W/a.txt";
  hl.mode = 0640;
  hl.modTime = {1600000000, 0};
  m.push_back({hl, ""});
  TarHeader lf = f;
  lf.name = longName;
  lf.size = 3;
  // The reader keeps the xattr record but drops "atime", as ReaderReturnsWhatWasWritten checks.
  lf.pax = {{"SCHILY.xattr.user.note", "kept"}, {"atime", "ignored"}};
  m.push_back({lf, "abc"});
  return m;
}

// Extracts with the system tar and compares the result against the sample. A link count of 2 on
// W/a.txt and W/hard shows that the hard link was made, and %.9Y shows whether the nanoseconds
// survived.
TEST(Tar, GnuTarExtractsOurArchive) {
  TempDir dir;
  auto members = sampleMembers();
  writeFile(dir / "a.tar", writeTar(members));
  ASSERT_EQ(run("mkdir " + dir / "x" + " && tar -xf " + dir / "a.tar" + " -C " + dir / "x"), 0);
  std::string out;
  ASSERT_EQ(run("cd " + dir / "x" +
                    " && stat -c '%n %a %.9Y %h' W/a.txt W/sub/nano W/hard && readlink W/sub/link"
                    " && cat W/a.txt",
                &out),
            0);
  EXPECT_EQ(out,
            "W/a.txt 640 1600000000.000000000 2\n"
            "W/sub/nano 604 1600000200.123456789 1\n"
            "W/hard 640 1600000000.000000000 2\n"
            "../a.txt\nhello");
  // The 140-byte name must come out as the full path, not cut short.
  EXPECT_EQ(readFile(dir / ("x/" + members.back().h.name)), "abc");
  EXPECT_EQ(readFile(dir / "x/W/sub/nano"), members[3].content);
}

TEST(Tar, HeaderBytes) {
  auto members = sampleMembers();
  std::string data = writeTar(members);
  // Whole-second members carry no extended header; directories have no trailing slash.
  EXPECT_EQ(data.substr(512, 7), std::string("W/a.txt", 7));
  // The directory member has no body, so the a.txt header begins at 512; offset 156 in it is the
  // typeflag, and '0' marks a regular file.
  EXPECT_EQ(data[512 + 156], '0');
  // Offset 257 of the first header is the magic field, checked here as "ustar", a NUL and "00".
  EXPECT_EQ(data.substr(257, 8), std::string("ustar\0" "00", 8));
  // a.txt's 5 bytes take one padded block, so the next header starts at 512 + 1024 = 1536.
  EXPECT_EQ(data.substr(1536, 6), std::string("W/sub\0", 6));
  // A fractional second: one "mtime" record, no access or change time.
  std::string nano = encodeTarHeader(members[3].h);
  ASSERT_EQ(nano.size(), 1536u);
  EXPECT_EQ(nano[156], 'x');
  EXPECT_EQ(nano.substr(0, 25), std::string("W/sub/PaxHeaders.0/nano\0\0", 25));
  // The leading 30 is the length of the whole record, counting its own digits, the space and the
  // newline.
  EXPECT_EQ(nano.substr(512, 30), std::string("30 mtime=1600000200.123456789\n", 30));
  EXPECT_EQ(nano.substr(1024, 10), std::string("W/sub/nano", 10));
  // Offset 136 is the ustar mtime field. It holds only the whole seconds, in octal; the fraction
  // lives only in the pax record.
  EXPECT_EQ(nano.substr(1024 + 136, 12), std::string("13727410310\0", 12));
  // Same header, same bytes.
  EXPECT_EQ(encodeTarHeader(members[3].h), nano);
  // The end: two zero blocks, nothing more.
  EXPECT_EQ(data.size() % 512, 0u);
  // The archive ends in exactly two zero blocks, and the total size stays a multiple of 512.
  EXPECT_EQ(data.substr(data.size() - 1024), std::string(1024, '\0'));
}

TEST(Tar, ReaderReturnsWhatWasWritten) {
  auto members = sampleMembers();
  base::Status err;
  auto back = readTar(writeTar(members), &err);
  // A Status that has a value means success here, so this asserts that both reading and draining
  // succeeded.
  ASSERT_TRUE(err.has_value()) << err.error().message();
  ASSERT_EQ(back.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].h.name);
    EXPECT_EQ(back[i].h.name, members[i].h.name);
    EXPECT_EQ(back[i].h.linkname, members[i].h.linkname);
    EXPECT_EQ(back[i].h.typeflag, members[i].h.typeflag);
    EXPECT_EQ(back[i].h.mode, members[i].h.mode);
    EXPECT_EQ(back[i].h.modTime, members[i].h.modTime);
    EXPECT_EQ(back[i].content, members[i].content);
  }
  // On reading, pax holds the records that were read, so the nano member shows only its mtime
  // record.
  EXPECT_EQ(back[3].h.pax, (PaxRecords{{"mtime", "1600000200.123456789"}}));
  // Non-basic records travel; basic keys come from the fields.
  EXPECT_EQ(back[6].h.pax.at("SCHILY.xattr.user.note"), "kept");
  EXPECT_FALSE(back[6].h.pax.contains("atime"));
  // The reader records a "path" entry for the long-named member, which shows the writer stored its
  // name in a pax record.
  EXPECT_EQ(back[6].h.pax.at("path"), members[6].h.name);
}

// Each directory name alone is under 100 bytes, but the path "<80 x>/<50 y>/file" is 136 bytes.
// Each tar format has to store it in its own way: a GNU long name, a pax path, or a ustar prefix
// split.
TEST(Tar, ReaderOnGnuTarFormats) {
  TempDir dir;
  std::string longDir = std::string(80, 'x') + "/" + std::string(50, 'y');
  ASSERT_EQ(run("cd " + dir.path() + " && mkdir -p src/" + longDir + " && printf data > src/" +
                longDir + "/file && ln -s file src/" + longDir + "/sym && touch -d @1500000000.25 src/" +
                longDir + "/file"),
            0);
  // The glob x* selects only the long directory tree.
  for (std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    ASSERT_EQ(run("cd " + dir / "src" + " && tar --format=" + format + " -cf ../t.tar x*"), 0);
    base::Status err;
    auto got = readTar(readFile(dir / "t.tar"), &err);
    ASSERT_TRUE(err.has_value()) << err.error().message();
    const Member* file = nullptr;
    const Member* sym = nullptr;
    for (const auto& m : got) {
      if (m.h.name == longDir + "/file") file = &m;
      if (m.h.name == longDir + "/sym") sym = &m;
    }
    ASSERT_NE(file, nullptr);
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(file->content, "data");
    EXPECT_EQ(sym->h.linkname, "file");
    EXPECT_EQ(sym->h.typeflag, kTypeSymlink);
    // Only the pax format keeps the .25 seconds, and GNU tar also adds an atime record there. The
    // other formats keep whole seconds only.
    if (format == "pax") {
      EXPECT_EQ(file->h.modTime, (base::Time{1500000000, 250000000}));
      EXPECT_TRUE(file->h.pax.contains("atime"));
    } else {
      EXPECT_EQ(file->h.modTime.sec, 1500000000);
    }
  }
}

TEST(Tar, ReaderErrors) {
  std::string good = writeTar(sampleMembers());
  base::Status err;

  std::string badSum = good;
  // Byte 10 of the second header is inside its name, so flipping one bit makes the stored checksum
  // wrong.
  badSum[512 + 10] ^= 1;
  readTar(badSum, &err);
  EXPECT_TRUE(!err && err.error().is(ErrTarHeader));

  // A member that claims more bytes than the stream holds.
  readTar(good.substr(0, 512 * 2 + 2), &err);
  EXPECT_TRUE(!err && err.error().is(base::ErrUnexpectedEOF));

  // After the end-of-archive blocks: zeros are fine, anything else is not.
  readTar(good + std::string(4096, '\0'), &err);
  EXPECT_TRUE(err.has_value());
  // 700 zero bytes and then "x" fails, while 4096 plain zeros pass, so it is the nonzero byte that
  // is refused, not the extra length.
  readTar(good + std::string(700, '\0') + "x", &err);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "archive: unexpected bytes after tar terminator");

  // One zero block followed by a header is not an end.
  std::string lone = good.substr(0, 512) + std::string(512, '\0') + good.substr(512);
  readTar(lone, &err);
  EXPECT_TRUE(!err && err.error().is(ErrTarHeader));
}

TEST(Tar, PaxTimes) {
  // Negative times keep a nonnegative nanosecond part: {-2, 250000000} is -2 + 0.25 = -1.75. The
  // fraction is written only as far as it has digits, and none at all for whole seconds.
  for (auto [t, text] : {std::pair{base::Time{5, 0}, "5"}, std::pair{base::Time{5, 500000000}, "5.5"},
                         std::pair{base::Time{-2, 250000000}, "-1.75"},
                         std::pair{base::Time{0, 1}, "0.000000001"}}) {
    EXPECT_EQ(formatPaxTime(t), text);
    auto back = parsePaxTime(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, t) << text;
  }
  // A point with no digits after it is refused, as is text that is not a number.
  EXPECT_FALSE(parsePaxTime("1.").has_value());
  EXPECT_FALSE(parsePaxTime("x").has_value());
}

}  // namespace
}  // namespace kelmor::archive
