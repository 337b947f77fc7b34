/*
 * Tests the passphrase-only OpenPGP encrypt and decrypt streams: round trips over many sizes and
 * chunkings, refusal of empty passphrases and cancelled contexts, wrong-passphrase, tampering and
 * truncation errors, hand-built messages showing the integrity rules, the bulk CFB decrypter
 * against OpenSSL, and S2K key derivation against a direct SHA-1 computation. Sink and Source are
 * in-memory writer and reader, and seal and unseal wrap encrypt and decrypt around them. The
 * GpgInterop suite runs the gpg binary in a private home directory created once per suite, and
 * checks that each side reads what the other writes and that gpg lists exactly the packets
 * expected.
 */
#include "crypt/cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "crypt/evp.hpp"
#include "crypt/packet.hpp"
#include "crypt/s2k.hpp"

using namespace kelmor;
using base::Context;
using base::SecretBuffer;
using Bytes = std::vector<unsigned char>;

namespace {

// Collects everything written. The closed flag lets seal check that closing the encrypting writer
// leaves the underlying writer open.
class Sink : public base::Writer {
 public:
  base::Status write(std::span<const unsigned char> d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return base::ok();
  }
  base::Status close() override {
    closed = true;
    return base::ok();
  }
  Bytes bytes;
  bool closed = false;
};

// Serves at most `step` bytes per read, to exercise reassembly across reads.
class Source : public base::Reader {
 public:
  Source(const Bytes& b, std::size_t step = SIZE_MAX) : b_(b), step_(step) {}
  // Returns the smallest of the requested size, the bytes left and the step, so a read at the end
  // returns 0, which unseal treats as end of input. Only a reference to the bytes is held, so the
  // vector must outlive the Source.
  base::Result<std::size_t> read(std::span<unsigned char> out) override {
    const std::size_t n = std::min({out.size(), b_.size() - pos_, step_});
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
  std::size_t step_;
};

Bytes randomData(std::size_t n, unsigned seed) {
  // A fixed seed makes the data repeatable, so a failing case can be reproduced exactly.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// Compressible text, so that gpg's compression packets carry real work.
Bytes textData(std::size_t n) {
  Bytes b;
  // Numbered lines are appended until at least n bytes exist, then the result is cut to exactly n,
  // possibly mid-line.
  for (std::size_t i = 0; b.size() < n; ++i) {
    std::string line = "line " + std::to_string(i) + " of some fairly repetitive text\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  b.resize(n);
  return b;
}

Bytes seal(const Bytes& plain, const SecretBuffer& pass, std::size_t writeStep = SIZE_MAX) {
  Sink sink;
  auto w = crypt::encrypt(Context::background(), sink, pass);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  // Writes the plaintext in writeStep pieces, with the last piece shorter. For empty plaintext the
  // loop never runs and only close produces output.
  for (std::size_t at = 0; at < plain.size(); at += writeStep) {
    const std::size_t n = std::min(writeStep, plain.size() - at);
    EXPECT_TRUE((*w)->write(std::span(plain).subspan(at, n)).has_value());
  }
  EXPECT_TRUE((*w)->close().has_value());
  EXPECT_FALSE(sink.closed) << "close must not close the underlying writer";
  return sink.bytes;
}

// Decrypts and reads to the end; the content counts only when the last read returned 0.
base::Result<Bytes> unseal(const Bytes& sealed, const SecretBuffer& pass,
                           std::size_t inStep = SIZE_MAX, std::size_t readSize = 65536) {
  // TRY returns any open or read error from unseal at once, so partial output is never returned as
  // success.
  Source src(sealed, inStep);
  auto r = TRY(crypt::decrypt(Context::background(), src, pass));
  Bytes out, buf(readSize);
  for (;;) {
    const std::size_t n = TRY(r->read(buf));
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

const SecretBuffer& pass() {
  // Function-local static, built once and shared by every test that uses the default passphrase.
  static const SecretBuffer p("correct horse battery staple");
  return p;
}

TEST(Crypt, RoundTripsAcrossSizesAndChunkings) {
  struct Case {
    std::size_t size, writeStep, inStep, readSize;
  };
  // The 6 subtracted is the literal packet's own header with an empty name, so a plaintext of
  // 65536 - 6 bytes fills one 65536-byte chunk exactly. Adding one byte spills into a second
  // chunk. The last case uses steps that never line up with chunk boundaries.
  const Case cases[] = {
      {0, SIZE_MAX, SIZE_MAX, 65536},      // empty literal, definite lengths only
      {1, SIZE_MAX, 1, 1},                 // byte-at-a-time input and reads
      {65536 - 6, 7, 3, 100},              // literal fills exactly one chunk
      {65536 - 6 + 1, SIZE_MAX, 5000, 1},  // one byte into the second chunk
      {3 * 1024 * 1024 + 17, 4093, 70001, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes plain = randomData(c.size, static_cast<unsigned>(c.size));
    const Bytes sealed = seal(plain, pass(), c.writeStep);
    auto back = unseal(sealed, pass(), c.inStep, c.readSize);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Crypt, RefusesEmptyPassphraseAndCancelledContext) {
  Sink sink;
  // An empty SecretBuffer is refused when the writer is created, before anything is produced.
  auto w = crypt::encrypt(Context::background(), sink, SecretBuffer());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "crypt: empty passphrase");

  Context ctx = Context::background().withCancel();
  ctx.cancel();
  // A context cancelled before the call fails encrypt with ErrCanceled, and nothing reaches the
  // sink.
  auto w2 = crypt::encrypt(ctx, sink, pass());
  ASSERT_FALSE(w2.has_value());
  EXPECT_TRUE(base::isError(w2.error(), base::ErrCanceled));
  EXPECT_TRUE(sink.bytes.empty());

  const Bytes sealed = seal(randomData(200000, 1), pass());
  Source src(sealed);
  // Decrypt checks the context when it opens, before returning a reader.
  auto r = crypt::decrypt(ctx, src, pass());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::isError(r.error(), base::ErrCanceled));

  // Cancelling mid-stream fails the next read.
  Context live = Context::background().withCancel();
  Source src2(sealed);
  auto r2 = crypt::decrypt(live, src2, pass());
  ASSERT_TRUE(r2.has_value());
  Bytes buf(1000);
  // The first read succeeds while the context is live, so the later failure comes only from the
  // cancel.
  ASSERT_TRUE((*r2)->read(buf).has_value());
  live.cancel();
  auto n = (*r2)->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::isError(n.error(), base::ErrCanceled));
}

TEST(Crypt, WrongPassphraseIsReportedAtOpen) {
  const Bytes sealed = seal(randomData(1000, 2), pass());
  auto r = unseal(sealed, SecretBuffer("wrong"));
  ASSERT_FALSE(r.has_value());
  // The inner error is wrapped with a "crypt: decrypt:" prefix, yet isError still matches the
  // sentinel through the wrapping.
  EXPECT_EQ(r.error().message(), "crypt: decrypt: crypt: incorrect passphrase");
  EXPECT_TRUE(base::isError(r.error(), crypt::ErrIncorrectPassphrase));
}

// Every single-byte change in the ciphertext is caught, and never as a clean end.
TEST(Crypt, TamperingAndTruncationNeverEndCleanly) {
  const Bytes plain = randomData(200000, 3);
  const Bytes sealed = seal(plain, pass());
  // Positions: the session key packet, the SEIPD header, the encrypted prefix, literal
  // header, middle of the data, a chunk boundary, the MDC itself.
  const std::size_t n = sealed.size();
  // In CFB each ciphertext byte maps to the plaintext byte at the same offset. The trailing MDC
  // packet is 22 bytes, 2 of header plus a 20-byte SHA-1, so n - 21 falls in its header and n - 1
  // in its digest.
  const std::size_t positions[] = {5, 20, 48, 50, 60, 1000, 65536 + 48, n / 2, n - 21, n - 1};
  for (std::size_t at : positions) {
    SCOPED_TRACE(at);
    Bytes bad = sealed;
    bad[at] ^= 0x01;
    auto r = unseal(bad, pass());
    EXPECT_FALSE(r.has_value());
  }
  // Data and MDC flips are integrity failures, reported by the last read.
  for (std::size_t at : {n / 2, n - 1, n - 15}) {
    Bytes bad = sealed;
    bad[at] ^= 0x80;
    Source src(bad);
    auto r = crypt::decrypt(Context::background(), src, pass());
    ASSERT_TRUE(r.has_value());
    Bytes buf(65536);
    base::Result<std::size_t> got;
    // The body is empty on purpose: the condition reads until an error or a 0-byte read.
    while ((got = (*r)->read(buf)) && *got > 0) {
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::isError(got.error(), crypt::ErrIntegrity)) << got.error().message();
    // The failure is sticky.
    EXPECT_FALSE((*r)->read(buf).has_value());
  }
  // Cuts at many points, from empty input through the headers and the middle to the start of the
  // MDC (n - 22), must all fail.
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{10}, std::size_t{47}, std::size_t{60}, n / 2, n - 22, n - 1}) {
    SCOPED_TRACE(keep);
    Bytes cut(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(keep));
    auto r = unseal(cut, pass());
    ASSERT_FALSE(r.has_value());
  }
  Bytes cut(sealed.begin(), sealed.end() - 1);
  // Losing only the last byte is reported specifically as ErrTruncated.
  EXPECT_TRUE(base::isError(unseal(cut, pass()).error(), crypt::ErrTruncated));

  Bytes trailing = sealed;
  // One extra packet header byte after a complete message is refused. The message has no "crypt:
  // decrypt:" prefix, so the check happens during reads and not at open.
  trailing.push_back(0xC0 | 10);
  EXPECT_EQ(unseal(trailing, pass()).error().message(), "crypt: unexpected data after message");
}

// Builds a message by hand: SKESK without an encrypted session key (salted S2K, SHA-256,
// AES-128) and an encrypted packet of the given tag over `inner`, with an optional MDC.
Bytes handMade(std::uint8_t tag, const Bytes& inner, bool mdc) {
  using namespace crypt::internal;
  // Salted S2K with SHA-256 and a fixed salt. The passphrase-derived key serves directly as the
  // session key.
  S2k s2k{kS2kSalted, kHashSha256, {1, 2, 3, 4, 5, 6, 7, 8}, 0};
  unsigned char key[16];
  EXPECT_TRUE(deriveKey(s2k, pass().span(), key).has_value());
  // The SKESK body is 12 bytes: four one-byte fields (version, cipher, S2K type, hash) plus the
  // 8-byte salt, with no encrypted session key after them.
  Bytes out = {0xC0 | kTagSkesk, 12, 4, kCipherAes128, kS2kSalted, kHashSha256};
  out.insert(out.end(), s2k.salt.begin(), s2k.salt.end());

  // The OpenPGP CFB prefix is 16 random bytes followed by a repeat of the last two. The decrypter
  // compares the repeat to spot a wrong key early.
  Bytes plain = randomData(16, 9);
  plain.push_back(plain[14]);
  plain.push_back(plain[15]);
  plain.insert(plain.end(), inner.begin(), inner.end());
  // MDC packet header, then SHA-1 over everything before the digest, including the prefix and
  // these two header bytes.
  if (mdc) {
    plain.push_back(0xD3);
    plain.push_back(0x14);
    unsigned char digest[20];
    EVP_Digest(plain.data(), plain.size(), digest, nullptr, EVP_sha1(), nullptr);
    plain.insert(plain.end(), digest, digest + 20);
  }
  // The third argument selects encryption here; the reference in the bulk test passes false to
  // decrypt.
  auto ctx = newCfb(kCipherAes128, key, true);
  Bytes body;
  // The SEIPD body starts with a version byte of 1 that stays outside the encryption. The older
  // packet type has no such byte.
  if (tag == kTagSeipd) body.push_back(1);
  const std::size_t at = body.size();
  body.resize(at + plain.size());
  EXPECT_TRUE(cfb(ctx->get(), body.data() + at, plain.data(), plain.size()));
  unsigned char len[5];
  out.push_back(static_cast<unsigned char>(0xC0 | tag));
  // encodeLength fills len and returns how many bytes it used.
  out.insert(out.end(), len, len + encodeLength(body.size(), len));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes literal(const std::string& text) {
  // A literal packet whose length is a single byte, so only short texts fit. The name "abc" and
  // the date fields are fixed.
  Bytes b = {
      0xC0 | 11, static_cast<unsigned char>(6 + 3 + text.size()), 'b', 3, 'a', 'b', 'c', 0x5F, 0, 0,
      0};
  for (char c : text) b.push_back(static_cast<unsigned char>(c));
  return b;
}

TEST(Crypt, HandMadeMessagesShowTheIntegrityRules) {
  using namespace crypt::internal;
  auto good = unseal(handMade(kTagSeipd, literal("hello"), true), pass());
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(std::string(good->begin(), good->end()), "hello");

  // A SEIPD packet whose plaintext does not end in an MDC packet.
  auto noMdc = unseal(handMade(kTagSeipd, literal(std::string(100, 'x')), false), pass());
  ASSERT_FALSE(noMdc.has_value());
  EXPECT_TRUE(base::isError(noMdc.error(), crypt::ErrIntegrity)) << noMdc.error().message();

  // The old packet without integrity protection is refused before any decryption.
  auto old = unseal(handMade(kTagSymmetric, literal("hello"), false), pass());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(),
            "crypt: decrypt: crypt: encrypted data without integrity protection is refused");

  // Only signatures or markers may follow the literal data.
  Bytes twoLiterals = literal("a");
  Bytes second = literal("b");
  twoLiterals.insert(twoLiterals.end(), second.begin(), second.end());
  // The second literal packet is refused outright, even though the MDC covering both is correct.
  auto two = unseal(handMade(kTagSeipd, twoLiterals, true), pass());
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "crypt: unexpected packet type 11 after literal data");

  // Without the session key, no passphrase opens it (wrong key detected by quick check).
  auto wrong = unseal(handMade(kTagSeipd, literal("hello"), true), SecretBuffer("nope"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(base::isError(wrong.error(), crypt::ErrIncorrectPassphrase));

  // Plain OpenPGP data and junk are not messages.
  EXPECT_EQ(unseal(literal("x"), pass()).error().message(),
            "crypt: decrypt: crypt: message is not encrypted");
  EXPECT_EQ(unseal(Bytes{'B', 'Z', 'h'}, pass()).error().message(),
            "crypt: decrypt: crypt: invalid packet header");
  EXPECT_EQ(unseal(Bytes{}, pass()).error().message(), "crypt: decrypt: crypt: no encrypted data");
}

// The bulk decrypter against OpenSSL's own CFB, for each key size, with the message cut
// into pieces that start and end anywhere within a block, in place and not.
TEST(Crypt, BulkCfbDecryptionMatchesPlainCfb) {
  // A reference decryption through OpenSSL's CFB is compared with CfbDecrypter fed in pieces.
  // After the first five pieces the offsets are 1, 18, 20, 35 and 51, none on a 16-byte block
  // edge. A zero-length update is included, and the final call takes the remaining 200000 - 135621
  // = 64379 bytes. The in-place pass uses one buffer as both input and output.
  std::mt19937 rng(7);
  Bytes cipher(200000);
  for (auto& b : cipher) b = static_cast<unsigned char>(rng());
  for (std::uint8_t algo : {crypt::internal::kCipherAes128, crypt::internal::kCipherAes192,
                             crypt::internal::kCipherAes256}) {
    SCOPED_TRACE(static_cast<int>(algo));
    unsigned char key[32];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    auto ref = crypt::internal::newCfb(algo, key, false);
    ASSERT_TRUE(ref);
    Bytes want(cipher.size());
    ASSERT_TRUE(crypt::internal::cfb(ref->get(), want.data(), cipher.data(), cipher.size()));
    for (bool inPlace : {false, true}) {
      auto dec = crypt::internal::CfbDecrypter::open(algo, key);
      ASSERT_TRUE(dec);
      Bytes got = inPlace ? cipher : Bytes(cipher.size());
      std::size_t at = 0;
      for (std::size_t piece : {1, 17, 2, 15, 16, 65536 + 3, 31, 0, 70000}) {
        // Clamping keeps every piece within the buffer whatever the list contains.
        piece = std::min(piece, cipher.size() - at);
        ASSERT_TRUE(dec->update(got.data() + at, (inPlace ? got.data() : cipher.data()) + at, piece));
        at += piece;
      }
      ASSERT_TRUE(dec->update(got.data() + at, (inPlace ? got.data() : cipher.data()) + at,
                              cipher.size() - at));
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Crypt, KeyDerivationMatchesAnIndependentComputation) {
  using namespace crypt::internal;
  // The count byte decodes as (16 + low nibble) << (high nibble + 6). For 0xFF that is 31 << 21 =
  // 65011712, for 0x60 it is 16 << 12 = 65536, and for 0x10 it is 16 << 7 = 2048.
  EXPECT_EQ(s2kCount(0xFF), 65011712u);
  EXPECT_EQ(s2kCount(0x60), 65536u);
  // Iterated S2K with a count that is not a multiple of salt+passphrase, and a key longer
  // than the SHA-1 digest (second context preloaded with one zero byte).
  S2k s2k{kS2kIterated, kHashSha1, {9, 8, 7, 6, 5, 4, 3, 2}, 0x10};  // 2048 bytes
  // Salt plus passphrase is 8 + 21 = 29 bytes, and 2048 = 70 * 29 + 18, so the hashed stream ends
  // partway through a repetition.
  const std::string p = "abcdefghijklmnopqrstu";                     // period 29
  unsigned char key[32];
  ASSERT_TRUE(deriveKey(s2k, base::asBytes(p), key).has_value());
  std::string stream;
  // Builds the same salt-and-passphrase stream independently and cuts it to the 2048-byte count.
  while (stream.size() < 2048) {
    stream.append(reinterpret_cast<const char*>(s2k.salt.data()), 8);
    stream += p;
  }
  stream.resize(2048);
  unsigned char d1[20], d2[20];
  EVP_Digest(stream.data(), stream.size(), d1, nullptr, EVP_sha1(), nullptr);
  // A 32-byte key needs more than one 20-byte SHA-1 digest. The second hash runs over a zero byte
  // and then the stream, and supplies the last 12 key bytes.
  std::string zeroed = std::string(1, '\0') + stream;
  EVP_Digest(zeroed.data(), zeroed.size(), d2, nullptr, EVP_sha1(), nullptr);
  EXPECT_EQ(Bytes(key, key + 20), Bytes(d1, d1 + 20));
  EXPECT_EQ(Bytes(key + 20, key + 32), Bytes(d2, d2 + 12));
}

// ---- interoperability with the real gpg ----

class GpgInterop : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The home directory is limited to its owner before gpg uses it.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kelmor-crypt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/home");
    std::filesystem::permissions(dir_ + "/home", std::filesystem::perms::owner_all);
  }
  static void TearDownTestSuite() {
    // Stops any gpg helper processes started for this home before the directory is removed.
    sh("gpgconf --homedir " + dir_ + "/home --kill all >/dev/null 2>&1");
    std::filesystem::remove_all(dir_);
  }

  static int sh(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    // Returns the command's exit status, or -1 when the shell did not exit normally, for example
    // when a signal killed it.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }
  static void put(const std::string& name, const Bytes& b) {
    std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  static Bytes get(const std::string& name) {
    std::ifstream f(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // gpg with a private home, the passphrase from a file and no passphrase cache.
  static std::string gpg(const SecretBuffer& p) {
    // The passphrase file is rewritten on every call. The returned command prefix ends in a space
    // so that options can follow directly.
    put("pass", Bytes(p.data(), p.data() + p.size()));
    return "gpg --homedir " + dir_ + "/home --batch --yes --quiet --no-symkey-cache " +
           "--pinentry-mode loopback --passphrase-file " + path("pass") + " ";
  }

  // Shared by all the static helpers; SetUpTestSuite sets it once.
  static inline std::string dir_;
};

TEST_F(GpgInterop, GpgDecryptsWhatWeWrite) {
  // A 301-character passphrase, alongside empty, small and multi-chunk plaintexts.
  const SecretBuffer longPass(std::string(300, 'k') + "!");
  struct Case {
    std::size_t size;
    const SecretBuffer* p;
  };
  const Case cases[] = {
      {0, &pass()}, {100, &pass()}, {5 * 1024 * 1024 + 3, &pass()}, {70000, &longPass}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes plain = randomData(c.size, 7);
    put("ours.gpg", seal(plain, *c.p));
    // gpg must exit with status 0, and its output must match the plaintext byte for byte.
    ASSERT_EQ(sh(gpg(*c.p) + "-o " + path("ours.out") + " -d " + path("ours.gpg")), 0);
    EXPECT_EQ(get("ours.out"), plain);
  }
}

TEST_F(GpgInterop, ListPacketsShowsExactlyTheWrittenSequence) {
  put("seq.gpg", seal(randomData(300000, 8), pass()));
  ASSERT_EQ(
      sh(gpg(pass()) + "--list-packets " + path("seq.gpg") + " >" + path("seq.txt") + " 2>&1"), 0);
  const Bytes raw = get("seq.txt");
  const std::string out(raw.begin(), raw.end());
  // Packet lines look like "# off=48 ctb=d2 tag=18 hlen=2 plen=0 partial new-ctb".
  std::vector<std::string> packets;
  std::istringstream lines(out);
  // Keeps the tag number from each packet line. Expecting exactly 3, 18 and 11 in that order shows
  // that no compression or other extra packet is written.
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" tag=");
    if (line.starts_with("# off=") && at != std::string::npos)
      packets.push_back(line.substr(at + 5, line.find(' ', at + 5) - (at + 5)));
  }
  EXPECT_EQ(packets, (std::vector<std::string>{"3", "18", "11"})) << out;
  EXPECT_NE(out.find(":symkey enc packet: version 4, cipher 9, aead 0,s2k 3, hash 10, "
                     "seskey 256 bits"),
            std::string::npos)
      << out;
  // The listed count matches s2kCount(0xFF) checked above.
  EXPECT_NE(out.find("count 65011712 (255)"), std::string::npos) << out;
  EXPECT_NE(out.find("tag=18 hlen=2 plen=0 partial new-ctb"), std::string::npos) << out;
  EXPECT_NE(out.find("mdc_method: 2"), std::string::npos) << out;
  EXPECT_NE(out.find("mode b (62), created 0, name=\"\","), std::string::npos) << out;
  EXPECT_EQ(out.find("compressed"), std::string::npos) << out;
  EXPECT_EQ(out.find("aead 1"), std::string::npos) << out;
}

TEST_F(GpgInterop, WeReadWhatGpgSymmetricWrites) {
  // Compressible text, so that the compression variants produce real compressed packets that
  // unseal must expand.
  const Bytes plain = textData(2 * 1024 * 1024 + 11);
  put("plain", plain);
  const char* variants[] = {
      "",  // gpg's defaults
      "--cipher-algo AES128",
      "--cipher-algo AES192",
      "--s2k-mode 0",
      "--s2k-mode 1 --s2k-digest-algo SHA256",
      "--s2k-mode 3 --s2k-digest-algo SHA1 --s2k-count 1024",
      "--s2k-digest-algo SHA512 --cipher-algo AES256",
      "--compress-algo zip",
      "--compress-algo zlib",
      "--compress-algo bzip2",
      "--compress-algo none",
  };
  // Each variant changes the cipher, the S2K mode, hash or count, or the compression algorithm
  // used by gpg.
  for (const char* v : variants) {
    SCOPED_TRACE(v);
    ASSERT_EQ(sh(gpg(pass()) + v + " -o " + path("theirs.gpg") + " --symmetric " + path("plain") +
                 " 2>/dev/null"),
              0);
    auto back = unseal(get("theirs.gpg"), pass());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == plain);
  }
  // Streamed input (partial-length literal packet), and a 300-byte passphrase.
  const SecretBuffer longPass(std::string(300, 'q'));
  // Feeding gpg through a pipe makes it stream the input (see the comment above).
  ASSERT_EQ(sh("cat " + path("plain") + " | " + gpg(longPass) + "-o " + path("piped.gpg") +
               " --symmetric"),
            0);
  // Input arrives 999 bytes at a time, so packet headers and partial-length chunks are split
  // across reads.
  auto piped = unseal(get("piped.gpg"), longPass, 999);
  ASSERT_TRUE(piped.has_value()) << piped.error().message();
  EXPECT_TRUE(*piped == plain);

  // A message written by gpg under another passphrase is reported the same way as one written
  // here.
  auto wrong = unseal(get("piped.gpg"), pass());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "crypt: decrypt: crypt: incorrect passphrase");
}

TEST_F(GpgInterop, RefusesGpgOutputWithoutIntegrityProtectionAndTamperedData) {
  put("small", textData(5000));
  // The --rfc2440 option makes gpg write the older encrypted packet without an MDC, which decrypt
  // refuses at open.
  ASSERT_EQ(sh(gpg(pass()) + "--rfc2440 --cipher-algo AES256 -o " + path("old.gpg") +
               " --symmetric " + path("small") + " 2>/dev/null"),
            0);
  auto old = unseal(get("old.gpg"), pass());
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().message(),
            "crypt: decrypt: crypt: encrypted data without integrity protection is refused");

  // A compressed gpg message with a flipped byte in the middle fails, as the integrity
  // check or as garbled packets, but never ends cleanly.
  put("big", textData(300000));
  ASSERT_EQ(
      sh(gpg(pass()) + "--compress-algo zlib -o " + path("z.gpg") + " --symmetric " + path("big")),
      0);
  Bytes z = get("z.gpg");
  // Flips one bit in the middle and near the end of a zlib-compressed message. Each flip must end
  // in a failure matching ErrIntegrity.
  for (std::size_t at : {z.size() / 2, z.size() - 30, z.size() - 5}) {
    Bytes bad = z;
    bad[at] ^= 0x04;
    auto r = unseal(bad, pass());
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_TRUE(base::isError(r.error(), crypt::ErrIntegrity)) << r.error().message();
  }
}

}  // namespace
