#pragma once
// Reading a passphrase from the terminal without echo.

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace kelmor::fsutil {

inline constexpr std::size_t kMaxPassphrase = 1048576;

// Reads one line from the terminal `fd` with echo off (restored on every exit). The
// read ends with the context's error when it is cancelled or Ctrl-C is typed, with
// "EOF" on end of input, and fails with "fsutil: passphrase exceeds 1MiB" for an
// overlong line. Every intermediate buffer is wiped.
base::Result<base::SecretBuffer> ReadPassword(const base::Context& ctx, int fd);

// The console to prompt on: standard input when it is a terminal, else /dev/tty.
// Returns -1 when there is none. `owned` is set when the caller must close it.
int ConsoleFd(bool& owned);
bool IsTerminal(int fd);

// ReadPassword on ConsoleFd().
base::Result<base::SecretBuffer> ReadPasswordFromConsole(const base::Context& ctx);

// Ended a passphrase read without a line.
extern const base::Error ErrEOF;  // "EOF"

}  // namespace kelmor::fsutil
