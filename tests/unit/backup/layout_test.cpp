// Names of remote objects and local files of a set.

#include "backup/layout.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/time.hpp"

using namespace kelmor;

namespace {

TEST(Layout, NewIDIsA26CharacterUTCStamp) {
  // The seconds are 2024-01-31 at 23:59:59 UTC with 1 ns added. The ID is 8 date digits, T, 6 time
  // digits, a point, 9 nanosecond digits and Z, which makes 26 characters.
  base::Time t{base::daysFromCivil(2024, 1, 31) * 86400 + 23 * 3600 + 59 * 60 + 59, 1};
  EXPECT_EQ(backup::newID(t), "20240131T235959.000000001Z");
  EXPECT_EQ(backup::newID(base::Time{0, 999999999}), "19700101T000000.999999999Z");
  EXPECT_EQ(backup::newID().size(), 26u);
}

TEST(Layout, RemoteKeys) {
  const std::string set = "11111111-1111-4111-8111-111111111111";
  const std::string snap = "22222222-2222-4222-8222-222222222222";
  // Compression names map to archive suffixes: xz stays xz, gzip becomes gz and bzip2 becomes bz2.
  EXPECT_EQ(backup::archiveKey(set, snap, "xz"),
            "kelmor/archives/" + set + "/" + snap + ".tar.xz.gpg");
  EXPECT_EQ(backup::archiveKey(set, snap, "gzip"),
            "kelmor/archives/" + set + "/" + snap + ".tar.gz.gpg");
  EXPECT_EQ(backup::archiveKey(set, snap, "bzip2"),
            "kelmor/archives/" + set + "/" + snap + ".tar.bz2.gpg");
  // The chunk index is padded to six digits (7 becomes 000007) and is followed by the chunk's
  // stamp.
  EXPECT_EQ(backup::chunkKey(set, snap, 7, "20240131T235959.000000001Z", "xz"),
            "kelmor/archives/" + set + "/" + snap +
                "/chunks/000007-20240131T235959.000000001Z.tar.xz.gpg");
  EXPECT_EQ(backup::chunkManifestKey(set, snap),
            "kelmor/archives/" + set + "/" + snap + "/manifest.json.gpg");
  // One prefix here has a trailing slash and one does not, and both give a single slash before the
  // next segment.
  EXPECT_EQ(backup::catalogSetPrefix("kelmor/v2/", set), "kelmor/v2/sets/" + set + "/");
  EXPECT_EQ(backup::locatorKey("kelmor/v2", set, "abc"),
            "kelmor/v2/directory/v1/" + set + "/abc.json");
  EXPECT_EQ(backup::tombstoneKey("p/", set, "trash.json"),
            "p/directory/tombstones/v1/" + set + "/trash.json");
}

TEST(Layout, LocalNames) {
  // The current observation name hashes the four parts as a JSON array, while the legacy name
  // joins just set and remote with dashes.
  EXPECT_EQ(backup::observationName("s", "r", "k", "v"),
            "observation-" + base::sha256Hex(R"(["s","r","k","v"])") + ".json");
  EXPECT_EQ(backup::legacyObservationName("s", "r"), "observation-s-r.json");
  std::string job = backup::restoreJobName("/home/me/out");
  // Restore job and publication names use the first 32 hex characters of the SHA-256 of the output
  // path, so the same path always maps to the same file.
  EXPECT_EQ(job, "restore-" + base::sha256Hex("/home/me/out").substr(0, 32) + ".json");
  EXPECT_EQ(backup::restorePublicationName("/home/me/out"),
            "restore-publication-" + base::sha256Hex("/home/me/out").substr(0, 32) + ".json");
  EXPECT_EQ(backup::payloadName("ab"), "payload-ab.gpg");
  EXPECT_EQ(backup::completedCatalogName("T"), "completed-T.db");
  EXPECT_EQ(backup::retrievalStatusName(job), job + ".retrieval-status");
}

}  // namespace
