/*
 * Reads a passphrase from a terminal with echo and line editing off, collecting bytes into a
 * SecretBuffer that is wiped on every failure. ReadPassword switches the terminal to raw mode and
 * polls it together with a pipe that the context's cancel callback writes to. It handles Ctrl-C,
 * Ctrl-D, erase and kill itself, and restores the saved mode before returning. ConsoleFd picks the
 * terminal: standard input when it is one, else /dev/tty.
 */
#include "fsutil/password.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/format.hpp"
#include "base/io.hpp"

namespace kelmor::fsutil {

using base::Context;
using base::Error;
using base::Errorf;
using base::fail;
using base::ok;
using base::Result;
using base::SecretBuffer;
using base::Status;

const Error ErrEOF = Error::sentinel("EOF");

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

int ConsoleFd(bool& owned) {
  owned = false;
  if (IsTerminal(STDIN_FILENO)) return STDIN_FILENO;
  // owned tells the caller that it must close this descriptor.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) owned = true;
  return fd;
}

namespace {

// A pipe written to when the context is cancelled, so poll() wakes up.
struct CancelPipe {
  int r = -1, w = -1;
  std::uint64_t id = 0;
  const Context* ctx = nullptr;
  // The callback is removed before the pipe closes, so a late cancellation cannot write to a
  // closed or reused descriptor.
  ~CancelPipe() {
    if (ctx) ctx->removeCallback(id);
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

}  // namespace

Result<SecretBuffer> ReadPassword(const Context& ctx, int fd) {
  TRY(ctx.err());
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return fail(Errorf("fsutil: read console mode: %s", base::errnoText(errno)));
  struct termios raw = saved;
  // Bytes arrive one by one so that Ctrl-C and the end of the line are seen at once;
  // signals are off so Ctrl-C reaches us as a byte and is handled as cancellation.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSAFLUSH also discards input received before the mode change.
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0)
    return fail(Errorf("fsutil: set console mode: %s", base::errnoText(errno)));

  SecretBuffer collected;
  auto body = [&]() -> Status {
    CancelPipe cp;
    int p[2];
    // Non-blocking, so the callback's one-byte write never stalls the code that cancels.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail(base::sysError("pipe", "", errno));
    cp.r = p[0];
    cp.w = p[1];
    int wfd = cp.w;
    cp.ctx = &ctx;
    cp.id = ctx.onCancel([wfd] {
      char c = 1;
      (void)!::write(wfd, &c, 1);
    });
    std::array<unsigned char, 256> block{};
    struct Wipe {
      std::array<unsigned char, 256>& b;
      ~Wipe() { base::secureWipe(b.data(), b.size()); }
    } wipeBlock{block};
    for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {cp.r, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) {
          TRY(ctx.err());
          continue;
        }
        return fail(base::sysError("poll", "", errno));
      }
      TRY(ctx.err());
      // Hang-up and error also go on to read, which then reports end of input or the failure.
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fd, block.data(), block.size());
      TRY(ctx.err());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EIO) return fail(ErrEOF);  // the terminal went away
        return fail(base::sysError("read", "", errno));
      }
      if (got == 0) return fail(ErrEOF);
      for (ssize_t i = 0; i < got; ++i) {
        unsigned char c = block[static_cast<std::size_t>(i)];
        if (c == 3) return fail(base::ErrCanceled);  // Ctrl-C
        if (c == '\r' || c == '\n') return ok();
        if (c == 4 && collected.empty()) return fail(ErrEOF);  // Ctrl-D on an empty line
        // For example, "aé" is the bytes 61 C3 A9: k starts at 3, steps back over the continuation
        // byte A9 to 2, then over the lead byte C3 to 1, leaving "a".
        if (c == saved.c_cc[VERASE] || c == 0x7f || c == 0x08) {
          // Erase one whole UTF-8 character.
          std::size_t k = collected.size();
          while (k > 0 && (collected.data()[k - 1] & 0xC0) == 0x80) --k;
          if (k > 0) --k;
          // Erased bytes are wiped before the buffer shrinks.
          base::secureWipe(collected.data() + k, collected.size() - k);
          collected.resize(k);
          continue;
        }
        if (c == saved.c_cc[VKILL] || c == 0x15) {
          collected.wipe();
          continue;
        }
        // The limit is checked before each append, so the buffer stops at kMaxPassphrase bytes.
        if (collected.size() >= kMaxPassphrase) return fail("fsutil: passphrase exceeds 1MiB");
        collected.push_back(c);
      }
    }
  };
  Status st = body();
  // TCSANOW restores the saved mode at once, after both success and failure; a restore error is
  // joined to any earlier one.
  if (::tcsetattr(fd, TCSANOW, &saved) != 0) {
    Error restore = Errorf("fsutil: restore console: %w", base::sysError("tcsetattr", "", errno));
    collected.wipe();
    if (st) return fail(restore);
    return fail(Error::join({st.error(), restore}));
  }
  if (!st) {
    collected.wipe();
    return fail(st.error());
  }
  return collected;
}

Result<SecretBuffer> ReadPasswordFromConsole(const Context& ctx) {
  bool owned = false;
  int fd = ConsoleFd(owned);
  if (fd < 0) return fail("fsutil: no console to read the passphrase from");
  // Only a descriptor that ConsoleFd opened is closed, after ReadPassword returns; standard input
  // is left open.
  base::Fd guard(owned ? fd : -1);
  return ReadPassword(ctx, fd);
}

}  // namespace kelmor::fsutil
