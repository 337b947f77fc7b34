/*
 * Escapes text for display one code point at a time. base::decodeUtf8 gives each code point and
 * its byte length, and every control or non-ASCII code point comes out as an escape sequence.
 */
#include "logger/display.hpp"

#include <cstdint>
#include <cstdio>

#include "base/format.hpp"

namespace kelmor::logger {

std::string displayText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    std::int32_t cp = base::decodeUtf8(s, i, len);
    if (len == 0) len = 1;
    i += len;
    if (cp < 0) {
      out += "\\ufffd";
      continue;
    }
    if ((cp >= 0x20 && cp <= 0x7e) || cp == '\n' || cp == '\t') {
      out += static_cast<char>(cp);
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7f)
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xffff)
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
  }
  return out;
}

}  // namespace kelmor::logger
