#pragma once
// AWS Signature Version 4 for S3 requests (header authentication).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmor::cloud::s3 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes all but the unreserved characters; '/' is kept when keepSlash.
std::string uriEncode(std::string_view s, bool keepSlash);

struct SigningRequest {
  std::string method;
  std::string path;     // already encoded, as sent on the request line ("/bucket/key")
  HeaderList query;     // raw (unencoded) names and values
  HeaderList headers;   // every header to sign, including host and x-amz-date
  std::string payloadHash;
};

// The canonical query string: encoded names and values, sorted, "name=value" joined by '&'.
std::string canonicalQuery(const HeaderList& query);
std::string canonicalRequest(const SigningRequest& r, std::string* signedHeaders = nullptr);
// scope = date/region/service/aws4_request
std::string stringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonical);
// Hex HMAC signature of stringToSign with the key derived from secret, date, region, service.
std::string signature(std::string_view secret, std::string_view date, std::string_view region,
                      std::string_view service, std::string_view toSign);
// The value of the Authorization header.
std::string authorization(std::string_view accessKey, std::string_view secret,
                          std::string_view region, std::string_view amzDate,
                          const SigningRequest& r);

}  // namespace kelmor::cloud::s3
