/*
 * Tests the logger's global settings and output: escaping text for display, parsing level and
 * color-mode names, filtering by level, colouring and the JSON diagnostics format. Capture is a
 * writer that locks a mutex and collects every byte the logger emits. take() returns what has been
 * collected and empties it, so each check sees only the output since the previous one. LoggerTest
 * installs a Capture with Info level, no colour and human-readable text before each test, and
 * restores the defaults afterwards because these settings are process-wide.
 */
#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/json.hpp"
#include "logger/progress.hpp"

using namespace kelmor;
using logger::Level;

namespace {

struct Capture : base::Writer {
  std::mutex mu;
  std::string data;
  base::Status write(std::span<const unsigned char> d) override {
    std::lock_guard lock(mu);
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return base::ok();
  }
  std::string take() {
    std::lock_guard lock(mu);
    // std::exchange moves the collected text out and leaves an empty string for the next check.
    return std::exchange(data, {});
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap = std::make_shared<Capture>();
    logger::SetDiagnosticOutput(cap, false);
    logger::SetLevel(Level::Info);
    logger::SetColorMode(logger::ColorMode::Never);
    logger::SetStructuredDiagnostics(false);
  }
  void TearDown() override {
    logger::SetDiagnosticOutput(nullptr, false);
    logger::SetLevel(Level::Info);
    logger::SetColorMode(logger::ColorMode::Auto);
    logger::SetStructuredDiagnostics(false);
  }
  std::shared_ptr<Capture> cap;
};

}  // namespace

TEST(DisplayText, EscapesEverythingButPrintableAscii) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text ~!", "plain text ~!"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
      {"evil\x1b[31mname", "evil\\x1b[31mname"},
      {"caf\xc3\xa9", "caf\\u00e9"},
      {"\a\b\f\r\v", "\\a\\b\\f\\r\\v"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x85", "\\u0085"},
      {"\xf0\x9f\x98\x80", "\\U0001f600"},
      {"bad\xff\xc3", "bad\\ufffd\\ufffd"},
      {"\xe2\x80\xae", "\\u202e"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::displayText(c.in), c.want) << c.in;
}

TEST(ParseLevel, NamesAliasesAndErrors) {
  // Level names match in any case, but the alias "normal" matches only in lower case, so NORMAL is
  // an error. The same goes for color modes: yes and no work only in lower case, while ALWAYS is
  // accepted.
  EXPECT_EQ(*logger::ParseLevel("normal"), Level::Info);
  EXPECT_EQ(*logger::ParseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(*logger::ParseLevel("Silent"), Level::Silent);
  EXPECT_EQ(*logger::ParseLevel("warn"), Level::Warn);
  EXPECT_EQ(logger::ParseLevel("verbose").error().message(), "logger: unknown level \"verbose\"");
  EXPECT_EQ(logger::ParseLevel("NORMAL").error().message(), "logger: unknown level \"NORMAL\"");
  EXPECT_EQ(*logger::ParseColorMode("yes"), logger::ColorMode::Always);
  EXPECT_EQ(*logger::ParseColorMode("no"), logger::ColorMode::Never);
  EXPECT_EQ(*logger::ParseColorMode("ALWAYS"), logger::ColorMode::Always);
  EXPECT_EQ(logger::ParseColorMode("YES").error().message(), "logger: unknown color mode \"YES\"");
}

TEST_F(LoggerTest, LevelsFilterMessages) {
  logger::Info("info");
  logger::Warn("careful");
  logger::Error("cli: bad flag");
  logger::Debug("hidden");
  // Info lines have no prefix, while warnings and errors get one. The leading "cli: " of the error
  // message is dropped. Debug is below Info, so it is filtered out.
  EXPECT_EQ(cap->take(), "info\nwarning: careful\nerror: bad flag\n");

  logger::SetLevel(Level::Error);
  logger::Info("info");
  logger::Warn("careful");
  logger::Error("broken");
  EXPECT_EQ(cap->take(), "error: broken\n");

  logger::SetLevel(Level::Silent);
  logger::Info("info");
  logger::Warn("careful");
  logger::Error("broken");
  logger::Debug("d");
  EXPECT_EQ(cap->take(), "");
  // The Silent level also turns off progress display.
  EXPECT_FALSE(logger::ProgressEnabled());

  logger::SetLevel(Level::Debug);
  logger::Debug("x\x1b");
  // Debug text is escaped too, so the ESC byte shows as \x1b.
  EXPECT_EQ(cap->take(), "debug: x\\x1b\n");
}

TEST_F(LoggerTest, HumanTextIsEscaped) {
  logger::Info("uploading r\xc3\xa9sum\xc3\xa9\x1b[2J.txt");
  EXPECT_EQ(cap->take(), "uploading r\\u00e9sum\\u00e9\\x1b[2J.txt\n");
  logger::Error("cannot open \x1b]0;title\a");
  EXPECT_EQ(cap->take(), "error: cannot open \\x1b]0;title\\a\n");
}

TEST_F(LoggerTest, Colours) {
  logger::SetColorMode(logger::ColorMode::Always);
  logger::Warn("w");
  logger::Error("e");
  logger::Debug("never shown at info");
  logger::Info("i");
  // The warning colour covers only the "warning:" prefix, while the error colour covers the whole
  // line. Info stays uncoloured.
  EXPECT_EQ(cap->take(), "\x1b[33mwarning:\x1b[0m w\n\x1b[31merror: e\x1b[0m\ni\n");
  // Auto follows whether the output is a terminal.
  logger::SetColorMode(logger::ColorMode::Auto);
  EXPECT_TRUE(logger::ColorEnabled(true));
  EXPECT_FALSE(logger::ColorEnabled(false));
  // HumanTextAtLevel colours the whole text only for Warn and Error, and it escapes the text even
  // when colour is off.
  EXPECT_EQ(logger::HumanTextAtLevel("x", true, Level::Warn), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(logger::HumanTextAtLevel("x", true, Level::Error), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(logger::HumanTextAtLevel("x", true, Level::Info), "x");
  EXPECT_EQ(logger::HumanTextAtLevel("x\x1b", false, Level::Error), "x\\x1b");
}

TEST_F(LoggerTest, StructuredDiagnostics) {
  logger::SetStructuredDiagnostics(true);
  logger::Warn("disk <full> & more");
  logger::Info("caf\xc3\xa9");
  logger::Error("cli: usage");
  EXPECT_EQ(cap->take(),
            "{\"version\":1,\"kind\":\"warning\",\"data\":{\"message\":\"disk \\u003cfull\\u003e "
            "\\u0026 more\"}}\n"
            "{\"version\":1,\"kind\":\"info\",\"data\":{\"message\":\"caf\xc3\xa9\"}}\n"
            "{\"version\":1,\"kind\":\"error\",\"data\":{\"message\":\"usage\"}}\n");
  // Silent suppresses structured output as well as human-readable output.
  logger::SetLevel(Level::Silent);
  logger::Error("quiet");
  EXPECT_EQ(cap->take(), "");
}
