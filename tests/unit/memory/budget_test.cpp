/*
 * Tests how a memory budget is parsed from text and resolved into a total, a buffer size and
 * worker counts. It also covers shrinking a budget for a compressor reservation, carrying it on a
 * context and probing available memory from the system. Resolve takes the budget text, the hashing
 * and transfer worker counts, and a function that reports available memory. The helpers below
 * supply that function, so results do not depend on the machine. Every call returns a result
 * holding either the value or an error whose message the tests compare exactly.
 */
#include "memory/budget.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"

using namespace kelmor;
using memory::KiB;
using memory::MiB;

namespace {

// Reports the same byte count on every call, letting a test fix the available memory that an empty
// budget is derived from.
memory::AvailableFunc fixedAvailable(std::int64_t bytes) {
  return [bytes]() -> base::Result<std::int64_t> { return bytes; };
}
// Always fails, so only the explicit budget or the built-in fallback can decide the total.
memory::AvailableFunc noAvailable() {
  return []() -> base::Result<std::int64_t> {
    return base::fail("memory: available memory unavailable");
  };
}

}  // namespace

TEST(Parse, AcceptsUnitsAndRejectsOtherForms) {
  struct Case {
    const char* text;
    // Zero can mark an expected failure because a zero budget ("0", "0MiB") is itself rejected.
    std::int64_t want;  // 0: fails
  } cases[] = {
      {"256MiB", 256 * MiB},
      {" 1GiB ", 1024 * MiB},
      {"10 GB", 10'000'000'000},
      {"48MB", 48'000'000},
      {"2KiB", 2048},
      {"5KB", 5000},
      {"4096", 4096},
      {"4611686018427387904", 4611686018427387904},
      {"4194304GiB", std::int64_t{1} << 52},
      {"1.5GiB", 0},
      {"0", 0},
      {"-5MiB", 0},
      {"10 gb", 0},
      {"", 0},
      {"MiB", 0},
      {"0MiB", 0},
      {"+5MiB", 0},
      {"4294967297GiB", 0},
      {"12 34", 0},
  };
  // Binary suffixes multiply by powers of 1024 and decimal ones by powers of 1000, so "2KiB" is
  // 2048 and "5KB" is 5000. Blanks around the text and a space before the unit are allowed, but
  // lowercase units, fractions, signs, zero, an empty string and a bare unit are refused. 2^62
  // bytes is accepted, while 4294967297GiB (2^62 + 2^30) is not.
  for (const auto& c : cases) {
    auto r = memory::Parse(c.text);
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().message().starts_with("memory: invalid budget \"")) << c.text;
    } else {
      // The streamed message is built only when the assertion fails, so r.error() is read only
      // when r holds an error.
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // The message quotes the text with its surrounding blanks trimmed.
  EXPECT_EQ(memory::Parse("  1.5GiB ").error().message(), "memory: invalid budget \"1.5GiB\"");
}

TEST(Resolve, BudgetExamples) {
  // 256MiB, 4 hashing and 8 transfer workers.
  auto b = memory::Resolve("256MiB", 4, 8, noAvailable());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->total, 268435456);
  EXPECT_EQ(b->transferWorkers, 8);
  EXPECT_EQ(b->hashWorkers, 4);
  // The 168 MiB equals 256 - 64 - 24, the same form as the U in the Reserve test with its 24 MiB
  // allowance. The 256 KiB term equals 4 × 64 KiB, matching the four hashing workers.
  EXPECT_EQ(b->buffer, 168 * MiB - 40 * MiB - 256 * KiB);

  // Transfer workers are capped by what the usable memory allows (16 here).
  b = memory::Resolve("256MiB", 4, 32, noAvailable());
  ASSERT_TRUE(b.has_value());
  // A transfer worker count above the cap is lowered rather than refused.
  EXPECT_EQ(b->transferWorkers, 16);

  // 48MB is below 48MiB; 48MiB is the smallest budget.
  auto small = memory::Resolve("48MB", 4, 4, noAvailable());
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "memory: budget requires at least 48MiB");
  b = memory::Resolve("48MiB", 4, 4, noAvailable());
  ASSERT_TRUE(b.has_value());
  // At the minimum only one transfer worker fits, while all four hashing workers are kept and the
  // buffer again loses 4 × 64 KiB.
  EXPECT_EQ(b->transferWorkers, 1);
  EXPECT_EQ(b->hashWorkers, 4);
  EXPECT_EQ(b->buffer, 7 * MiB - 4 * 64 * KiB);

  // A plain byte count below the minimum ("--memory-max 10").
  EXPECT_EQ(memory::Resolve("10", 4, 4, noAvailable()).error().message(),
            "memory: budget requires at least 48MiB");
  // Parsing comes before the minimum check, so malformed text reports the parse error instead.
  EXPECT_EQ(memory::Resolve("10 gb", 4, 4, noAvailable()).error().message(),
            "memory: invalid budget \"10 gb\"");
}

TEST(Resolve, AutomaticTotal) {
  // No maximum and no readable available memory: 128 MiB.
  auto b = memory::Resolve("", 4, 4, noAvailable());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->total, 128 * MiB);
  // A zero or negative reading counts as unreadable and also falls back to 128 MiB.
  EXPECT_EQ(memory::Resolve("", 4, 4, fixedAvailable(0))->total, 128 * MiB);
  EXPECT_EQ(memory::Resolve("", 4, 4, fixedAvailable(-5))->total, 128 * MiB);
  // Otherwise half of what is available, and the minimum still applies.
  EXPECT_EQ(memory::Resolve("", 4, 4, fixedAvailable(1024 * MiB))->total, 512 * MiB);
  // Half of 64 MiB is 32 MiB, under the 48 MiB minimum, so the automatic total fails rather than
  // being raised.
  EXPECT_EQ(memory::Resolve("", 4, 4, fixedAvailable(64 * MiB)).error().message(),
            "memory: budget requires at least 48MiB");
}

TEST(Resolve, WorkerCountsMustBePositive) {
  // Zero hashing workers or negative transfer workers are refused even with a valid budget.
  EXPECT_EQ(memory::Resolve("256MiB", 0, 4, noAvailable()).error().message(),
            "memory: worker counts must be positive");
  EXPECT_EQ(memory::Resolve("256MiB", 4, -1, noAvailable()).error().message(),
            "memory: worker counts must be positive");
}

TEST(Reserve, XzLevelNineNeedsABudgetOf256MiB) {
  const std::int64_t xz9 = 5 * 16 * MiB + 12 * MiB;  // 92 MiB
  auto b128 = memory::Resolve("128MiB", 4, 4, noAvailable());
  ASSERT_TRUE(b128.has_value());
  // 128 - 64 - 92 leaves no usable memory, so the reservation is refused.
  auto r = memory::Reserve(*b128, xz9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "memory: compression requires a larger budget or lower compression level");

  auto b256 = memory::Resolve("256MiB", 4, 8, noAvailable());
  ASSERT_TRUE(b256.has_value());
  auto ok = memory::Reserve(*b256, xz9);
  ASSERT_TRUE(ok.has_value());
  // U = 256 - 64 - 92 = 100 MiB: total unchanged, workers and buffer from U.
  EXPECT_EQ(ok->total, b256->total);
  EXPECT_EQ(ok->transferWorkers, 8);
  EXPECT_EQ(ok->hashWorkers, 4);
  EXPECT_EQ(ok->buffer, 100 * MiB - 40 * MiB - 256 * KiB);

  // Up to 24 MiB (levels up to 6) reserves nothing.
  EXPECT_EQ(*memory::Reserve(*b128, 24 * MiB), *b128);
}

TEST(DecoderLimit, FollowsTheContextBudget) {
  auto ctx = base::Context::background();
  // With no budget on the context the decoder limit is 32 MiB; a 128 MiB budget keeps it there,
  // and a 1 GiB budget raises it to 64 MiB.
  EXPECT_EQ(memory::DecoderLimit(ctx), 32 * MiB);
  auto b = memory::Resolve("128MiB", 4, 4, noAvailable());
  auto withSmall = memory::WithBudget(ctx, *b);
  EXPECT_EQ(memory::DecoderLimit(withSmall), 32 * MiB);
  auto big = memory::Resolve("1GiB", 4, 4, noAvailable());
  auto withBig = memory::WithBudget(ctx, *big);
  EXPECT_EQ(memory::DecoderLimit(withBig), 64 * MiB);
  // WithBudget returns a derived context, and the original ctx still carries no budget.
  ASSERT_TRUE(memory::BudgetFrom(withBig).has_value());
  EXPECT_EQ(memory::BudgetFrom(withBig)->total, 1024 * MiB);
  EXPECT_FALSE(memory::BudgetFrom(ctx).has_value());
}

TEST(Available, ReadsMemAvailable) {
  // Only the MemAvailable line counts, and its kB figure is scaled by 1024.
  auto r = memory::memAvailableFrom(
      "MemTotal:       16316412 kB\nMemFree:         1203456 kB\nMemAvailable:    8000000 kB\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 8000000 * KiB);
  EXPECT_EQ(memory::memAvailableFrom("MemTotal: 5 kB\n").error().message(),
            "memory: available memory unavailable");
  // A MemAvailable line without its unit is refused.
  EXPECT_FALSE(memory::memAvailableFrom("MemAvailable: 5\n").has_value());
  // On this machine the probe works and respects any cgroup limit.
  auto a = memory::Available();
  ASSERT_TRUE(a.has_value());
  EXPECT_GT(*a, 0);
  if (auto limit = memory::cgroupLimit()) {
    EXPECT_LE(*a, *limit);
  }
}

TEST(FormatBinary, Units) {
  EXPECT_EQ(memory::FormatBinary(512), "512 B");
  EXPECT_EQ(memory::FormatBinary(256 * MiB), "256 MiB");
  // 1536 MiB prints as 1.5 GiB, while exact multiples print without a fraction.
  EXPECT_EQ(memory::FormatBinary(1536 * MiB), "1.5 GiB");
}
