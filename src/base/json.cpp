/*
 * Turns nlohmann ordered_json values into compact text with its own escaping, parses text into
 * values, and finds object members with a case-insensitive fallback. dump hands the value to
 * write, which recurses through arrays and objects and sends every string and every key through
 * quoteString, so both are escaped alike. Times cross as RFC 3339 text through toTime.
 */
#include "base/json.hpp"

#include <charconv>
#include <cstdio>

#include "base/format.hpp"

namespace kelmor::base::json {

std::string quoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    std::int32_t cp = decodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          // Anything else is copied as its own len bytes, so valid multi-byte UTF-8 passes through
          // unescaped.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

static void write(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      break;
    }
    case Value::value_t::string: out += quoteString(v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += quoteString(it.key());
        out += ':';
        write(out, it.value());
      }
      out += '}';
      break;
    }
    default: out += "null";
  }
}

std::string dump(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

Result<Value> parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    // A parse exception becomes a failed Result that carries the library's message.
    return fail(Errorf("invalid JSON: %v", std::string(e.what())));
  }
}

// Folds ASCII A to Z only; every other byte, including UTF-8 bytes, must match exactly.
static bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A non-object gives nullptr. The exact key is looked up first. Only on a miss are the members
// scanned in order, and the first whose key matches ignoring ASCII case is returned.
const Value* find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) return &it.value();
  return nullptr;
}

Result<Time> toTime(const Value& v) {
  if (!v.is_string()) return fail("invalid JSON: time is not a string");
  return parseRFC3339(v.get_ref<const std::string&>());
}

}  // namespace kelmor::base::json
