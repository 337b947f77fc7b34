/*
 * Builds the SigV4 Authorization header for S3. The canonical request joins the method, the
 * encoded path, the sorted encoded query, the lower-cased and trimmed headers in name order, the
 * list of signed header names, and the payload hash. The string to sign adds the timestamp, the
 * scope and the SHA-256 of that canonical request. A chain of HMAC-SHA256 steps over the date,
 * region, service and "aws4_request" turns the secret into the signing key, and authorization puts
 * the access key, scope, header names and hex signature together.
 */
#include "cloud/s3/sigv4.hpp"

#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/secret.hpp"

namespace kelmor::cloud::s3 {

// Each byte outside A-Z, a-z, 0-9 and "-._~" becomes %XX in upper-case hex. For example "a b/c"
// gives "a%20b%2Fc", or "a%20b/c" when keepSlash is set.
std::string uriEncode(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims and collapses runs of spaces, as the canonical header form requires.
std::string trimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Always 32 bytes, the size of a SHA-256 HMAC; the length HMAC reports is not read.
std::array<unsigned char, 32> hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string_view view(const std::array<unsigned char, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}
}  // namespace

// Names and values are encoded before sorting, and the pairs sort by name and then by value. A
// parameter with an empty value still appears, as "acl=".
std::string canonicalQuery(const HeaderList& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string canonicalRequest(const SigningRequest& r, std::string* signedHeaders) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : r.headers) hs.emplace_back(lower(k), trimValue(v));
  // A stable sort keeps headers that share a name in the order given, so their joined value keeps
  // the order in which they are sent.
  std::stable_sort(hs.begin(), hs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonHeaders, names;
  for (std::size_t i = 0; i < hs.size(); ++i) {
    // Repeated headers join their values with commas.
    if (i > 0 && hs[i].first == hs[i - 1].first) {
      // Removes the newline after the previous value, so x-a: 1 then x-a: 2 become the single line
      // "x-a:1,2". The name is listed only once among the signed headers.
      canonHeaders.pop_back();
      canonHeaders += "," + hs[i].second + "\n";
      continue;
    }
    canonHeaders += hs[i].first + ":" + hs[i].second + "\n";
    if (!names.empty()) names += ';';
    names += hs[i].first;
  }
  if (signedHeaders) *signedHeaders = names;
  return r.method + "\n" + r.path + "\n" + canonicalQuery(r.query) + "\n" + canonHeaders + "\n" +
         names + "\n" + r.payloadHash;
}

std::string stringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + std::string(scope) + "\n" +
         base::sha256Hex(canonical);
}

std::string signature(std::string_view secret, std::string_view date, std::string_view region,
                      std::string_view service, std::string_view toSign) {
  // The secret and the intermediate keys are secret material. The prefixed secret stays in a
  // SecretBuffer, and each derived key is wiped below once the next one is made; only the final
  // signature leaves this function.
  base::SecretBuffer k(std::string("AWS4") + std::string(secret));
  auto kDate = hmac(k.view(), date);
  auto kRegion = hmac(view(kDate), region);
  auto kService = hmac(view(kRegion), service);
  auto kSigning = hmac(view(kService), "aws4_request");
  auto sig = hmac(view(kSigning), toSign);
  base::secureWipe(kDate.data(), kDate.size());
  base::secureWipe(kRegion.data(), kRegion.size());
  base::secureWipe(kService.data(), kService.size());
  base::secureWipe(kSigning.data(), kSigning.size());
  return base::hexEncode(sig);
}

std::string authorization(std::string_view accessKey, std::string_view secret,
                          std::string_view region, std::string_view amzDate,
                          const SigningRequest& r) {
  // The credential scope uses only the day part, the first eight characters of amzDate; the full
  // timestamp goes into the string to sign.
  std::string date(amzDate.substr(0, 8));
  std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  std::string names;
  std::string canon = canonicalRequest(r, &names);
  std::string sig = signature(secret, date, region, "s3", stringToSign(amzDate, scope, canon));
  return "AWS4-HMAC-SHA256 Credential=" + std::string(accessKey) + "/" + scope +
         ",SignedHeaders=" + names + ",Signature=" + sig;
}

}  // namespace kelmor::cloud::s3
