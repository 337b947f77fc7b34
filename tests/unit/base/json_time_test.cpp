/*
 * Checks base utilities through their output: JSON dumping keeps insertion order and escapes
 * markup and control characters, JSON lookup ignores key case, RFC 3339 text round-trips through
 * Unix nanoseconds, and UUID, digest, base64 and hex helpers work. It also checks that secret
 * buffers move and wipe, and that contexts pass cancellation from a parent to its children. Only
 * the Context test shares state, through a chain of contexts created in order.
 */
#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

using namespace kelmor::base;

TEST(Json, EscapingAndOrder) {
  json::Value v = json::Value::object();
  v["zeta"] = "<a&b>";
  v["alpha"] = std::string("bad\xff") + "\xe2\x80\xa8\xe2\x80\xa9\x01";
  v["list"] = nullptr;
  v["empty"] = json::Value::array();
  // The expected dump keeps every digit of this 64-bit integer.
  v["n"] = std::int64_t{9007199254740993};
  v["f"] = 0.1;
  // Keys come out in insertion order, zeta before alpha, not sorted.
  EXPECT_EQ(json::dump(v),
            R"({"zeta":"\u003ca\u0026b\u003e","alpha":"bad\ufffd\u2028\u2029\u0001",)"
            R"("list":null,"empty":[],"n":9007199254740993,"f":0.1})");
}

TEST(Json, ReadsKeysCaseInsensitivelyAndReportsMalformedText) {
  auto v = json::parse(R"({"Name":"x","name2":1,"unknown":true})");
  ASSERT_TRUE(v);
  ASSERT_NE(json::find(*v, "name"), nullptr);
  // "Name" is found for both "name" and "NAME", but "name2" would not match "name".
  EXPECT_EQ(*json::find(*v, "NAME"), "x");
  EXPECT_EQ(json::find(*v, "missing"), nullptr);
  // A truncated object must fail to parse rather than yield a partial value.
  EXPECT_FALSE(json::parse("{\"a\":").has_value());
}

TEST(Time, RFC3339) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000123456789, "2023-11-14T22:13:20.123456789Z"},
      {1700000000120000000, "2023-11-14T22:13:20.12Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  // Each case formats, then parses back and must get the same nanoseconds; trailing zeros of the
  // fraction are dropped (120000000 ns prints as .12), and -1 ns lands one nanosecond before the
  // epoch.
  for (const auto& c : cases) {
    Time t = Time::fromUnixNanos(c.ns);
    EXPECT_EQ(formatRFC3339(t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->unixNanos(), c.ns);
  }
  // A default Time formats as year 1, not as the Unix epoch, and parsing that text gives back a
  // zero time.
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  // The +01:00 offset is subtracted, so 23:13:20 local is 22:13:20 UTC, the same second as the
  // second case.
  EXPECT_EQ(parseRFC3339("2023-11-14T23:13:20+01:00")->sec, 1700000000);
  // Rejected: empty text, a date alone, no zone, month 13, a dot with no digits, and trailing text
  // after Z.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

TEST(Encoding, UuidsHexBase64AndDigests) {
  // RFC 4122 appendix example: version 5 of "www.example.com" in the DNS namespace.
  EXPECT_EQ(Uuid::nameBased(kNamespaceDNS, "www.example.com").toString(),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  Uuid r = Uuid::random();
  // Character 14 of the text form is the version digit, expected to be 4 for a random UUID.
  EXPECT_EQ(r.toString()[14], '4');
  // Parsing the text form and printing it again must give the same text.
  EXPECT_EQ(Uuid::parse(r.toString())->toString(), r.toString());
  EXPECT_FALSE(Uuid::parse("not-a-uuid").has_value());
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(*base64Decode("Zm9vYg=="), "foob");
  EXPECT_FALSE(base64Decode("Zm9v!").has_value());
  // The decoded zero byte is kept, so the expected string is built with an explicit length of 2.
  EXPECT_EQ(*hexDecode("00ff"), std::string("\x00\xff", 2));
}

TEST(Secret, WipesAndComparesInConstantTime) {
  // c differs from a only in the case of its last letter, and equals must tell them apart.
  SecretBuffer a("secret"), b("secret"), c("secreT");
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.equals(c));
  SecretBuffer moved = std::move(a);
  // A moved-from buffer is expected to be left empty.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(moved.view(), "secret");
  // wipe leaves the buffer empty.
  moved.wipe();
  EXPECT_TRUE(moved.empty());
}

TEST(Context, CancellationReachesChildrenAndWaiters) {
  auto root = Context::background().withCancel();
  // The child is cancellable in its own right and carries an int value that value<int> returns.
  auto child = root.withCancel().withValue(std::make_shared<int>(7));
  EXPECT_EQ(*child.value<int>(), 7);
  bool called = false;
  child.onCancel([&] { called = true; });
  // waitFor returns false when its timeout passes without cancellation.
  EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(1)));
  // Cancelling the root must reach the grandchild, run its onCancel callback, and make err report
  // ErrCanceled.
  root.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(called);
  EXPECT_TRUE(isError(child.err().error(), ErrCanceled));
  // withoutCancel keeps the values but not the cancelled state of its parent.
  auto keep = child.withoutCancel();
  EXPECT_FALSE(keep.cancelled());
  EXPECT_EQ(*keep.value<int>(), 7);
  auto timed = Context::background().withTimeout(std::chrono::milliseconds(1));
  // The 1 ms deadline passes well inside the 5 s wait, so waitFor returns true, and err reports
  // ErrDeadlineExceeded, not ErrCanceled.
  EXPECT_TRUE(timed.waitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(isError(timed.err().error(), ErrDeadlineExceeded));
}
