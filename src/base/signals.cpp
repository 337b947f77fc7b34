/*
 * Blocks SIGINT, SIGTERM and SIGUSR2 in the calling thread, a mask that threads started later
 * inherit, and waits for these signals with sigwait on a dedicated thread that cancels the context
 * on SIGINT or SIGTERM. The stop function sets a flag and sends SIGUSR2 to wake that thread, so it
 * can be joined.
 */
#include "base/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace kelmor::base {

namespace {
std::thread watcher;
std::atomic<bool> received{false};
std::atomic<bool> stopping{false};
}  // namespace

void startSignalCancellation(const Context& ctx) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);  // used only to wake the watcher when stopping
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher = std::thread([ctx, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping.load()) return;
      if (sig == SIGINT || sig == SIGTERM) {
        received.store(true);
        ctx.cancel();
      }
    }
  });
}

void stopSignalCancellation() {
  if (!watcher.joinable()) return;
  stopping.store(true);
  pthread_kill(watcher.native_handle(), SIGUSR2);
  watcher.join();
}

bool signalReceived() { return received.load(); }

}  // namespace kelmor::base
