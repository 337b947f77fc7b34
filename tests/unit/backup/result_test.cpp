// The operation-result file each changing command leaves behind.

#include "backup/result.hpp"

#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "unit/backup/backup_fixture.hpp"

using namespace kelmor;
using testutil::BackupTest;
using testutil::errorOf;
namespace fs = std::filesystem;

namespace {

// Every test gets a registered and opened set "docs", and the path of the operation-result file
// inside that set's directory.
class ResultTest : public BackupTest {
 protected:
  // The set is registered before it is opened, so that open can find it by name. The result file
  // path comes from the opened service, so it lies inside that set's own directory.
  void SetUp() override {
    BackupTest::SetUp();
    registerSet("docs");
    svc = open("docs");
    file = svc->path(backup::kOperationResultFile);
  }
  // Two layers must both succeed: the outer result is the read itself, and the inner optional is
  // whether a file exists. If either fails it returns an empty Condition, so the comparison fails
  // instead of dereferencing. EXPECT is used because ASSERT cannot return a value.
  backup::Condition saved() {
    auto r = backup::ReadOperationResult(svc->Directory);
    EXPECT_TRUE(r) << errorOf(r);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->Result : backup::Condition{};
  }
  std::unique_ptr<backup::Service> svc;
  std::string file;
};

// The error kind picks the state: catalog conflict gives CONFLICT, cancellation or a pending
// operation gives PAUSED, retrieval in progress gives WAITING, and anything else gives FAILED. The
// operation picks the next-step text: for example, a restore step names the set by its ID, while
// an import step does not name the set at all.
TEST_F(ResultTest, FailuresAreRecordedWithTheirNextStep) {
  // Restore actions refer to the set by its generated ID, not by its name, so the expected text is
  // built from it.
  const std::string id = svc->Set.ID;
  struct Case {
    std::string operation;
    base::Error err;
    backup::Condition want;
  } cases[] = {
      {"run",
       base::Errorf("%w: remote moved", backup::ErrCatalogConflict),
       {"CONFLICT", "backup: catalog conflict: remote moved", "kelmor catalog resolve docs",
        "run"}},
      {"run",
       base::Errorf("backup: upload: %w", base::ErrCanceled),
       {"PAUSED", "backup: upload: context canceled", "kelmor retry docs", "run"}},
      {"configure",
       base::Errorf("%w: another operation is pending", backup::ErrOperationPending),
       {"PAUSED", "backup: operation pending: another operation is pending", "kelmor retry docs",
        "configure"}},
      {"run",
       base::Error("archive: source is unreadable /x"),
       {"FAILED", "archive: source is unreadable /x", "Inspect the error before retrying.", "run"}},
      {"import",
       base::Error("backup: retrieval in progress for 2 objects"),
       {"WAITING", "backup: retrieval in progress for 2 objects",
        "Repeat the import command when readable.", "import"}},
      {"restore",
       base::Error("backup: retrieval in progress"),
       {"WAITING", "backup: retrieval in progress",
        "Repeat the restore command, or run kelmor restore " + id + " --cancel.", "restore"}},
      {"restore",
       base::Errorf("%w", base::ErrCanceled),
       {"PAUSED", "context canceled",
        "Repeat the restore command, or run kelmor restore " + id + " --cancel.", "restore"}},
      {"import",
       base::Errorf("%w", base::ErrCanceled),
       {"PAUSED", "context canceled", "Repeat the import command.", "import"}},
      {"restore",
       base::Error("boom"),
       {"FAILED", "boom", "Inspect the error before retrying.", "restore"}},
  };
  // Each recording replaces the previous file, so saved() always sees the case just recorded.
  for (const auto& c : cases) {
    ASSERT_TRUE(svc->RecordResult(ctx, c.operation, c.err)) << c.err.message();
    EXPECT_EQ(saved(), c.want) << c.err.message();
  }
}

// The keys must appear in exactly this order, so the check relies on the parser keeping document
// order. The version is the integer 1, and "at" must parse as a time.
TEST_F(ResultTest, FileForm) {
  ASSERT_TRUE(svc->RecordResult(ctx, "run", base::Error("x <y>")));
  auto v = base::json::parse(readFile(file));
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"version", "state", "reason", "action", "operation", "at"}));
  EXPECT_EQ((*v)["version"], 1);
  EXPECT_TRUE(base::json::toTime((*v)["at"]));
  // Written atomically: nothing else is left in the directory.
  for (const auto& e : fs::directory_iterator(svc->Directory))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelmor-"));
}

// A success deletes a recorded failure. A success with no file present is not an error. "create"
// is the only case here that writes a file on success: state NEW, with reason and action left out
// rather than stored empty.
TEST_F(ResultTest, SuccessRemovesTheResultAndCreateRecordsNew) {
  ASSERT_TRUE(svc->RecordResult(ctx, "run", base::Error("boom")));
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(svc->RecordResult(ctx, "run", std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(svc->RecordResult(ctx, "configure", std::nullopt));  // nothing to remove

  ASSERT_TRUE(svc->RecordResult(ctx, "create", std::nullopt));
  EXPECT_EQ(saved(), (backup::Condition{"NEW", "", "", "create"}));
  auto v = base::json::parse(readFile(file));
  EXPECT_FALSE(v->contains("reason"));
  EXPECT_FALSE(v->contains("action"));
}

// A refusal wrapping ErrConfirmationRequired counts as neither failure nor success, so the earlier
// file stays byte-for-byte the same.
TEST_F(ResultTest, DeclinedConfirmationLeavesThePreviousResult) {
  ASSERT_TRUE(svc->RecordResult(ctx, "run", base::Error("boom")));
  std::string before = readFile(file);
  ASSERT_TRUE(svc->RecordResult(
      ctx, "run", base::Errorf("cli: declined: %w", backup::ErrConfirmationRequired)));
  EXPECT_EQ(readFile(file), before);
}

// A file with another version blocks both failure and success recording and stays untouched.
// Unparsable JSON reports the same version error. A version-1 file with an unknown state names
// that state.
TEST_F(ResultTest, AnotherVersionIsNeverOverwrittenOrGuessed) {
  const std::string v2 = R"({"version":2,"state":"FAILED","at":"2024-01-01T00:00:00Z"})";
  writeFile(file, v2);
  EXPECT_EQ(errorOf(svc->RecordResult(ctx, "run", base::Error("boom"))),
            "backup: unsupported operation-result version");
  EXPECT_EQ(errorOf(svc->RecordResult(ctx, "run", std::nullopt)),
            "backup: unsupported operation-result version");
  EXPECT_EQ(readFile(file), v2);
  EXPECT_EQ(errorOf(backup::ReadOperationResult(svc->Directory)),
            "backup: unsupported operation-result version");
  writeFile(file, "{");
  EXPECT_EQ(errorOf(backup::ReadOperationResult(svc->Directory)),
            "backup: unsupported operation-result version");
  writeFile(file, R"({"version":1,"state":"TRASH"})");
  EXPECT_EQ(errorOf(backup::ReadOperationResult(svc->Directory)),
            "backup: unknown set state \"TRASH\"");
}

// Exactly these eleven uppercase names parse, each back to itself. Lowercase and empty strings are
// rejected, and the error quotes the input with %q.
TEST(SetState, Parse) {
  for (const char* s : {"NEW", "LOCAL", "STALE", "PAUSED", "SYNCED", "FAILED", "LOCKED", "RUNNING",
                        "WAITING", "CONFLICT", "PUBLISHING"})
    EXPECT_EQ(*backup::ParseSetState(s), s);
  for (const char* s : {"TRASH", "DELETING", "new", ""})
    EXPECT_EQ(errorOf(backup::ParseSetState(s)),
              base::Sprintf("backup: unknown set state %q", std::string(s)));
}

// An empty string is not an error; it gives an empty optional. An offset is normalised to UTC:
// 13:45+02:00 becomes 11:45Z. A date without a time is rejected.
TEST(ParseDate, Rfc3339) {
  EXPECT_FALSE(*backup::ParseDate(""));
  auto t = backup::ParseDate("2024-05-01T13:45:00+02:00");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(base::formatRFC3339(**t), "2024-05-01T11:45:00Z");
  EXPECT_EQ(errorOf(backup::ParseDate("2024-05-01")), "backup: date must use RFC3339");
}

}  // namespace
