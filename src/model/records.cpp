/*
 * Derives a remote's identity: a URL-namespace name-based UUID over its location fields.
 */
#include "model/records.hpp"

#include "base/encoding.hpp"

namespace kelmor::model {

std::string Remote::Identity() const {
  std::string name;
  name.reserve(Kind.size() + Bucket.size() + Endpoint.size() + Region.size() + 3);
  name += Kind;
  // NUL separators keep field boundaries apart, so bucket "ab" with endpoint "c" never matches
  // bucket "a" with endpoint "bc".
  name += '\0';
  name += Bucket;
  name += '\0';
  name += Endpoint;
  name += '\0';
  name += Region;
  return base::Uuid::nameBased(base::kNamespaceURL, name).toString();
}

}  // namespace kelmor::model
