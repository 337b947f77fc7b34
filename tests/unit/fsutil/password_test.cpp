#include "fsutil/password.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kelmor::fsutil {
namespace {

using base::Context;

bool echoOn(int fd) {
  struct termios t;
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
}

// Waits (without a time limit that could fail the test on a slow machine, only a
// generous one against hanging) until the terminal's echo is off.
bool waitEchoOff(int fd) {
  for (int i = 0; i < 20000; ++i) {
    if (!echoOn(fd)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs ReadPassword in a child on a real pseudo-terminal, types `input` once echo is
// off, and returns everything the terminal showed.
std::string runOnPty(const std::string& input) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    auto r = ReadPassword(Context::background(), STDIN_FILENO);
    std::string out = "\nRESULT:";
    out += r ? std::string(r->view()) : "ERR:" + r.error().message();
    out += echoOn(STDIN_FILENO) ? ":ECHO=1\n" : ":ECHO=0\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
    ::tcdrain(STDOUT_FILENO);
    ::_exit(0);
  }
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(waitEchoOff(master)) << "echo was never switched off";
  EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string shown;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    shown.append(buf, static_cast<std::size_t>(n));
    if (shown.find(":ECHO=") != std::string::npos && shown.back() == '\n') break;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return shown;
}

TEST(ReadPassword, EchoOffDuringReadAndRestoredAfter) {
  std::string shown = runOnPty("s3cr\x7fr3t\r");
  EXPECT_NE(shown.find("RESULT:s3cr3t:ECHO=1"), std::string::npos) << shown;
  // Nothing typed was echoed: the only occurrence is the child's own report.
  EXPECT_EQ(shown.find("s3c"), shown.find("RESULT:") + 7) << shown;
}

TEST(ReadPassword, CtrlCCancelsAndRestoresEcho) {
  std::string shown = runOnPty("abc\x03" "def\r");
  EXPECT_NE(shown.find("RESULT:ERR:context canceled:ECHO=1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("abc"), std::string::npos) << shown;
}

TEST(ReadPassword, ContextCancellationEndsBlockedRead) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto ctx = Context::background().withCancel();
  base::Result<base::SecretBuffer> result = base::fail("not run");
  std::thread reader([&] { result = ReadPassword(ctx, slave); });
  ASSERT_TRUE(waitEchoOff(slave));
  ASSERT_EQ(::write(master, "part", 4), 4);
  ctx.cancel();
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(base::ErrCanceled));
  EXPECT_TRUE(echoOn(slave));
  ::close(master);
  ::close(slave);
}

TEST(ReadPassword, EndOfInputAndCancelledBeforeStart) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::Result<base::SecretBuffer> r = base::fail("not run");
  std::thread reader([&] { r = ReadPassword(Context::background(), slave); });
  ASSERT_TRUE(waitEchoOff(slave));
  ASSERT_EQ(::write(master, "\x04", 1), 1);
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrEOF));
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  r = ReadPassword(ctx, slave);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_TRUE(echoOn(slave));
  // Not a terminal at all.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(ReadPassword(Context::background(), p[0]));
  ::close(p[0]);
  ::close(p[1]);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace kelmor::fsutil
