#pragma once
// JSON forms of the records: keys in field order, per-field omission, null for an
// absent list that is not omitted, RFC 3339 times, sorted map keys. Reading matches
// keys case-insensitively, ignores unknown keys and leaves missing fields at zero.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/records.hpp"

namespace kelmor::model {

base::json::Value toJson(const Root&);
base::json::Value toJson(const ObjectRef&);
base::json::Value toJson(const Trash&);
base::json::Value toJson(const TrashMarker&);
base::json::Value toJson(const DeletedMarker&);
base::json::Value toJson(const Remote&);
base::json::Value toJson(const Locator&);
base::json::Value toJson(const Location&);
base::json::Value toJson(const Chunk&);
base::json::Value toJson(const Manifest&);
base::json::Value toJson(const Snapshot&);
base::json::Value toJson(const Set&);
base::json::Value toJson(const Entry&);

base::Status fromJson(const base::json::Value&, Root&);
base::Status fromJson(const base::json::Value&, ObjectRef&);
base::Status fromJson(const base::json::Value&, Trash&);
base::Status fromJson(const base::json::Value&, TrashMarker&);
base::Status fromJson(const base::json::Value&, DeletedMarker&);
base::Status fromJson(const base::json::Value&, Remote&);
base::Status fromJson(const base::json::Value&, Locator&);
base::Status fromJson(const base::json::Value&, Location&);
base::Status fromJson(const base::json::Value&, Chunk&);
base::Status fromJson(const base::json::Value&, Manifest&);
base::Status fromJson(const base::json::Value&, Snapshot&);
base::Status fromJson(const base::json::Value&, Set&);
base::Status fromJson(const base::json::Value&, Entry&);

// The PAX map as stored in the catalog: a JSON object with sorted keys, or null.
std::string encodePAX(const std::map<std::string, std::string>& pax);
base::Result<std::map<std::string, std::string>> decodePAX(std::string_view text);

// Compact JSON text of a record, without a trailing newline.
template <class T>
std::string encode(const T& record) {
  return base::json::dump(toJson(record));
}

// Decodes a record from JSON text; errors begin with "model: ".
template <class T>
base::Result<T> decode(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) return base::fail(base::Error::wrap("model: decode", v.error()));
  T record{};
  TRY(fromJson(*v, record));
  return record;
}

}  // namespace kelmor::model
