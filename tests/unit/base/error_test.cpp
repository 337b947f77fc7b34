/*
 * Checks the error and formatting layer: sentinel identity through %w wrapping and Error::join,
 * typed details found through wrapping by asError, early return by TRY, and the text of each
 * Sprintf verb. The helpers half, quarter and checkEven chain TRY, so the caller sees the error of
 * the first call that fails and no later step runs.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/format.hpp"

using namespace kelmor::base;

namespace {
// A sentinel matches by identity, not text: a later check builds an Error with the same text and
// expects isError to reject it.
const Error ErrSentinel = Error::sentinel("test: sentinel");
// Detail type attached with Error::withDetail; asError<SetLookup> is expected to find it even
// under an outer Errorf wrap.
struct SetLookup : ErrorDetail {
  std::string name;
};

// Succeeds only for even x; for example, half(3) fails with "odd 3".
Result<int> half(int x) {
  if (x % 2) return fail(Errorf("odd %d", x));
  return x / 2;
}
Result<int> quarter(int x) {
  // If half(x) fails, TRY returns that error from quarter before the second call; quarter(8) gives
  // 4 and then 2.
  int h = TRY(half(x));
  return TRY(half(h));
}
Status checkEven(int x) {
  // The halved value is dropped; only whether half failed decides the Status.
  TRY(half(x));
  return ok();
}
}  // namespace

TEST(Error, SentinelSurvivesWrappingAndJoining) {
  Error e = Errorf("remote %q: %w", "b2", Errorf("backup: upload: %w", ErrSentinel));
  EXPECT_EQ(e.message(), "remote \"b2\": backup: upload: test: sentinel");
  EXPECT_TRUE(isError(e, ErrSentinel));
  EXPECT_FALSE(isError(Error("test: sentinel"), ErrSentinel));  // same text, other identity
  // The expected message shows join separating members with a newline, and isError still finds the
  // sentinel inside the second member.
  Error joined = Error::join({Error("first"), Error::wrap("second", ErrSentinel)});
  EXPECT_EQ(joined.message(), "first\nsecond: test: sentinel");
  EXPECT_TRUE(isError(joined, ErrSentinel));
}

TEST(Error, TypedDetailFoundThroughWrapping) {
  auto d = std::make_shared<SetLookup>();
  d->name = "docs";
  Error typed = Error::withDetail("cli: unknown set", d);
  Error outer = Errorf("outer: %w", typed);
  ASSERT_NE(asError<SetLookup>(outer), nullptr);
  EXPECT_EQ(asError<SetLookup>(outer)->name, "docs");
  EXPECT_EQ(asError<SetLookup>(Error("plain")), nullptr);
}

TEST(Error, TryReturnsEarly) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and halving 3 fails, so the error comes from the second TRY.
  EXPECT_EQ(quarter(6).error().message(), "odd 3");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_FALSE(checkEven(5).has_value());
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Sprintf("%q", "tab\there\nnl\a\b\f\r\v"), R"("tab\there\nnl\a\b\f\r\v")"},
      {Sprintf("%q", std::string("\x1b[0m", 4)), R"("\x1b[0m")"},
      {Sprintf("%q", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},  // printable stays
      {Sprintf("%q", "\xff\xfe"), R"("\xff\xfe")"},        // invalid UTF-8
      {Sprintf("%q", "\xc2\xa0"), R"("\u00a0")"},          // non-printable
      {Sprintf("%q", "\xe2\x80\xa8"), R"("\u2028")"},
      {Sprintf("%q", "\xf3\xa0\x80\x81"), R"("\U000e0001")"},
      {Sprintf("%v and %s", Error("boom"), "x"), "boom and x"},
      {Sprintf("%-6s|%6s|", "ab", "cd"), "ab    |    cd|"},
      {Sprintf("%05d %d %x", 42, -7, 255u), "00042 -7 ff"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("100%% %d", 1), "100% 1"},
      {Sprintf("%d"), "%!d(MISSING)"},
  };
  // Each pair is checked on its own, so one wrong verb does not hide the others; %.2f of 1.005 is
  // expected to give 1.00 because the stored double lies just below 1.005.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
