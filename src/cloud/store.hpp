#pragma once
// The seam between the backup logic and object storage: the Store interface, its
// optional capabilities, the provider table and helpers built only on the interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace kelmor::cloud {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

extern const Error ErrObjectNotFound;       // "cloud: object not found"
extern const Error ErrWriteConflict;        // "cloud: conditional write conflict"
extern const Error ErrKeyExists;            // "cloud: remote key already exists"
extern const Error ErrVersionsUnsupported;  // "cloud: remote cannot list and delete object versions"

// Metadata of one remote object; strings are empty when unknown.
struct Object {
  std::optional<base::Time> modifiedAt;
  std::string key;
  std::string version;
  std::string etag;
  std::string storageClass;
  std::string restore;
  std::string hash;
  std::string verification;
  std::string archiveStatus;
  std::string objectLockMode;
  std::string legalHold;
  std::optional<base::Time> retainUntil;
  std::int64_t size = 0;
  bool cold = false;

  // Archived in a deep tier, where the expedited retrieval tier is unavailable.
  bool deepArchive() const;
  bool operator==(const Object&) const = default;
};

base::json::Value objectToJson(const Object& o);
Result<Object> objectFromJson(const base::json::Value& v);

// What counting or deleting versions covered.
struct Freed {
  std::int64_t objects = 0;
  std::int64_t bytes = 0;
};

using Kind = std::string;

struct Capabilities {
  bool conditionalWrites = false;
  bool storageClasses = false;
  bool coldRetrieval = false;
};

// Switches that adjust the S3 client to a provider's S3 API.
struct S3Dialect {
  bool requireEndpoint = false;
  bool normalizeRegion = false;
  bool relaxedChecksums = false;
};

struct Provider {
  Kind kind;
  Capabilities capabilities;
  std::string setupHint;
  std::optional<S3Dialect> s3;
  std::vector<std::string> accessKeyVars;
  std::vector<std::string> secretKeyVars;
  std::vector<std::string> sessionTokenVars;
};

const std::vector<Provider>& providers();
// The row of a kind (exact, case-sensitive), or nullptr.
const Provider* findProvider(std::string_view kind);
bool supports(std::string_view kind);
Capabilities capabilitiesOf(std::string_view kind);
Status validateCredentials(const Provider& p);

struct CredentialValues {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
};
// The first set, non-empty variable of each list. Holds secrets: never log it.
CredentialValues credentials(const Provider& p);

// A downloaded object's content; close() releases the connection.
class ObjectReader : public base::Reader {
 public:
  virtual Status close() = 0;
};

struct Download {
  std::unique_ptr<ObjectReader> body;
  Object object;
};

// A write that reached the remote but failed afterwards (verification, changed source)
// carries what is known of the written object; find it with writtenObject(err).
struct WrittenObject : base::ErrorDetail {
  Object object;
};
Error withWrittenObject(const Error& err, const Object& written);
const Object* writtenObject(const Error& err);

class Store {
 public:
  virtual ~Store() = default;
  // Opens a version ("" = current) for reading.
  virtual Result<Download> get(const Context& ctx, const std::string& key,
                               const std::string& version) = 0;
  virtual Result<Object> head(const Context& ctx, const std::string& key,
                              const std::string& version) = 0;
  virtual const Provider& provider() const = 0;
  // Uploads the local file at path, replacing any current object.
  virtual Result<Object> put(const Context& ctx, const std::string& key, const std::string& path,
                             const std::string& storageClass) = 0;
};

// Optional capabilities; test with dynamic_cast before use.
class Creator {
 public:
  virtual ~Creator() = default;
  // Like put, but fails with ErrWriteConflict when the key exists (where supported).
  virtual Result<Object> putNew(const Context& ctx, const std::string& key,
                                const std::string& path, const std::string& storageClass) = 0;
};

class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual Status remove(const Context& ctx, const std::string& key) = 0;
};

struct ListPage {
  std::vector<Object> objects;
  std::string next;  // empty on the last page
};

class Lister {
 public:
  virtual ~Lister() = default;
  virtual Result<ListPage> list(const Context& ctx, const std::string& prefix,
                                const std::string& after) = 0;
};

class VersionDeleter {
 public:
  virtual ~VersionDeleter() = default;
  virtual Status deleteVersion(const Context& ctx, const std::string& key,
                               const std::string& version) = 0;
};

class ClassChanger {
 public:
  virtual ~ClassChanger() = default;
  virtual Result<Object> copyClass(const Context& ctx, const std::string& key,
                                   const std::string& version,
                                   const std::string& storageClass) = 0;
};

class VersionRestorer {
 public:
  virtual ~VersionRestorer() = default;
  virtual Status restoreVersion(const Context& ctx, const std::string& key,
                                const std::string& version, std::int32_t days,
                                const std::string& tier) = 0;
};

class TemporaryWriteChecker {
 public:
  virtual ~TemporaryWriteChecker() = default;
  virtual Status checkTemporaryWrites(const Context& ctx) = 0;
};

using Visit = std::function<Status(const Object&)>;

class VersionStore : public VersionDeleter {
 public:
  // Every version and delete marker under prefix; a visit error stops the walk.
  virtual Status listVersions(const Context& ctx, const std::string& prefix,
                              const Visit& visit) = 0;
};

// Writes key at most once; an existing object with the same hash and size counts as written.
Result<Object> create(const Context& ctx, Store& store, const std::string& key,
                      const std::string& path, const std::string& storageClass);
// Walks every page of a Lister.
Status list(const Context& ctx, Store& store, const std::string& prefix, const Visit& visit);

using Keep = std::function<bool(const Object&)>;
Result<Freed> countAll(const Context& ctx, Store& store, const std::string& prefix,
                       const Keep& keep = {});
// Deletes what it can; on failure the error carries the Freed counted so far (freedSoFar).
struct DeleteAllResult {
  Freed freed;
  std::optional<Error> error;
};
DeleteAllResult deleteAll(const Context& ctx, Store& store, const std::string& prefix,
                          const Keep& keep = {});

struct Digest {
  std::string hex;  // 64 lower-case hex digits
  std::int64_t bytes = 0;
};
// SHA-256 of a stream; fileSize, when known, is the meter's total.
Result<Digest> hashReader(const Context& ctx, base::Reader& stream,
                          std::optional<std::int64_t> fileSize = std::nullopt,
                          const std::string& title = "");
Result<Digest> hashFile(const Context& ctx, const std::string& path);

}  // namespace kelmor::cloud
