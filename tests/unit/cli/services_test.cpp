/*
 * Checks the command-line services that read a passphrase from file content and ask for
 * confirmation: stripping of the line end with length limits, yes/no answers, and typed answers
 * read from a Reader, with prompts written to a Writer. StringReader serves a fixed string and
 * StringWriter collects the prompt.
 */
#include <gtest/gtest.h>

#include <string>

#include "backup/errors.hpp"
#include "base/io.hpp"
#include "cli/services.hpp"

using namespace kelmor;
using namespace kelmor::cli;

namespace {

struct StringReader : base::Reader {
  std::string data;
  std::size_t pos = 0;
  explicit StringReader(std::string d) : data(std::move(d)) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    // n becomes 0 once pos reaches the end of the string, which marks end of input.
    std::size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
};

struct StringWriter : base::Writer {
  std::string data;
  base::Status write(std::span<const unsigned char> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return base::ok();
  }
};

}  // namespace

TEST(Services, PassphraseFileContent) {
  struct Case {
    std::string in, want;
  };
  // Exactly one trailing \r\n, \n or \r is removed, so "ab\n\n" keeps one newline.
  for (const Case& c : std::vector<Case>{{"abcdef\r\n", "abcdef"},
                                         {"abcdef\n", "abcdef"},
                                         {"abcdef", "abcdef"},
                                         {"ab\n\n", "ab\n"},
                                         {"ab\n\r", "ab\n"}}) {
    auto got = passphraseFromFileContent(base::SecretBuffer(c.in));
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->view(), c.want);
  }
  // Text that is empty after stripping is rejected, as are 1048576 and 1048577 bytes, while
  // 1048575 bytes is accepted.
  for (std::string bad : {std::string("\n"), std::string("\r\n"), std::string(""),
                          std::string(1048576, 'x'), std::string(1048577, 'x')}) {
    auto got = passphraseFromFileContent(base::SecretBuffer(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "cli: invalid passphrase length");
  }
  EXPECT_TRUE(passphraseFromFileContent(base::SecretBuffer(std::string(1048575, 'x')) ).has_value());
}

TEST(Services, Confirmations) {
  auto ctx = base::Context::background();
  struct Case {
    std::string answer;
    bool ok;
  };
  // Answers are trimmed and compared ignoring case; y and yes pass, while an empty line, end of
  // input or any other text declines.
  for (const Case& c : std::vector<Case>{{"YES\n", true}, {" y \n", true}, {"y", true},
                                         {"\n", false}, {"yes please\n", false}, {"", false}}) {
    StringReader in(c.answer);
    StringWriter out;
    // The prompt is written with " [y/N] " appended, and a declined answer is wrapped as
    // ErrConfirmationRequired with the word declined.
    auto st = readConfirmation(ctx, in, out, true, "Delete?", false);
    EXPECT_EQ(st.has_value(), c.ok) << c.answer;
    EXPECT_EQ(out.data, "Delete? [y/N] ");
    if (!c.ok) {
      EXPECT_TRUE(st.error().is(backup::ErrConfirmationRequired));
      EXPECT_EQ(st.error().message(), "backup: explicit confirmation required: declined");
    }
  }
  StringReader none("");
  StringWriter out;
  // When the fourth argument is false nothing is read: a true last argument lets it pass, and a
  // false one fails with the prompt in the message.
  EXPECT_TRUE(readConfirmation(ctx, none, out, false, "Delete?", true).has_value());
  auto st = readConfirmation(ctx, none, out, false, "Delete?", false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backup: explicit confirmation required: Delete?");

  StringReader typed(" docs \n");
  // The trimmed input must equal the expected text exactly; "doc" fails with a message saying
  // nothing was deleted.
  EXPECT_TRUE(readTypedConfirmation(ctx, typed, out, true, "the set name", false, "docs"));
  StringReader wrong("doc\n");
  st = readTypedConfirmation(ctx, wrong, out, true, "the set name", false, "docs");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "backup: explicit confirmation required: confirmation does not match; nothing was "
            "deleted");
  // With the fourth argument false, the error tells the user to type the expected name instead of
  // reading input.
  st = readTypedConfirmation(ctx, none, out, false, "the set name", false, "docs");
  EXPECT_EQ(st.error().message(), "backup: explicit confirmation required: type the set name \"docs\"");
}
