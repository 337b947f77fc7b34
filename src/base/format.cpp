/*
 * Printf-like formatting. vformat walks the format string, parses the flags, width and precision
 * of each directive, renders the argument through its verb, then pads the result. Arguments are
 * variants turned into text by plain(). %q goes through quote(), which decodes UTF-8 with
 * decodeUtf8 and escapes by isPrintable. When a wrapped list is given, Error arguments to %w are
 * collected into it for Errorf.
 */
#include "base/format.hpp"

#include <cinttypes>
#include <cstdio>

namespace kelmor::base {

std::int32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  std::uint32_t cp, min;
  // The lead byte fixes the sequence length and the smallest code point that length may encode, so
  // overlong forms such as C0 80 are caught by the min check.
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Fails when the last continuation byte would lie past the end; for example, a 3-byte lead needs
  // s[i+2] to exist.
  if (i + static_cast<std::size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong encodings, values above the Unicode range and surrogates. len stays 1 on any
  // failure, so callers advance by one byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<std::size_t>(need) + 1;
  return static_cast<std::int32_t>(cp);
}

// Inverse of decodeUtf8 for valid code points; for example, U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isPrintable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0xA0) return false;                       // C1 controls, no-break space
  if (cp == 0xAD) return false;                       // soft hyphen (format)
  if (cp >= 0x2000 && cp <= 0x200F) return false;     // spaces and format marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;     // separators, bidi controls
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;     // private use
  if (cp >= 0xF0000) return false;                    // private use planes
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;   // tags
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    std::int32_t cp = decodeUtf8(s, i, len);
    // Invalid UTF-8 is escaped one byte at a time, so a lone 0xFF becomes \xff and decoding
    // resumes at the next byte.
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(static_cast<std::uint32_t>(cp))) {
          // Printable characters are copied as their original bytes rather than re-encoded.
          out.append(s.substr(i, len));
        } else if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          char buf[16];
          if (cp < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

std::string plain(const FormatArg::Value& v) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.message(); }
  };
  return std::visit(V{}, v);
}

void pad(std::string& out, const std::string& text, int width, bool left, char fill) {
  // Widths count code points, as the system's formatter does.
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    decodeUtf8(text, i, len);
    i += len;
    ++n;
  }
  std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (n >= w) {
    out += text;
    return;
  }
  if (left) {
    out += text;
    out.append(w - n, ' ');
  } else if (fill == '0' && !text.empty() && (text[0] == '-' || text[0] == '+')) {
    out += text[0];
    out.append(w - n, '0');
    out.append(text, 1);
  } else {
    out.append(w - n, fill);
    out += text;
  }
}

}  // namespace

std::string vformat(std::string_view fmt, const std::vector<FormatArg>& args,
                    std::vector<Error>* wrapped) {
  std::string out;
  std::size_t argi = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone % at the end of the format is reported inline rather than dropped.
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false;
    // Flags may repeat in any order. A '0' seen here is a flag, so "%05d" means zero fill with
    // width 5.
    for (; i < fmt.size(); ++i) {
      if (fmt[i] == '-') left = true;
      else if (fmt[i] == '0') zero = true;
      else if (fmt[i] == '+') plus = true;
      else break;
    }
    int width = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    int prec = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      prec = 0;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') prec = prec * 10 + (fmt[i++] - '0');
    }
    // A directive cut off after its flags, width or precision ends the output with no marker.
    if (i >= fmt.size()) break;
    char verb = fmt[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments mark the verb in place, as in "%!d(MISSING)", and formatting continues.
    // Surplus arguments are ignored.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const auto& v = args[argi++].value();
    std::string text;
    switch (verb) {
      case 'q': text = quote(plain(v)); break;
      case 'w':
        text = plain(v);
        if (wrapped)
          if (auto* e = std::get_if<Error>(&v)) wrapped->push_back(*e);
        break;
      case 'd':
        if (auto* s = std::get_if<std::int64_t>(&v)) text = std::to_string(*s);
        else if (auto* u = std::get_if<std::uint64_t>(&v)) text = std::to_string(*u);
        else text = plain(v);
        if (plus && !text.empty() && text[0] != '-') text = "+" + text;
        break;
      case 'x':
      case 'X': {
        char buf[32];
        // Signed values are reinterpreted as 64-bit unsigned, so -1 prints as sixteen f digits.
        if (auto* s = std::get_if<std::int64_t>(&v))
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIX64,
                        static_cast<std::uint64_t>(*s));
        else if (auto* u = std::get_if<std::uint64_t>(&v))
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%" PRIx64 : "%" PRIX64, *u);
        else {
          // Non-integers are hex-encoded byte by byte from their plain text: "hi" gives "6869".
          std::string s = plain(v);
          std::string h;
          static const char* digits = "0123456789abcdef";
          for (unsigned char b : s) h += digits[b >> 4], h += digits[b & 15];
          text = h;
          break;
        }
        text = buf;
        break;
      }
      case 'f': {
        // Non-numeric arguments print as 0, and precision defaults to six digits.
        double d = 0;
        if (auto* p = std::get_if<double>(&v)) d = *p;
        else if (auto* s = std::get_if<std::int64_t>(&v)) d = static_cast<double>(*s);
        else if (auto* u = std::get_if<std::uint64_t>(&v)) d = static_cast<double>(*u);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, d);
        text = buf;
        break;
      }
      default:  // s, v and anything else: the plain text
        text = plain(v);
        // Precision truncates %s by bytes, not by code points.
        if (prec >= 0 && verb == 's' && text.size() > static_cast<std::size_t>(prec))
          text.resize(static_cast<std::size_t>(prec));
    }
    // Zero fill is turned off for left alignment and for the text verbs, so "%05s" still pads with
    // spaces.
    pad(out, text, width, left, zero && !left && verb != 's' && verb != 'q' ? '0' : ' ');
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace kelmor::base
