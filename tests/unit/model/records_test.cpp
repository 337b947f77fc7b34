/*
 * Checks the JSON form of the catalog records. Each golden case pins the exact key order, which
 * keys are dropped when empty or false, and how times, null lists and special characters are
 * written. Each case also checks that decoding the text rebuilds an equal record. Decoding is
 * tested for tolerance of key case, unknown keys and nulls, and for the exact messages of type
 * errors. The remaining tests cover the fixed identity of a remote and the parsing and validation
 * of state and discovery version numbers.
 */
#include "model/records.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "model/codec.hpp"

using namespace kelmor;
using namespace kelmor::model;
using base::Time;

namespace {

// Builds a base::Time from whole seconds and nanoseconds, with nanoseconds defaulting to 0.
Time at(std::int64_t sec, std::int32_t nsec = 0) { return Time{sec, nsec}; }

// The record encodes to exactly the golden text, the golden text decodes to the
// record, and decoding then encoding gives the same bytes again.
template <class T>
void expectGolden(const T& record, const std::string& golden) {
  EXPECT_EQ(encode(record), golden);
  // ASSERT_TRUE stops the helper before *back is read when decoding failed.
  auto back = decode<T>(golden);
  ASSERT_TRUE(back) << back.error().message();
  // Records are compared with operator==, and a mismatch prints the re-encoded text for
  // inspection.
  EXPECT_TRUE(*back == record) << encode(*back);
  EXPECT_EQ(encode(*back), golden);
}

// Sets every field, including those omitted when empty, so the golden text exercises each key.
// Restore and ETag contain quotes, which checks escaping.
Location sampleLocation() {
  Location l;
  l.UploadedAt = at(1700000000, 120000000);
  l.Cold = true;
  l.Restore = "ongoing-request=\"true\"";
  l.Snapshot = "6f1c";
  l.Provider = "53d28e63-ad73-5a6b-9507-0601bbaddd9b";
  l.Key = "kelmor/archives/a.tar.xz.gpg";
  l.Version = "v1";
  l.ETag = "\"abc\"";
  l.InitialClass = "STANDARD";
  l.CurrentClass = "GLACIER";
  l.ObservedClass = "GLACIER";
  l.Verification = "sha256";
  l.Status = StatusCompleted;
  return l;
}

}  // namespace

TEST(Records, GoldenSimpleRecords) {
  expectGolden(Root{"/home/u/docs", "docs"}, R"({"path":"/home/u/docs","name":"docs"})");
  // Empty version and etag are left out entirely, while the same fields set to "v" and "e" are
  // written after key.
  expectGolden(ObjectRef{"r", "k", "", ""}, R"({"remote":"r","key":"k"})");
  expectGolden(ObjectRef{"r", "k", "v", "e"},
               R"({"remote":"r","key":"k","version_id":"v","etag":"e"})");
  // A zero Time still writes its deadline, as the epoch; the empty imported list and the false
  // started flag are omitted.
  expectGolden(Trash{at(0), {}, false}, R"({"deadline":"1970-01-01T00:00:00Z"})");
  // Fractional seconds lose their trailing zeros: 500000000 ns becomes ".5".
  expectGolden(Trash{at(1700000000, 500000000), {ObjectRef{"r", "k", "", ""}}, true},
               R"({"deadline":"2023-11-14T22:13:20.5Z","imported":[{"remote":"r","key":"k"}],)"
               R"("started":true})");
  expectGolden(TrashMarker{1, "s", 86400, {}}, R"({"version":1,"set":"s","period_seconds":86400})");
  expectGolden(DeletedMarker{1, "s"}, R"({"version":1,"set":"s"})");
  // Unlike the optional ObjectRef fields, endpoint is written even when empty.
  expectGolden(Remote{"id1", "main", "aws", "b", "", "us-east-1"},
               R"({"id":"id1","name":"main","kind":"aws","bucket":"b","endpoint":"",)"
               R"("region":"us-east-1"})");
  Locator loc{DiscoveryVersion{1}, "s", Remote{"i", "n", "b2", "bk", "https://e", "r"},
              "kelmor/v2",         "",  {}};
  expectGolden(loc, R"({"version":1,"set":"s","authority":{"id":"i","name":"n","kind":"b2",)"
                    R"("bucket":"bk","endpoint":"https://e","region":"r"},"prefix":"kelmor/v2"})");
  loc.Parent = "p";
  loc.Supersedes = {"x", "y"};
  // Only the tail from "prefix" onwards is compared, since that is where the newly set parent and
  // supersedes keys are appended.
  EXPECT_EQ(encode(loc).substr(encode(loc).find("\"prefix\"")),
            R"("prefix":"kelmor/v2","parent":"p","supersedes":["x","y"]})");
}

TEST(Records, GoldenLocationAndChunk) {
  expectGolden(sampleLocation(),
               R"({"uploaded_at":"2023-11-14T22:13:20.12Z","requires_cold_restore":true,)"
               R"("restore":"ongoing-request=\"true\"","snapshot":"6f1c",)"
               R"("provider":"53d28e63-ad73-5a6b-9507-0601bbaddd9b",)"
               R"("key":"kelmor/archives/a.tar.xz.gpg","version_id":"v1","etag":"\"abc\"",)"
               R"("initial_class":"STANDARD","current_class":"GLACIER","observed_class":"GLACIER",)"
               R"("verification":"sha256","status":"COMPLETED"})");
  // Every key without the omission mark is written even when empty.
  expectGolden(Location{}, R"({"requires_cold_restore":false,"snapshot":"","provider":"","key":"",)"
                           R"("version_id":"","etag":"","initial_class":"","current_class":"",)"
                           R"("observed_class":"","verification":"","status":""})");
  // The default Locations is a null list written as "locations":null, and an empty File is
  // omitted.
  Chunk c{0, 0, 10, 20, "h", "ph", "k", "", {}};
  expectGolden(c, R"({"index":0,"offset":0,"plain_size":10,"size":20,"sha256":"h",)"
                  R"("plain_sha256":"ph","key":"k","locations":null})");
  // An explicit empty list differs from the default and encodes as [], and a set File is written
  // just before locations.
  c.Locations = List<Location>::emptyList();
  c.File = "/spool/c0";
  expectGolden(c, R"({"index":0,"offset":0,"plain_size":10,"size":20,"sha256":"h",)"
                  R"("plain_sha256":"ph","key":"k","file":"/spool/c0","locations":[]})");
}

TEST(Records, GoldenSnapshotInlinesManifestKeys) {
  Snapshot s;
  s.Version = 1;
  s.Set = "set1";
  s.ID = "snap1";
  s.Full = true;
  s.Roots = {Root{"/h/a", "a"}};
  s.Compression = "xz";
  s.InitialClass = "STANDARD";
  s.Created = at(1700000000, 123456789);
  s.File = "/state/x.tar.xz.gpg";
  s.Hash = std::string(64, 'a');
  s.Size = 42;
  s.Status = StatusRunning;
  s.Destinations = "r1,r2";
  // 123456789 ns needs all nine fraction digits.
  const std::string tail = R"("created":"2023-11-14T22:13:20.123456789Z",)"
                           R"("file":"/state/x.tar.xz.gpg","sha256":")" +
                           std::string(64, 'a') +
                           R"(","size":42,"status":"RUNNING","destinations":"r1,r2"})";
  // Unset manifest fields such as parent, chunks and layout are omitted, leaving only the keys in
  // this text.
  expectGolden(s, R"({"version":1,"set":"set1","id":"snap1","full":true,)"
                  R"("roots":[{"path":"/h/a","name":"a"}],"compression":"xz",)"
                  R"("initial_storage_class":"STANDARD",)" +
                      tail);

  Snapshot c = s;
  // One fully populated Location inside a chunk, so nested records must round-trip within the
  // snapshot too.
  c.Chunks = {Chunk{0, 0, 1, 2, "h", "p", "k", "", List<Location>{sampleLocation()}}};
  c.Imported = true;
  c.BackupDate = at(86400);
  c.ReadyFile = "/r";
  c.PayloadID = "orig";
  c.Layout = kLayoutChunked;
  c.DeletionsMember = ".kelmor-deletions-v1.jsonl";
  c.Version = 2;
  c.Parent = "snap0";
  c.Full = false;
  c.Deletions = {"a/x"};
  std::string text = encode(c);
  // Gives the position of a key written as its quoted name followed by a colon.
  auto keyAt = [&](const char* k) { return text.find(std::string("\"") + k + "\":"); };
  // The manifest keys sit between payload_snapshot_id and created, not nested.
  EXPECT_LT(keyAt("chunks"), keyAt("imported"));
  EXPECT_LT(keyAt("backup_date"), keyAt("ready_file"));
  EXPECT_LT(keyAt("payload_snapshot_id"), keyAt("layout"));
  EXPECT_LT(keyAt("layout"), keyAt("deletions_member"));
  EXPECT_LT(keyAt("initial_storage_class"), keyAt("deletions\":["));
  EXPECT_LT(text.find("\"deletions\":["), keyAt("created"));
  // Manifest fields are flattened into the snapshot object, so no nested "manifest" key exists.
  EXPECT_EQ(text.find("\"manifest\""), std::string::npos);
  auto back = decode<Snapshot>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == c);
  EXPECT_EQ(encode(*back), text);
  // The manifest alone carries only its own keys.
  EXPECT_EQ(encode(c.manifest()),
            R"({"layout":"chunked","deletions_member":".kelmor-deletions-v1.jsonl","version":2,)"
            R"("set":"set1","id":"snap1","parent":"snap0","full":false,)"
            R"("roots":[{"path":"/h/a","name":"a"}],"compression":"xz",)"
            R"("initial_storage_class":"STANDARD","deletions":["a/x"]})");
}

TEST(Records, GoldenSetWithAndWithoutTrash) {
  Set s;
  s.ID = "id";
  s.Name = "docs";
  s.Compression = "xz";
  s.Level = 6;
  s.Created = at(0);
  // Unset Roots and To are written as null and empty strings still appear. Chunked, spool_max,
  // incremental_remote and trash are absent while unset.
  expectGolden(s, R"({"id":"id","name":"docs","roots":null,"destinations":null,)"
                  R"("catalog_remote":"","compression":"xz","compression_level":6,"prefix":"",)"
                  R"("storage_class":"","incremental_storage_class":"",)"
                  R"("created":"1970-01-01T00:00:00Z"})");
  // emptyList turns roots into [], and setting Chunked, SpoolMax, Authority and Trash adds their
  // keys. Chunked and spool_max go before id, Authority is written as incremental_remote, and
  // trash comes last.
  s.Roots = List<Root>::emptyList();
  s.To = {"r1"};
  s.Chunked = true;
  s.SpoolMax = 1 << 20;
  s.Authority = "r1";
  s.Trash = Trash{at(60), {}, false};
  expectGolden(s, R"({"chunked":true,"spool_max":1048576,"id":"id","name":"docs","roots":[],)"
                  R"("destinations":["r1"],"catalog_remote":"","compression":"xz",)"
                  R"("compression_level":6,"prefix":"","storage_class":"",)"
                  R"("incremental_storage_class":"","incremental_remote":"r1",)"
                  R"("created":"1970-01-01T00:00:00Z",)"
                  R"("trash":{"deadline":"1970-01-01T00:01:00Z"}})");
}

TEST(Records, GoldenEntrySortsPaxAndSkipsLocalFields) {
  Entry e;
  e.Path = "a/b";
  e.Parent = "a";
  e.Name = "b";
  e.Type = kTypeFile;
  e.Size = 3;
  // Octal 0644 is written as the decimal 420.
  e.Mode = 0644;
  e.ModTime = 1700000000123456789;
  e.Hash = std::string(64, 'f');
  e.PAX = {{"z", "1"}, {"B", "2"}, {"a", "<3>"}};
  std::string golden = R"({"path":"a/b","parent":"a","name":"b","type":"file","size":3,)"
                       R"("mode":420,"mtime_ns":1700000000123456789,"uid":0,"gid":0,"sha256":")" +
                       std::string(64, 'f') + R"(","pax":{"B":"2","a":"\u003c3\u003e","z":"1"}})";
  expectGolden(e, golden);
  e.Source = "/h/a/b";
  e.Identity = "1:2";
  e.SourceIdentity = "1:2";
  // Source, Identity and SourceIdentity are not encoded, so setting them leaves the output equal
  // to the golden text.
  EXPECT_EQ(encode(e), golden);
}

TEST(Records, ReadingIgnoresCaseUnknownKeysAndNull) {
  // Keys match regardless of case, and unknown keys with nested values are skipped. A null value
  // leaves the field at zero, so Size reads back as 0.
  auto s = decode<Snapshot>(
      R"({"ID":"x","Full":true,"Status":"COMPLETED","unknown":{"deep":[1]},"size":null,)"
      R"("ROOTS":[{"NAME":"a","Path":"/a"}]})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, "x");
  EXPECT_TRUE(s->Full);
  EXPECT_EQ(s->Status, StatusCompleted);
  EXPECT_EQ(s->Size, 0);
  ASSERT_EQ(s->Roots.size(), 1u);
  EXPECT_EQ(s->Roots[0], (Root{"/a", "a"}));
  // A manifest without layout is a single-archive manifest.
  auto m = decode<Manifest>(R"({"version":1,"id":"m"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Layout.empty());
  EXPECT_FALSE(m->chunked());
  EXPECT_TRUE(m->Roots.isNull());

  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"size":"12"})", "model: decode snapshot: field \"size\": expected 64-bit integer"},
      {R"({"size":1.5})", "model: decode snapshot: field \"size\": expected 64-bit integer"},
      {R"({"size":18446744073709551615})",
       "model: decode snapshot: field \"size\": expected 64-bit integer"},
      {R"({"full":1})", "model: decode snapshot: field \"full\": expected boolean"},
      {R"([1])", "model: decode snapshot: expected a JSON object"},
  };
  // Each type mismatch names the record kind and the field. A string, a fraction or a value beyond
  // the int64 range is refused for an integer, and 1 is not accepted as a boolean.
  for (const auto& b : bad) {
    auto r = decode<Snapshot>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.message);
  }
  // An unparsable time and truncated JSON are refused as well; only the failure is checked, not
  // its message.
  EXPECT_FALSE(decode<Snapshot>(R"({"created":"yesterday"})"));
  EXPECT_FALSE(decode<Snapshot>("{"));
}

TEST(Records, RemoteIdentityIsNameBasedOnLocationOnly) {
  // With ID empty, Identity is computed from the remote's other fields.
  Remote a{"", "main", "aws", "b", "", "r"};
  EXPECT_EQ(a.Identity(), "53d28e63-ad73-5a6b-9507-0601bbaddd9b");
  Remote renamed = a;
  renamed.Name = "other";
  renamed.ID = "anything";
  // Changing Name and ID leaves the identity unchanged, while changing Region alters it, so only
  // location fields feed it.
  EXPECT_EQ(renamed.Identity(), a.Identity());
  Remote r2 = a;
  r2.Region = "r2";
  EXPECT_EQ(r2.Identity(), "a7c9bca3-6dba-554b-b6ff-1349263cc2c8");
  // Kind, bucket, an endpoint URL and a region together give another fixed identifier.
  Remote b2{"", "b", "b2", "bucket", "https://s3.eu-central-003.backblazeb2.com", "eu-central-003"};
  EXPECT_EQ(b2.Identity(), "9f562e23-072e-574a-8617-ca88f917c155");
}

TEST(Versions, StringValidateAndParse) {
  EXPECT_EQ(StateVersion{3}.String(), "3");
  EXPECT_EQ(DiscoveryVersion{1}.String(), "1");
  EXPECT_EQ(StatusCompleted.String(), "COMPLETED");
  // State version 2 validates and 3 parses, while 1 and 4 are refused; discovery accepts 1 and
  // refuses 2.
  EXPECT_TRUE(StateVersion{2}.Validate());
  EXPECT_EQ(StateVersion{1}.Validate().error().message(), "model: unsupported state version 1");
  EXPECT_TRUE(DiscoveryVersion{1}.Validate());
  EXPECT_EQ(DiscoveryVersion{2}.Validate().error().message(),
            "model: unsupported discovery version 2");

  auto three = ParseStateVersion("3");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->value, 3);
  auto four = ParseStateVersion("4");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "model: unsupported state version 4");
  // base::asError recovers a typed detail from the error, carrying the rejected number for callers
  // that branch on it.
  auto* detail = base::asError<UnsupportedVersion>(four.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->value, 4);
  auto word = ParseStateVersion("two");
  ASSERT_FALSE(word);
  // Non-numeric text wraps the underlying number-parse error as its single cause, and that error's
  // text follows the outer message.
  EXPECT_EQ(word.error().message(),
            "model: invalid state version \"two\": parsing \"two\": invalid syntax");
  ASSERT_EQ(word.error().causes().size(), 1u);
  EXPECT_FALSE(ParseStateVersion(""));
  // Empty text and a number too large for the integer type both fail.
  EXPECT_FALSE(ParseStateVersion("99999999999999999999"));
}
