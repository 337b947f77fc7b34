#pragma once
// JSON as other tools read it back: keys in declaration order, <, > and & escaped,
// U+2028/U+2029 escaped, invalid UTF-8 replaced, compact output.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kelmor::base::json {

using Value = nlohmann::ordered_json;

// Compact text of a value, without a trailing newline.
std::string dump(const Value& v);
// The escaped, quoted JSON form of a text.
std::string quoteString(std::string_view s);

// Parses; the error says where the text is malformed.
Result<Value> parse(std::string_view text);

// Object member lookup that ignores case, as readers of these records do
// (an exact match wins). Returns nullptr when absent.
const Value* find(const Value& obj, std::string_view key);

// Times in records: RFC 3339 text.
inline Value fromTime(const Time& t) { return Value(formatRFC3339(t)); }
Result<Time> toTime(const Value& v);

}  // namespace kelmor::base::json
