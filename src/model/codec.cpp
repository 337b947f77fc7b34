/*
 * Converts the model's records to and from JSON objects, with one toJson and one fromJson overload
 * per type. Writing goes through Writer, which sets members on one object and can drop fields that
 * are empty, zero or false. Reading goes through Reader, which keeps the first error and makes
 * every later read a no-op, so each fromJson reads field after field and returns done(). Manifest
 * fields are shared with Snapshot through writeManifest and readManifest, so a snapshot's JSON
 * holds them flat beside its own fields. Reading leaves any absent or null member at the value
 * already in the target.
 */
#include "model/codec.hpp"

#include <limits>

#include "base/format.hpp"

namespace kelmor::model {

using base::Errorf;
using base::fail;
using base::Time;
namespace json = base::json;
using Value = json::Value;

namespace {

// Builds an object key by key, in the order the fields are listed.
class Writer {
 public:
  // Any value that is not already an object is replaced by an empty one, so the null Value each
  // toJson starts with becomes {}.
  explicit Writer(Value& obj) : obj_(obj) {
    if (!obj_.is_object()) obj_ = Value::object();
  }
  // With omitEmpty set, an empty text, a zero integer or a false boolean writes no member at all,
  // and reading it back then leaves the target's own value in place.
  void text(const char* key, const std::string& v, bool omitEmpty = false) {
    if (omitEmpty && v.empty()) return;
    obj_[key] = v;
  }
  void integer(const char* key, std::int64_t v, bool omitEmpty = false) {
    if (omitEmpty && v == 0) return;
    obj_[key] = v;
  }
  void boolean(const char* key, bool v, bool omitEmpty = false) {
    if (omitEmpty && !v) return;
    obj_[key] = v;
  }
  void time(const char* key, const Time& t) { obj_[key] = json::fromTime(t); }
  // An unset optional time writes nothing rather than null.
  void optTime(const char* key, const std::optional<Time>& t) {
    if (t) obj_[key] = json::fromTime(*t);
  }
  template <class T>
  void list(const char* key, const List<T>& items) {
    // A null List becomes JSON null and an empty one becomes []; Reader::list turns null back into
    // a null List, so the two stay distinct across a round trip.
    if (items.isNull()) {
      obj_[key] = nullptr;
      return;
    }
    obj_[key] = array(items);
  }
  template <class T>
  void omitEmptyList(const char* key, const std::vector<T>& items) {
    // Unlike list, an empty vector writes no member, so it reads back the same as an absent one.
    if (!items.empty()) obj_[key] = array(items);
  }
  void value(const char* key, Value v) { obj_[key] = std::move(v); }

 private:
  template <class T>
  static Value array(const std::vector<T>& items) {
    Value a = Value::array();
    for (const auto& item : items) {
      // Text items go in as JSON strings; every other item type needs its own toJson overload.
      if constexpr (std::is_same_v<T, std::string>)
        a.push_back(item);
      else
        a.push_back(toJson(item));
    }
    return a;
  }
  Value& obj_;
};

// Reads fields of one object; the first problem is kept and reported by done().
class Reader {
 public:
  // A JSON null record reads as an object with no members, so every field keeps its value and
  // done() succeeds; any other non-object fails at once.
  Reader(const Value& obj, const char* type) : obj_(obj), type_(type) {
    if (!obj.is_object() && !obj.is_null())
      err_ = Errorf("model: decode %s: expected a JSON object", type_);
  }

  void text(const char* key, std::string& out) {
    const Value* v = field(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, "text");
    out = v->get<std::string>();
  }
  void integer(const char* key, std::int64_t& out) {
    const Value* v = field(key);
    if (!v) return;
    // Signed integers are taken as they are, and unsigned ones only up to INT64_MAX, so
    // 9223372036854775808 is a mismatch, as is a floating-point value.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      mismatch(key, "64-bit integer");
    }
  }
  void boolean(const char* key, bool& out) {
    const Value* v = field(key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(key, "boolean");
    out = v->get<bool>();
  }
  void time(const char* key, Time& out) {
    const Value* v = field(key);
    if (!v) return;
    // The accepted encoding is whatever json::toTime takes; its error is wrapped with the field
    // name.
    auto t = json::toTime(*v);
    if (!t) return failField(key, t.error());
    out = *t;
  }
  // An absent or null member leaves out as it was; it does not reset a set time to nullopt.
  void optTime(const char* key, std::optional<Time>& out) {
    const Value* v = field(key);
    if (!v) return;
    auto t = json::toTime(*v);
    if (!t) return failField(key, t.error());
    out = *t;
  }
  template <class T>
  void record(const char* key, T& out) {
    const Value* v = field(key);
    if (!v) return;
    if (auto r = fromJson(*v, out); !r) failField(key, r.error());
  }
  template <class T>
  void optRecord(const char* key, std::optional<T>& out) {
    const Value* v = field(key);
    if (!v) return;
    // Decodes into a fresh T and assigns only on success, so a bad nested record leaves out
    // untouched.
    T rec{};
    if (auto r = fromJson(*v, rec); !r) return failField(key, r.error());
    out = std::move(rec);
  }
  template <class T>
  void list(const char* key, List<T>& out) {
    // Uses fieldOrNull because a null is meaningful here: it sets out to a null List, while an
    // absent member leaves out as it was.
    const Value* v = fieldOrNull(key);
    if (!v) return;
    if (v->is_null()) {
      out = List<T>();
      return;
    }
    std::vector<T> items;
    readArray(key, *v, items);
    out = List<T>(std::move(items));
  }
  template <class T>
  void vec(const char* key, std::vector<T>& out) {
    // Unlike list, a null member is ignored like an absent one; otherwise out is cleared and
    // refilled from the array.
    const Value* v = field(key);
    if (!v) return;
    out.clear();
    readArray(key, *v, out);
  }
  void stringMap(const char* key, std::map<std::string, std::string>& out) {
    const Value* v = field(key);
    if (!v) return;
    // The map is cleared before copying, so keys missing from the JSON do not survive; a value
    // that is not text stops with a mismatch.
    if (!v->is_object()) return mismatch(key, "object");
    out.clear();
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) return mismatch(key, "object of texts");
      out[it.key()] = it.value().get<std::string>();
    }
  }

  base::Status done() {
    if (err_) return fail(*err_);
    return base::ok();
  }

 private:
  // The member, or nullptr when it is absent or JSON null (a null leaves the field alone).
  const Value* field(const char* key) {
    const Value* v = fieldOrNull(key);
    return v && !v->is_null() ? v : nullptr;
  }
  const Value* fieldOrNull(const char* key) {
    // After the first error, and for a null record, every lookup finds nothing, and that turns
    // later reads into no-ops.
    if (err_ || !obj_.is_object()) return nullptr;
    return json::find(obj_, key);
  }
  template <class T>
  void readArray(const char* key, const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return mismatch(key, "list");
    for (const auto& item : v) {
      T rec{};
      // In a list of texts a null item becomes an empty string; any other item that is not a
      // string is a mismatch.
      if constexpr (std::is_same_v<T, std::string>) {
        if (item.is_string())
          rec = item.get<std::string>();
        else if (!item.is_null())
          return mismatch(key, "list of texts");
      } else {
        // Other items decode through their fromJson overload, and the first failing item stops the
        // array.
        if (auto r = fromJson(item, rec); !r) return failField(key, r.error());
      }
      out.push_back(std::move(rec));
    }
  }
  void mismatch(const char* key, const char* want) {
    // Only the first problem is kept, so the reported field is the earliest failing one in read
    // order.
    if (!err_) err_ = Errorf("model: decode %s: field %q: expected %s", type_, key, want);
  }
  void failField(const char* key, const base::Error& cause) {
    if (!err_) err_ = Errorf("model: decode %s: field %q: %w", type_, key, cause);
  }

  const Value& obj_;
  const char* type_;
  std::optional<base::Error> err_;
};

void writeManifest(Writer& w, const Manifest& m) {
  // Layout, deletions member, set and parent are omitted when empty, and deletions when it has no
  // items; version, id, full, roots, compression and storage class are always written.
  w.text("layout", m.Layout, true);
  w.text("deletions_member", m.DeletionsMember, true);
  w.integer("version", m.Version);
  w.text("set", m.Set, true);
  w.text("id", m.ID);
  w.text("parent", m.Parent, true);
  w.boolean("full", m.Full);
  w.list("roots", m.Roots);
  w.text("compression", m.Compression);
  w.text("initial_storage_class", m.InitialClass);
  w.omitEmptyList("deletions", m.Deletions);
}

// Mirrors writeManifest member by member, but deletions is read with vec, so a null there is
// ignored.
void readManifest(Reader& r, Manifest& m) {
  r.text("layout", m.Layout);
  r.text("deletions_member", m.DeletionsMember);
  r.integer("version", m.Version);
  r.text("set", m.Set);
  r.text("id", m.ID);
  r.text("parent", m.Parent);
  r.boolean("full", m.Full);
  r.list("roots", m.Roots);
  r.text("compression", m.Compression);
  r.text("initial_storage_class", m.InitialClass);
  r.vec("deletions", m.Deletions);
}

// A Status is stored as its text alone; fromJson reads it back into Status.text.
Value statusValue(const Status& s) { return Value(s.text); }

}  // namespace

// ---- writing ----

Value toJson(const Root& r) {
  Value v;
  Writer w(v);
  w.text("path", r.Path);
  w.text("name", r.Name);
  return v;
}

Value toJson(const ObjectRef& o) {
  Value v;
  Writer w(v);
  w.text("remote", o.Remote);
  w.text("key", o.Key);
  // Version and ETag are omitted when empty; remote and key are always written.
  w.text("version_id", o.Version, true);
  w.text("etag", o.ETag, true);
  return v;
}

Value toJson(const Trash& t) {
  Value v;
  Writer w(v);
  w.time("deadline", t.Deadline);
  w.omitEmptyList("imported", t.Imported);
  // started appears only when true, so a trash that has not started has no such member.
  w.boolean("started", t.Started, true);
  return v;
}

Value toJson(const TrashMarker& t) {
  Value v;
  Writer w(v);
  w.integer("version", t.Version);
  w.text("set", t.Set);
  w.integer("period_seconds", t.Period);
  w.omitEmptyList("imported", t.Imported);
  return v;
}

Value toJson(const DeletedMarker& d) {
  Value v;
  Writer w(v);
  w.integer("version", d.Version);
  w.text("set", d.Set);
  return v;
}

Value toJson(const Remote& r) {
  Value v;
  Writer w(v);
  w.text("id", r.ID);
  w.text("name", r.Name);
  w.text("kind", r.Kind);
  w.text("bucket", r.Bucket);
  w.text("endpoint", r.Endpoint);
  w.text("region", r.Region);
  return v;
}

Value toJson(const Locator& l) {
  Value v;
  Writer w(v);
  w.integer("version", l.Version.value);
  w.text("set", l.Set);
  // authority is nested through its own toJson, and fromJson reads it back with record.
  w.value("authority", toJson(l.Authority));
  w.text("prefix", l.Prefix);
  w.text("parent", l.Parent, true);
  w.omitEmptyList("supersedes", l.Supersedes);
  return v;
}

Value toJson(const Location& l) {
  Value v;
  Writer w(v);
  w.optTime("uploaded_at", l.UploadedAt);
  w.optTime("observed_at", l.ObservedAt);
  // Cold is always written, as requires_cold_restore, even when false.
  w.boolean("requires_cold_restore", l.Cold);
  w.text("restore", l.Restore, true);
  w.text("archive_status", l.ArchiveStatus, true);
  w.text("snapshot", l.Snapshot);
  w.text("provider", l.Provider);
  w.text("key", l.Key);
  w.text("version_id", l.Version);
  w.text("etag", l.ETag);
  w.text("initial_class", l.InitialClass);
  w.text("current_class", l.CurrentClass);
  w.text("observed_class", l.ObservedClass);
  w.text("verification", l.Verification);
  w.value("status", statusValue(l.Status));
  return v;
}

Value toJson(const Chunk& c) {
  Value v;
  Writer w(v);
  w.integer("index", c.Index);
  w.integer("offset", c.Offset);
  w.integer("plain_size", c.PlainSize);
  w.integer("size", c.Size);
  w.text("sha256", c.Hash);
  w.text("plain_sha256", c.PlainHash);
  w.text("key", c.Key);
  w.text("file", c.File, true);
  // locations uses list, so a chunk with a null location list writes null, not [].
  w.list("locations", c.Locations);
  return v;
}

Value toJson(const Manifest& m) {
  Value v;
  Writer w(v);
  writeManifest(w, m);
  return v;
}

Value toJson(const Snapshot& s) {
  Value v;
  Writer w(v);
  // Chunks come first, omitted when empty, and the manifest fields follow in the same object.
  w.omitEmptyList("chunks", s.Chunks);
  w.boolean("imported", s.Imported, true);
  w.optTime("backup_date", s.BackupDate);
  w.text("ready_file", s.ReadyFile, true);
  w.text("payload_snapshot_id", s.PayloadID, true);
  writeManifest(w, s);
  w.time("created", s.Created);
  w.text("file", s.File);
  w.text("sha256", s.Hash);
  w.integer("size", s.Size);
  w.value("status", statusValue(s.Status));
  w.text("destinations", s.Destinations);
  return v;
}

Value toJson(const Set& s) {
  Value v;
  Writer w(v);
  // chunked and spool_max appear only when true or non-zero.
  w.boolean("chunked", s.Chunked, true);
  w.integer("spool_max", s.SpoolMax, true);
  w.text("id", s.ID);
  w.text("name", s.Name);
  w.list("roots", s.Roots);
  w.list("destinations", s.To);
  w.text("catalog_remote", s.CatalogTo);
  w.text("compression", s.Compression);
  w.integer("compression_level", s.Level);
  w.text("prefix", s.Prefix);
  w.text("storage_class", s.Class);
  w.text("incremental_storage_class", s.IncrementalClass);
  w.text("incremental_remote", s.Authority, true);
  w.time("created", s.Created);
  // trash is written only when the optional holds a value; reading matches this with optRecord.
  if (s.Trash) w.value("trash", toJson(*s.Trash));
  return v;
}

Value toJson(const Entry& e) {
  Value v;
  Writer w(v);
  w.text("path", e.Path);
  w.text("parent", e.Parent);
  w.text("name", e.Name);
  w.text("type", e.Type);
  w.integer("size", e.Size);
  w.integer("mode", e.Mode);
  w.integer("mtime_ns", e.ModTime);
  w.integer("uid", e.UID);
  w.integer("gid", e.GID);
  w.text("link", e.Link, true);
  w.text("sha256", e.Hash, true);
  w.text("archive", e.Archive, true);
  w.text("member", e.Member, true);
  if (!e.PAX.empty()) {
    Value pax = Value::object();
    for (const auto& [k, val] : e.PAX) pax[k] = val;  // std::map: byte order
    w.value("pax", std::move(pax));
  }
  return v;
}

// An empty map encodes as the text "null", which decodePAX reads back as an empty map.
std::string encodePAX(const std::map<std::string, std::string>& pax) {
  if (pax.empty()) return "null";
  Value v = Value::object();
  for (const auto& [k, val] : pax) v[k] = val;
  return json::dump(v);
}

base::Result<std::map<std::string, std::string>> decodePAX(std::string_view text) {
  std::map<std::string, std::string> out;
  // Empty text and JSON null both give an empty map, so "" and the "null" from encodePAX decode
  // the same way.
  if (text.empty()) return out;
  auto v = json::parse(text);
  if (!v) return fail(base::Error::wrap("model: decode pax", v.error()));
  if (v->is_null()) return out;
  if (!v->is_object()) return fail("model: decode pax: expected a JSON object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Every value must be a string; the first one that is not fails the whole decode.
    if (!it.value().is_string()) return fail("model: decode pax: expected texts");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// ---- reading ----

base::Status fromJson(const Value& v, Root& r) {
  Reader rd(v, "root");
  rd.text("path", r.Path);
  rd.text("name", r.Name);
  return rd.done();
}

base::Status fromJson(const Value& v, ObjectRef& o) {
  Reader rd(v, "object reference");
  rd.text("remote", o.Remote);
  rd.text("key", o.Key);
  rd.text("version_id", o.Version);
  rd.text("etag", o.ETag);
  return rd.done();
}

base::Status fromJson(const Value& v, Trash& t) {
  Reader rd(v, "trash");
  rd.time("deadline", t.Deadline);
  rd.vec("imported", t.Imported);
  rd.boolean("started", t.Started);
  return rd.done();
}

base::Status fromJson(const Value& v, TrashMarker& t) {
  // Version is reset to 0 first, so a marker without a version reads as 0 rather than keeping the
  // caller's value; the other fields are not reset.
  t.Version = 0;
  Reader rd(v, "trash marker");
  rd.integer("version", t.Version);
  rd.text("set", t.Set);
  rd.integer("period_seconds", t.Period);
  rd.vec("imported", t.Imported);
  return rd.done();
}

base::Status fromJson(const Value& v, DeletedMarker& d) {
  d.Version = 0;
  Reader rd(v, "deleted marker");
  rd.integer("version", d.Version);
  rd.text("set", d.Set);
  return rd.done();
}

base::Status fromJson(const Value& v, Remote& r) {
  Reader rd(v, "remote");
  rd.text("id", r.ID);
  rd.text("name", r.Name);
  rd.text("kind", r.Kind);
  rd.text("bucket", r.Bucket);
  rd.text("endpoint", r.Endpoint);
  rd.text("region", r.Region);
  return rd.done();
}

base::Status fromJson(const Value& v, Locator& l) {
  // The same reset as the markers: a missing version reads as 0.
  l.Version.value = 0;
  Reader rd(v, "locator");
  rd.integer("version", l.Version.value);
  rd.text("set", l.Set);
  // authority decodes into the existing value, so its missing members keep what l already held.
  rd.record("authority", l.Authority);
  rd.text("prefix", l.Prefix);
  rd.text("parent", l.Parent);
  rd.vec("supersedes", l.Supersedes);
  return rd.done();
}

base::Status fromJson(const Value& v, Location& l) {
  Reader rd(v, "location");
  rd.optTime("uploaded_at", l.UploadedAt);
  rd.optTime("observed_at", l.ObservedAt);
  rd.boolean("requires_cold_restore", l.Cold);
  rd.text("restore", l.Restore);
  rd.text("archive_status", l.ArchiveStatus);
  rd.text("snapshot", l.Snapshot);
  rd.text("provider", l.Provider);
  rd.text("key", l.Key);
  rd.text("version_id", l.Version);
  rd.text("etag", l.ETag);
  rd.text("initial_class", l.InitialClass);
  rd.text("current_class", l.CurrentClass);
  rd.text("observed_class", l.ObservedClass);
  rd.text("verification", l.Verification);
  rd.text("status", l.Status.text);
  return rd.done();
}

base::Status fromJson(const Value& v, Chunk& c) {
  Reader rd(v, "chunk");
  rd.integer("index", c.Index);
  rd.integer("offset", c.Offset);
  rd.integer("plain_size", c.PlainSize);
  rd.integer("size", c.Size);
  rd.text("sha256", c.Hash);
  rd.text("plain_sha256", c.PlainHash);
  rd.text("key", c.Key);
  rd.text("file", c.File);
  rd.list("locations", c.Locations);
  return rd.done();
}

base::Status fromJson(const Value& v, Manifest& m) {
  Reader rd(v, "manifest");
  readManifest(rd, m);
  return rd.done();
}

base::Status fromJson(const Value& v, Snapshot& s) {
  Reader rd(v, "snapshot");
  rd.vec("chunks", s.Chunks);
  rd.boolean("imported", s.Imported);
  rd.optTime("backup_date", s.BackupDate);
  rd.text("ready_file", s.ReadyFile);
  rd.text("payload_snapshot_id", s.PayloadID);
  // Manifest members are read from the same flat object as the snapshot's own members.
  readManifest(rd, s);
  rd.time("created", s.Created);
  rd.text("file", s.File);
  rd.text("sha256", s.Hash);
  rd.integer("size", s.Size);
  rd.text("status", s.Status.text);
  rd.text("destinations", s.Destinations);
  return rd.done();
}

base::Status fromJson(const Value& v, Set& s) {
  Reader rd(v, "set");
  rd.boolean("chunked", s.Chunked);
  rd.integer("spool_max", s.SpoolMax);
  rd.text("id", s.ID);
  rd.text("name", s.Name);
  rd.list("roots", s.Roots);
  rd.list("destinations", s.To);
  rd.text("catalog_remote", s.CatalogTo);
  rd.text("compression", s.Compression);
  rd.integer("compression_level", s.Level);
  rd.text("prefix", s.Prefix);
  rd.text("storage_class", s.Class);
  rd.text("incremental_storage_class", s.IncrementalClass);
  rd.text("incremental_remote", s.Authority);
  rd.time("created", s.Created);
  // Trash is set only when the member holds a valid record; an absent or null member leaves
  // s.Trash unchanged.
  rd.optRecord("trash", s.Trash);
  return rd.done();
}

base::Status fromJson(const Value& v, Entry& e) {
  Reader rd(v, "entry");
  rd.text("path", e.Path);
  rd.text("parent", e.Parent);
  rd.text("name", e.Name);
  rd.text("type", e.Type);
  rd.integer("size", e.Size);
  rd.integer("mode", e.Mode);
  rd.integer("mtime_ns", e.ModTime);
  rd.integer("uid", e.UID);
  rd.integer("gid", e.GID);
  rd.text("link", e.Link);
  rd.text("sha256", e.Hash);
  rd.text("archive", e.Archive);
  rd.text("member", e.Member);
  // pax must be an object of texts; a missing or null member leaves e.PAX as it was.
  rd.stringMap("pax", e.PAX);
  return rd.done();
}

}  // namespace kelmor::model
