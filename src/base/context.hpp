#pragma once
// Cancellation, deadlines and typed values carried through every operation.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace kelmor::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that is never cancelled.
  static Context background();

  // A child that is cancelled with this one or by cancel().
  Context withCancel() const;
  // A child that is cancelled at the deadline too.
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  // Keeps the values but is never cancelled (to record an outcome after an interrupt).
  Context withoutCancel() const;

  template <class T>
  Context withValue(std::shared_ptr<T> v) const {
    Context c = *this;
    auto values = std::make_shared<Values>(values_ ? *values_ : Values{});
    (*values)[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(v));
    c.values_ = std::move(values);
    return c;
  }
  template <class T>
  std::shared_ptr<T> value() const {
    if (!values_) return nullptr;
    auto it = values_->find(std::type_index(typeid(T)));
    if (it == values_->end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Cancels this context and its children (a no-op on background()).
  void cancel() const;
  bool cancelled() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else success.
  Status err() const;
  // Waits up to d; returns true when the context was cancelled meanwhile.
  bool waitFor(Clock::duration d) const;
  // Registers a callback run once on cancellation (immediately when already cancelled).
  // Returns an id for removeCallback.
  std::uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;

  struct State;

 private:
  using Values = std::unordered_map<std::type_index, std::shared_ptr<void>>;
  std::shared_ptr<State> state_;
  std::shared_ptr<const Values> values_;
};

}  // namespace kelmor::base
