/*
 * Errors are immutable shared records holding a message, a cause list, optional typed detail and,
 * for sentinels only, an identity pointer. Every builder allocates a fresh Impl, so copies of one
 * Error share it. Both is() and findDetail walk the causes recursively.
 */
#include "base/error.hpp"

namespace kelmor::base {

struct Error::Impl {
  std::string message;
  std::vector<Error> causes;
  // Null for ordinary errors, so two of them match in is() only when they share one Impl.
  const void* identity = nullptr;  // set for sentinels: the address of their Impl
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error() : Error(std::string()) {}

Error::Error(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl_ = std::move(impl);
}

Error::Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Error Error::sentinel(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // The identity is the Impl's own address, which stays unique for as long as the sentinel lives.
  impl->identity = impl.get();
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::withCause(std::string message, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->causes.push_back(cause);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return withCause(std::move(msg), cause);
}

Error Error::join(const std::vector<Error>& errors) {
  // A single error is returned unchanged, keeping its identity. An empty list yields an error with
  // an empty message and no causes.
  if (errors.size() == 1) return errors.front();
  auto impl = std::make_shared<Impl>();
  for (const auto& e : errors) {
    if (!impl->message.empty()) impl->message += '\n';
    impl->message += e.message();
  }
  impl->causes = errors;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::withDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->detail = std::move(detail);
  impl->causes = std::move(causes);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

const std::string& Error::message() const { return impl_->message; }
const std::vector<Error>& Error::causes() const { return impl_->causes; }
const ErrorDetail* Error::detail() const { return impl_->detail.get(); }
const void* Error::identity() const { return impl_->identity; }

bool Error::is(const Error& target) const {
  // A non-sentinel target matches only a copy of the same object, and its causes are not searched.
  if (target.impl_->identity == nullptr) return impl_ == target.impl_;
  if (impl_->identity == target.impl_->identity) return true;
  // Searches depth-first through every cause, so a sentinel wrapped by Errorf's %w or by join is
  // still found.
  for (const auto& c : impl_->causes)
    if (c.is(target)) return true;
  return false;
}

namespace internal {
const ErrorDetail* findDetail(const Error& err, bool (*match)(const ErrorDetail*)) {
  // Checks the error itself before its causes, so the outermost matching detail wins.
  if (err.detail() && match(err.detail())) return err.detail();
  for (const auto& c : err.causes())
    if (auto* d = findDetail(c, match)) return d;
  return nullptr;
}
}  // namespace internal

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

}  // namespace kelmor::base
