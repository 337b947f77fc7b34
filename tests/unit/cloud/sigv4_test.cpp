// The signer against AWS's published S3 signature examples (examplebucket, 2013-05-24).
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "cloud/s3/sigv4.hpp"

using namespace kelmor::cloud::s3;

namespace {
constexpr const char* kAccess = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kDate = "20130524T000000Z";
constexpr const char* kHost = "examplebucket.s3.amazonaws.com";
constexpr const char* kScope = "20130524/us-east-1/s3/aws4_request";

SigningRequest get(std::string path, HeaderList query, HeaderList extra) {
  SigningRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = {{"Host", kHost}, {"x-amz-date", kDate}, {"x-amz-content-sha256", std::string(kEmptySha256)}};
  for (auto& h : extra) r.headers.push_back(h);
  r.payloadHash = kEmptySha256;
  return r;
}
}  // namespace

TEST(SigV4, GetObjectWithRangeMatchesEveryPublishedStep) {
  SigningRequest r = get("/test.txt", {}, {{"Range", "bytes=0-9"}});
  std::string canon = canonicalRequest(r);
  EXPECT_EQ(canon,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string sts = stringToSign(kDate, kScope, canon);
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(signature(kSecret, "20130524", "us-east-1", "s3", sts),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(authorization(kAccess, kSecret, "us-east-1", kDate, r),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PutObjectWithEscapedKeyDateAndStorageClass) {
  std::string body = "Welcome to Amazon S3.";
  std::string hash = kelmor::base::sha256Hex(body);
  ASSERT_EQ(hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SigningRequest r;
  r.method = "PUT";
  r.path = "/" + uriEncode("test$file.text", true);
  EXPECT_EQ(r.path, "/test%24file.text");
  r.headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", kHost}, {"x-amz-date", kDate},
               {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", hash}};
  r.payloadHash = hash;
  std::string canon = canonicalRequest(r);
  EXPECT_EQ(stringToSign(kDate, kScope, canon),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "9e0e90d9c76de8fa5b200d8c849cd5b8dc7a3be3951ddb7f6a76b4158342019d");
  EXPECT_NE(authorization(kAccess, kSecret, "us-east-1", kDate, r)
                .find("SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
                      "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"),
            std::string::npos);
}

TEST(SigV4, BucketSubresourceAndListingQueries) {
  struct Case {
    HeaderList query;
    std::string canonicalQuery;
    std::string signature;
  } cases[] = {
      {{{"lifecycle", ""}}, "lifecycle=", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {{{"prefix", "J"}, {"max-keys", "2"}}, "max-keys=2&prefix=J",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SigningRequest r = get("/", c.query, {});
    EXPECT_EQ(canonicalQuery(r.query), c.canonicalQuery);
    std::string auth = authorization(kAccess, kSecret, "us-east-1", kDate, r);
    EXPECT_EQ(auth.substr(auth.find("Signature=") + 10), c.signature) << c.canonicalQuery;
  }
}

TEST(SigV4, UriEncoding) {
  EXPECT_EQ(uriEncode("a b/c~d_e.f-g", true), "a%20b/c~d_e.f-g");
  EXPECT_EQ(uriEncode("bucket/key", false), "bucket%2Fkey");
  EXPECT_EQ(uriEncode("é+=", false), "%C3%A9%2B%3D");
}
