#pragma once
// Interrupt and termination signals become cancellation of a context.

#include "base/context.hpp"

namespace kelmor::base {

// Blocks SIGINT and SIGTERM in every thread, ignores SIGPIPE, and starts a thread
// that cancels ctx when either arrives. Call before starting any other thread.
void startSignalCancellation(const Context& ctx);
// Stops the signal thread (before a normal exit).
void stopSignalCancellation();
// Whether a signal has arrived.
bool signalReceived();

}  // namespace kelmor::base
