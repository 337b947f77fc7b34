/*
 * Tests progress meters and their renderers. This covers the line formatter progressLine and
 * formatBytes, a terminal renderer drawing onto a real pseudo-terminal, the JSON, plain and
 * report-callback renderers, pausing around log output, concurrent updates, and choosing a
 * renderer from the options. A meter is started from a context that carries a renderer set with
 * WithRenderer. Add raises its count, Draw or the ticker redraws, Finish or Stop ends the meter,
 * and Close shuts the renderer down. ProgressTest captures diagnostics and resets the logger
 * settings, because they are global.
 */
#include "logger/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.hpp"
#include "logger/logger.hpp"

using namespace kelmor;
using namespace std::chrono_literals;
using logger::kNoTotal;
using logger::progressLine;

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
    return std::exchange(data, {});
  }
};

// A real pseudo-terminal: the renderer writes to the slave side as it would to a
// console, and the test reads what a terminal would receive from the master side.
class Pty {
 public:
  // openpty applies ws, so the renderer sees a console that is cols columns wide; the row count is
  // fixed at 24.
  explicit Pty(unsigned short cols) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty");
    // The settings below put the slave side in raw mode and make the master side non-blocking, so
    // tests read exactly the bytes written and reading never waits.
    struct termios t {};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);  // bytes as written: no LF -> CRLF rewriting
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
  }
  int slave() const { return slave_; }
  // Everything written so far.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      // With the master side non-blocking, read returns -1 once nothing is pending, which ends the
      // loop instead of waiting for more output.
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `needle` has arrived (the drawing task works on its own clock).
  std::string waitFor(const std::string& needle) {
    std::string out;
    // Polls at most 500 times, 10 ms apart (about five seconds). The caller checks the result
    // itself, so a timeout shows up as a failed expectation rather than a hang.
    for (int i = 0; i < 500 && out.find(needle) == std::string::npos; ++i) {
      out += drain();
      if (out.find(needle) == std::string::npos) std::this_thread::sleep_for(10ms);
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

// Builds a terminal renderer on the pty's slave side. consoleFd is that same terminal, and its
// column count sets the line width in the tests below (100 columns gives 80). Without the ticker,
// tests redraw by calling Draw.
std::shared_ptr<logger::ProgressRenderer> terminalOn(Pty& pty, bool color, bool ticker = false) {
  logger::ProgressRenderer::Options o;
  o.out = std::make_shared<base::FdWriter>(pty.slave());
  o.consoleFd = pty.slave();
  o.color = color;
  o.startTicker = ticker;
  return logger::ProgressRenderer::create(std::move(o));
}

// The bytes the renderer writes to erase a line of the given width: CR, that many spaces, CR. For
// example, clearOf(13) erases "[+] Uploading".
std::string clearOf(std::size_t width) { return "\r" + std::string(width, ' ') + "\r"; }

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diag = std::make_shared<Capture>();
    logger::SetDiagnosticOutput(diag, false);
    logger::SetLevel(logger::Level::Info);
    logger::SetColorMode(logger::ColorMode::Never);
  }
  void TearDown() override {
    logger::SetDiagnosticOutput(nullptr, false);
    logger::SetStructuredDiagnostics(false);
    logger::SetLevel(logger::Level::Info);
  }
  std::shared_ptr<Capture> diag;
};

}  // namespace

TEST(ProgressLine, KnownTotal) {
  // 79 wide, 1 MiB of 2 MiB in 2 s.
  auto line = progressLine("Uploading", 1 << 20, 2 << 20, 2s, 79);
  // The figures are 1 MiB of 2 MiB, which is 50%, and 1 MiB over 2 s, which is 512 KiB/s. F is 34
  // characters long.
  std::string F = "[50.00%] [1.00M/2.00M] [512.00K/s]";
  // The bar is 79 minus the label (9), minus the figures (34), minus 8 for "[+] ", " [" and "] ".
  // That gives 28 cells, 14 of them filled.
  int bar = 79 - 9 - static_cast<int>(F.size()) - 8;
  EXPECT_EQ(line, "[+] Uploading [" + std::string(bar / 2, '#') + std::string(bar - bar / 2, ' ') +
                      "] " + F);
  EXPECT_EQ(line.size(), 79u);
  // No width: a 16-wide bar; an empty total counts as done; no time, no rate.
  EXPECT_EQ(progressLine("L", 0, 0, 0s, 0),
            "[+] L [################] [100.00%] [0.00B/0.00B] [0.00B/s]");
  // More than the total is clamped to 100%.
  EXPECT_EQ(progressLine("L", 300, 200, 0s, -1),
            "[+] L [################] [100.00%] [300.00B/200.00B] [0.00B/s]");
  // A long label is cut so the line fills the width exactly.
  auto cut = progressLine(std::string(100, 'x'), 0, 1024, 0s, 79);
  // The output must be exactly 79 wide even though the label alone is longer than that.
  EXPECT_EQ(cut.size(), 79u);
  EXPECT_NE(cut.find("xxx... [         ] [0.00%]"), std::string::npos) << cut;
}

TEST(ProgressLine, NarrowWidthsFallBack) {
  // At width 10 only the percentage and the rate remain, cut to 10 bytes.
  EXPECT_EQ(progressLine("Uploading", 512, 1024, 1s, 10), "[+] [50.00");
  // Wide enough for the figures but not for a bar: the figures alone.
  std::string F = "[50.00%] [512.00B/1.00K] [512.00B/s]";
  // At exactly "[+] " plus the figures there is no room left for the label or a bar, so only the
  // figures appear.
  EXPECT_EQ(progressLine("Uploading", 512, 1024, 1s, static_cast<int>(F.size()) + 4), "[+] " + F);
}

TEST(ProgressLine, OpenEnded) {
  // With no total and no bytes, "Publishing catalog" shows only its label, with no spinner or
  // figures.
  EXPECT_EQ(progressLine("Publishing catalog", 0, kNoTotal, 5s, 79), "[+] Publishing catalog");
  // With bytes but no total, the count and rate take the place of a bar: 3 MiB in 1 s gives
  // [3.00M] [3.00M/s].
  EXPECT_EQ(progressLine("Downloading", 3 << 20, kNoTotal, 1s, 79),
            "[+] Downloading [3.00M] [3.00M/s]");
  // The spinner turns one step per 100 ms.
  EXPECT_EQ(progressLine("Scanning", 0, kNoTotal, 0ms, 79), "[+] Scanning [-]");
  // The spinner step is the elapsed time divided by 100 ms: 0 ms gives '-', 150 ms gives '\', 250
  // ms gives '|' and 350 ms gives '/'. It appears only for the label "Scanning", either alone or
  // with a job or worker suffix, so "Scanningx" gets none.
  EXPECT_EQ(progressLine("Scanning", 0, kNoTotal, 150ms, 79), "[+] Scanning [\\]");
  EXPECT_EQ(progressLine("Scanning (2 jobs)", 0, kNoTotal, 250ms, 79), "[+] Scanning (2 jobs) [|]");
  EXPECT_EQ(progressLine("Scanning using 4 workers", 0, kNoTotal, 350ms, 79),
            "[+] Scanning using 4 workers [/]");
  EXPECT_EQ(progressLine("Scanningx", 0, kNoTotal, 350ms, 79), "[+] Scanningx");
  // Tiny widths: the spinner alone; else labels are cut and byte parts dropped.
  EXPECT_EQ(progressLine("Scanning", 0, kNoTotal, 0ms, 7), "-");
  // "[+] " plus "Downl..." is exactly 12 characters.
  EXPECT_EQ(progressLine("Downloading", 3 << 20, kNoTotal, 1s, 12), "[+] Downl...");
  EXPECT_EQ(progressLine("Dl", 0, kNoTotal, 1s, 3), "[+]");
}

TEST(ProgressLine, ByteUnits) {
  // Units step by 1024 and show two decimals. 1023 stays in bytes, 1536 is 1.50K and 2^60 is
  // 1.00E.
  EXPECT_EQ(logger::formatBytes(1023), "1023.00B");
  EXPECT_EQ(logger::formatBytes(1536), "1.50K");
  EXPECT_EQ(logger::formatBytes(1.5 * (1 << 20)), "1.50M");
  EXPECT_EQ(logger::formatBytes(double(1LL << 60)), "1.00E");
}

TEST_F(ProgressTest, TerminalLineInAPseudoTerminal) {
  Pty pty(100);  // four fifths: 80 columns
  auto r = terminalOn(pty, /*color=*/false);
  auto ctx = logger::WithRenderer(base::Context::background(), r);

  auto a = logger::StartProgress(ctx, "Uploading", 1000);
  // Starting a meter prints the bare label at once, with no newline, so later redraws can
  // overwrite it.
  EXPECT_EQ(pty.drain(), "[+] Uploading");
  a.Add(250);
  r->Draw();
  std::string first = pty.drain();
  // Each redraw first erases the width of the previous line: 13 for the start line, then 80 once
  // full lines are drawn.
  ASSERT_TRUE(first.starts_with(clearOf(13) + "[+] Uploading [")) << first;
  std::string drawn = first.substr(clearOf(13).size());
  EXPECT_EQ(drawn.size(), 80u) << drawn;
  EXPECT_NE(drawn.find("[25.00%] [250.00B/1000.00B]"), std::string::npos) << drawn;

  // A second meter with the same label joins the line: no new start line.
  auto b = logger::StartProgress(ctx, "Uploading", 1000);
  EXPECT_EQ(pty.drain(), "");
  b.Add(750);
  r->Draw();
  std::string group = pty.drain();
  ASSERT_TRUE(group.starts_with(clearOf(80) + "[+] Uploading (2 jobs) [")) << group;
  // The group adds up its members: 1000 of 2000 bytes is 50%, and 2000 B is shown as 1.95K
  // (2000/1024).
  EXPECT_NE(group.find("[50.00%] [1000.00B/1.95K]"), std::string::npos) << group;

  // The group's final line comes once, when the last member finishes.
  a.Finish();
  EXPECT_EQ(pty.drain(), "");
  b.Finish();
  // The final line erases the bar and leaves the bare label followed by a newline.
  EXPECT_EQ(pty.drain(), clearOf(80) + "[+] Uploading\n");
  b.Finish();  // twice: nothing
  a.Add(1);    // after finishing: harmless
  r->Draw();   // nothing active: nothing drawn
  EXPECT_EQ(pty.drain(), "");

  // Stop ends a meter without a final line.
  auto c = logger::StartProgress(ctx, "Hashing");
  c.Stop();
  // Stop erases the start line (11 is the length of "[+] Hashing") and prints nothing after it.
  EXPECT_EQ(pty.drain(), "[+] Hashing" + clearOf(11));

  r->Close();
  // Err holding a value means no error was recorded.
  ASSERT_TRUE(r->Err().has_value());
  // Colours off: no escape sequence ever reached the terminal.
  for (const auto& s : {first, group}) EXPECT_EQ(s.find('\x1b'), std::string::npos);
}

TEST_F(ProgressTest, TickerRedrawsAndColoursWhenAsked) {
  Pty pty(60);  // 48 columns
  auto r = terminalOn(pty, /*color=*/true, /*ticker=*/true);
  auto ctx = logger::WithRenderer(base::Context::background(), r);
  auto m = logger::StartProgress(ctx, "Scanning");
  m.Add(2048);
  // With the ticker on, redraws come from the renderer's own timing, so the test polls until the
  // count appears.
  std::string seen = pty.waitFor("[2.00K]");
  // With colour on, the "[+] label" part is wrapped in ESC[36m … ESC[0m, both on the start line
  // and on the drawn lines.
  EXPECT_TRUE(seen.starts_with("\x1b[36m[+] Scanning\x1b[0m")) << seen;
  EXPECT_NE(seen.find("\x1b[36m[+] Scanning ["), std::string::npos) << seen;
  m.Finish();
  r->Close();
  std::string end = pty.drain();
  EXPECT_TRUE(end.ends_with("\x1b[36m[+] Scanning\x1b[0m\n")) << end;
}

TEST_F(ProgressTest, MessagesAndHumanTextClearTheLine) {
  Pty pty(100);
  logger::ProgressRenderer::Options o;
  o.out = std::make_shared<base::FdWriter>(pty.slave());
  o.consoleFd = pty.slave();
  // registerWithLogger makes the logger clear the progress line before it writes a message.
  o.registerWithLogger = true;
  o.startTicker = false;
  auto r = logger::ProgressRenderer::create(std::move(o));
  logger::SetDiagnosticOutput(std::make_shared<base::FdWriter>(pty.slave()), true);
  auto ctx = logger::WithRenderer(base::Context::background(), r);

  auto m = logger::StartProgress(ctx, "Restoring");
  pty.drain();
  logger::Warn("slow remote");
  // The warning is written right after the 13-column start line is erased, and no redraw follows
  // it at once.
  EXPECT_EQ(pty.drain(), clearOf(13) + "warning: slow remote\n");

  r->Draw();
  std::string line = pty.drain();
  base::FdWriter out(pty.slave());
  // Text written through WriteHumanText also clears the progress line first, and it is escaped the
  // same way as log text.
  ASSERT_TRUE(logger::WriteHumanText(ctx, out, "caf\xc3\xa9\x1b", true, logger::Level::Info));
  EXPECT_EQ(pty.drain(), clearOf(line.size()) + "caf\\u00e9\\x1b\n");

  // A paused renderer does not draw until resumed.
  r->Draw();
  pty.drain();
  // PauseProgress erases the line immediately and returns a function that lets drawing resume.
  auto resume = logger::PauseProgress(ctx);
  EXPECT_EQ(pty.drain(), clearOf(line.size()));
  // Draw is called on another thread while the renderer is paused. After resume and join, the line
  // has been drawn, so pausing holds drawing back rather than dropping it.
  std::thread drawer([&] { r->Draw(); });
  resume();
  drawer.join();
  EXPECT_TRUE(pty.drain().starts_with("[+] Restoring")) << "drawn after resume";
  m.Finish();
  r->Close();
  // Closed renderers are no longer paused by messages.
  logger::Warn("after");
  EXPECT_TRUE(pty.drain().ends_with("warning: after\n"));
}

TEST_F(ProgressTest, JSONEvents) {
  logger::SetStructuredDiagnostics(true);
  // The JSON renderer writes its events to the diagnostic output, which diag captures.
  auto r = logger::NewRenderer(logger::RendererKind::JSON);
  auto ctx = logger::WithRenderer(base::Context::background(), r);
  auto open = logger::StartProgress(ctx, "Scanning");
  auto sized = logger::StartProgress(ctx, "Uploading <x>", 4096);
  sized.Add(1024);
  r->Draw();
  sized.Finish();
  open.Stop();
  r->Close();

  std::vector<base::json::Value> events;
  std::string all = diag->take();
  // Splits the captured text at each newline and parses every line as one event.
  for (std::size_t pos = 0; pos < all.size();) {
    auto end = all.find('\n', pos);
    auto v = base::json::parse(all.substr(pos, end - pos));
    ASSERT_TRUE(v.has_value()) << all;
    events.push_back(*v);
    pos = end + 1;
  }
  // The six events are a start for each meter, one event per running meter at Draw, then one for
  // Finish and one for Stop.
  ASSERT_EQ(events.size(), 6u) << all;
  for (const auto& e : events) {
    EXPECT_EQ(e["version"], 1);
    EXPECT_EQ(e["kind"], "progress");
    auto keys = std::vector<std::string>();
    for (auto it = e["data"].begin(); it != e["data"].end(); ++it) keys.push_back(it.key());
    // The key order is compared, so the data fields must come out in this fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "phase", "state", "completed_bytes",
                                              "total_bytes", "bytes_per_second", "timestamp"}));
  }
  // Ids count from 1 in the order the meters were started.
  EXPECT_EQ(events[0]["data"]["id"], 1);
  EXPECT_EQ(events[0]["data"]["phase"], "Scanning");
  EXPECT_EQ(events[0]["data"]["state"], "RUNNING");
  EXPECT_TRUE(events[0]["data"]["total_bytes"].is_null());
  EXPECT_EQ(events[1]["data"]["id"], 2);
  EXPECT_EQ(events[1]["data"]["total_bytes"], 4096);
  // The tick reports every running meter.
  EXPECT_EQ(events[2]["data"]["id"], 1);
  EXPECT_EQ(events[3]["data"]["id"], 2);
  EXPECT_EQ(events[3]["data"]["completed_bytes"], 1024);
  EXPECT_EQ(events[4]["data"]["state"], "STOPPED");
  EXPECT_EQ(events[4]["data"]["id"], 2);
  EXPECT_EQ(events[5]["data"]["state"], "STOPPED");
  EXPECT_TRUE(events[5]["data"]["total_bytes"].is_null());
  // The phase is escaped the same way as structured diagnostics.
  EXPECT_NE(all.find("Uploading \\u003cx\\u003e"), std::string::npos);
}

TEST_F(ProgressTest, ReportErrorsStopReporting) {
  int calls = 0;
  logger::ProgressRenderer::Options o;
  o.startTicker = false;
  // The report callback always fails, to check that the renderer stops calling it.
  o.report = [&](const logger::ProgressEvent&) -> base::Status {
    ++calls;
    return base::fail("sink closed");
  };
  auto r = logger::ProgressRenderer::create(std::move(o));
  auto ctx = logger::WithRenderer(base::Context::background(), r);
  auto m = logger::StartProgress(ctx, "x");
  r->Draw();
  m.Finish();
  // The callback runs only for the first event (the start). After it fails, Draw and Finish no
  // longer call it, and the error is kept in Err.
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r->Err().has_value());
  EXPECT_EQ(r->Err().error().message(), "sink closed");
}

TEST_F(ProgressTest, PlainLines) {
  auto out = std::make_shared<Capture>();
  logger::ProgressRenderer::Options o;
  o.out = out;
  o.plain = true;
  o.startTicker = false;
  auto r = logger::ProgressRenderer::create(std::move(o));
  auto ctx = logger::WithRenderer(base::Context::background(), r);
  auto a = logger::StartProgress(ctx, "Hashing");
  auto b = logger::StartProgress(ctx, "Hashing");
  a.Add(10);
  r->Draw();
  a.Finish();
  b.Finish();
  r->Close();
  // Two meters with the same label still give two lines, and no bar, count or redraw output
  // appears.
  EXPECT_EQ(out->take(), "[+] Hashing\n[+] Hashing\n");
}

TEST_F(ProgressTest, LabelsAndAbsentRenderer) {
  auto out = std::make_shared<Capture>();
  logger::ProgressRenderer::Options o;
  o.out = out;
  o.plain = true;
  o.startTicker = false;
  auto r = logger::ProgressRenderer::create(std::move(o));
  auto ctx = logger::WithRenderer(base::Context::background(), r);

  // "using N workers" is added only under WithWorkerDetails, in the singular for one worker.
  // WithProgressLabel replaces the label passed to StartProgress, and labels are escaped.
  logger::StartWorkerProgress(ctx, "Hashing", kNoTotal, 4).Finish();
  auto detailed = logger::WithWorkerDetails(ctx, true);
  logger::StartWorkerProgress(detailed, "Hashing", kNoTotal, 4).Finish();
  logger::StartWorkerProgress(detailed, "Uploading", kNoTotal, 1).Finish();
  logger::StartProgress(logger::WithProgressLabel(ctx, "Pulling catalog"), "ignored").Finish();
  logger::StartProgress(ctx, "file\x1b.txt").Finish();
  EXPECT_EQ(out->take(),
            "[+] Hashing\n[+] Hashing using 4 workers\n[+] Uploading using 1 worker\n"
            "[+] Pulling catalog\n[+] file\\x1b.txt\n");

  // Without a renderer meters are empty handles that accept every call.
  logger::SetLevel(logger::Level::Debug);
  auto none = logger::StartProgress(base::Context::background(), "Verifying");
  // Without a renderer the meter tests false, and starting it still logs a debug line with the
  // label in lower case.
  EXPECT_FALSE(none);
  none.Add(5);
  none.Finish();
  none.Stop();
  EXPECT_EQ(diag->take(), "debug: starting verifying\n");
  r->Close();
}

TEST_F(ProgressTest, ManyThreadsAddToOneMeter) {
  Pty pty(100);
  auto r = terminalOn(pty, false, /*ticker=*/true);
  auto ctx = logger::WithRenderer(base::Context::background(), r);
  auto m = logger::StartProgress(ctx, "Uploading", 8 * 100000);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Eight threads call Add at the same time, and the total must come out exactly 8 × 100000.
      for (int k = 0; k < 100000; ++k) m.Add(1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Completed(), 800000);
  m.Finish();
  r->Close();
  // However many redraws the ticker made, the output ends with the finished label line.
  EXPECT_TRUE(pty.drain().ends_with("[+] Uploading\n"));
}

TEST_F(ProgressTest, ReaderCountsBytes) {
  struct Bytes : base::Reader {
    std::size_t left = 200000;
    // Reports up to buf.size() bytes until 200000 have been given out, then 0, which ends the
    // copy. The buffer contents are never written.
    base::Result<std::size_t> read(std::span<unsigned char> buf) override {
      std::size_t n = std::min(left, buf.size());
      left -= n;
      return n;
    }
  } src;
  logger::ProgressRenderer::Options o;
  o.report = [](const logger::ProgressEvent&) { return base::Status(); };
  o.startTicker = false;
  auto r = logger::ProgressRenderer::create(std::move(o));
  auto m = logger::StartProgress(logger::WithRenderer(base::Context::background(), r), "Reading");
  logger::ProgressReader reader(src, m);
  Capture sink;
  // ProgressReader passes each read through and adds its count to the meter, so Completed matches
  // the copied total.
  auto n = base::copy(sink, reader, base::Context::background());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 200000u);
  EXPECT_EQ(m.Completed(), 200000);
}

TEST(ChooseRenderer, FollowsOptionsLevelAndConsole) {
  using K = logger::RendererKind;
  logger::SetLevel(logger::Level::Info);
  struct Case {
    std::string_view progress;
    bool json, tty;
    std::string_view term;
    K want;
  } cases[] = {
      {"off", false, true, "xterm", K::None},    {"auto", true, true, "xterm", K::JSON},
      {"plain", false, true, "xterm", K::Plain}, {"auto", false, true, "xterm", K::Terminal},
      {"auto", false, true, "dumb", K::Plain},   {"auto", false, false, "xterm", K::Plain},
      {"off", true, false, "", K::None},
  };
  // "off" always gives None, even with JSON. JSON wins under "auto", and "plain" forces Plain.
  // "auto" chooses Terminal only for a tty whose TERM is not "dumb".
  for (const auto& c : cases)
    EXPECT_EQ(logger::ChooseRenderer({c.progress, c.json, c.tty, c.term}), c.want) << c.progress;
  logger::SetLevel(logger::Level::Warn);
  // Below the Info level, "auto" turns progress off.
  EXPECT_EQ(logger::ChooseRenderer({"auto", false, true, "xterm"}), K::None);
  logger::SetLevel(logger::Level::Info);
}
