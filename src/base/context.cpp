/*
 * Implements a cancellation tree with optional deadlines. Copies of a Context share one State. A
 * derived context gets a new State, registered with its parent through a weak pointer, so
 * cancelling a parent reaches its live descendants, while cancelling a child leaves the parent
 * alone. Deadlines are not timed by a thread: they take effect when cancelled(), err() or
 * waitFor() notices them. Roots from background() and withoutCancel() ignore cancel(), and the
 * parent keeps no child list for them.
 */
#include "base/context.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace kelmor::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error reason = ErrCanceled;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  bool cancellable = true;

  // The first call wins and later reasons are dropped. Children and callbacks are swapped out
  // under the lock and run after it is released, so each callback runs at most once. This also
  // means a callback may call back into this context without deadlocking. Expired children are
  // skipped.
  void cancelWith(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      reason = why;
      done.store(true);
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancelWith(why);
  }

  // Applies an expired deadline lazily.
  bool check() {
    if (done.load()) return true;
    if (deadline && Clock::now() >= *deadline) {
      cancelWith(ErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

Context Context::background() {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->cancellable = false;
  return c;
}

static std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (parent) {
    // A child inherits the parent's deadline, and withDeadline only tightens it. For example, a
    // parent deadline 10s away and a requested 30s leave 10s.
    child->deadline = parent->deadline;
    std::lock_guard lk(parent->mu);
    // A child of an already cancelled parent starts out cancelled, with the same reason.
    if (parent->done.load()) {
      child->done.store(true);
      child->reason = parent->reason;
    } else if (parent->cancellable) {  // a root that never cancels needs no list
      parent->children.push_back(child);
    }
  }
  return child;
}

Context Context::withCancel() const {
  Context c = *this;
  c.state_ = childOf(state_);
  return c;
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = *this;
  c.state_ = childOf(state_);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

// The fresh State has no deadline and no link to the parent, so neither the parent's cancellation
// nor its deadline reaches it.
Context Context::withoutCancel() const {
  Context c = *this;
  c.state_ = std::make_shared<State>();
  c.state_->cancellable = false;
  return c;
}

void Context::cancel() const {
  if (state_ && state_->cancellable) state_->cancelWith(ErrCanceled);
}

bool Context::cancelled() const { return state_ && state_->check(); }

// An empty Status means not cancelled. The reason is read under the lock because cancelWith writes
// it there.
Status Context::err() const {
  if (!cancelled()) return {};
  std::lock_guard lk(state_->mu);
  return fail(state_->reason);
}

// Returns true once the context is done, including by a deadline expiring mid-wait, and false when
// d elapses first. A null state simply sleeps. Each wait ends at the earlier of the target time
// and the deadline, and spurious wakeups loop.
bool Context::waitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = Clock::now() + d;
  std::unique_lock lk(state_->mu);
  while (!state_->done.load()) {
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (state_->cv.wait_until(lk, limit) == std::cv_status::timeout) {
      if (state_->deadline && Clock::now() >= *state_->deadline) {
        // The lock is released first because cancelWith takes the same non-recursive mutex.
        lk.unlock();
        state_->cancelWith(ErrDeadlineExceeded);
        return true;
      }
      if (Clock::now() >= until) return false;
    }
  }
  return true;
}

// If the context is not yet done, fn is stored and a non-zero id is returned for removeCallback.
// Otherwise fn runs immediately on the caller's thread and 0 is returned, and removeCallback
// ignores 0.
std::uint64_t Context::onCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load()) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(std::uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace kelmor::base
