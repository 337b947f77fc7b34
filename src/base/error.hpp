#pragma once
// Errors are values: a message, optional causes and an identity for sentinels.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::base {

// Extra typed information an error can carry (found again with asError<T>).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error();  // an anonymous error with an empty message; prefer Error(msg)
  explicit Error(std::string message);

  // A sentinel has an identity that survives any depth of wrapping.
  static Error sentinel(std::string message);
  // message + ": " + cause.message(), keeping cause.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A new message that keeps cause (used by %w formatting).
  static Error withCause(std::string message, const Error& cause);
  // Several errors, one message per line.
  static Error join(const std::vector<Error>& errors);
  // An error that carries typed detail.
  static Error withDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          std::vector<Error> causes = {});

  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const ErrorDetail* detail() const;
  const void* identity() const;

  // True when this error or any error it wraps is the given sentinel.
  bool is(const Error& target) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

inline bool isError(const Error& err, const Error& target) { return err.is(target); }

namespace internal {
const ErrorDetail* findDetail(const Error& err, bool (*match)(const ErrorDetail*));
}

// Finds typed detail T anywhere in the chain.
template <class T>
const T* asError(const Error& err) {
  return static_cast<const T*>(internal::findDetail(
      err, [](const ErrorDetail* d) { return dynamic_cast<const T*>(d) != nullptr; }));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected<Error>(Error(std::move(msg)));
}
inline Status ok() { return {}; }

// Generic sentinels shared by every module.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
template <class T>
T take(Result<T>&& r) {
  return std::move(*r);
}
inline void take(Status&&) {}
}  // namespace internal

}  // namespace kelmor::base

// Returns early with the error of a Result; otherwise yields its value.
#define TRY(expr)                                                            \
  __extension__({                                                            \
    auto&& kelmor_try_r_ = (expr);                                           \
    if (!kelmor_try_r_.has_value())                                          \
      return std::unexpected<::kelmor::base::Error>(                         \
          std::move(kelmor_try_r_).error());                                 \
    ::kelmor::base::internal::take(std::move(kelmor_try_r_));                \
  })
