#pragma once
// printf-like messages with the system's verbs: %s %d %x %q %v %w, widths and flags.
//   %q  double-quoted text with backslash escapes
//   %v  a value's plain text (an error's message)
//   %w  an error's message; Errorf keeps that error as a cause

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kelmor::base {

class FormatArg {
 public:
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error>;
  FormatArg(const char* s) : v_(std::string(s ? s : "")) {}
  FormatArg(std::string_view s) : v_(std::string(s)) {}
  FormatArg(const std::string& s) : v_(s) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(double d) : v_(d) {}
  FormatArg(float d) : v_(static_cast<double>(d)) {}
  FormatArg(const Error& e) : v_(e) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T i) : v_(static_cast<std::uint64_t>(i)) {}
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats; wrapped errors (from %w) are appended to *wrapped when given.
std::string vformat(std::string_view fmt, const std::vector<FormatArg>& args,
                    std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return vformat(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

// An error whose message is formatted; errors given to %w become its causes.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  std::vector<Error> wrapped;
  std::string msg = vformat(fmt, std::vector<FormatArg>{FormatArg(args)...}, &wrapped);
  if (wrapped.empty()) return Error(std::move(msg));
  if (wrapped.size() == 1) return Error::withCause(std::move(msg), wrapped.front());
  return Error::withDetail(std::move(msg), nullptr, std::move(wrapped));
}

// The %q form of a text.
std::string quote(std::string_view s);
// The items with sep between them.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 when invalid,
// and sets len to the bytes consumed (1 for an invalid byte).
std::int32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);
void appendUtf8(std::string& out, std::uint32_t cp);
// Whether a code point is printable text (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool isPrintable(std::uint32_t cp);

}  // namespace kelmor::base
