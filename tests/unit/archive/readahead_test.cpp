// The read-ahead stage and the threaded extraction built on it: the same bytes and the
// same first error as reading in place, and no thread left behind on any exit.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "archive/extract.hpp"
#include "base/readahead.hpp"
#include "archive/scan.hpp"
#include "archive_test_util.hpp"

namespace kelmor::archive {
namespace {

using namespace testutil;

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Gives its bytes in pieces of a fixed size, then fails with an error of its own.
class FailingReader : public base::Reader {
 public:
  FailingReader(std::string data, std::size_t chunk, std::optional<base::Error> err)
      : data_(std::move(data)), chunk_(chunk), err_(std::move(err)) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    if (pos_ == data_.size()) {
      if (err_) return base::fail(*err_);
      return 0;
    }
    std::size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::optional<base::Error> err_;
};

// Never ends.
class EndlessReader : public base::Reader {
 public:
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    std::memset(buf.data(), 'z', buf.size());
    return buf.size();
  }
};

TEST(ReadAheadTest, SameBytesThenTheSourcesOwnError) {
  const base::Error sentinel("source broke");
  struct Case {
    std::size_t size, chunk, readSize;
    bool fails;
  };
  // Block size 4096: sizes at, around and far past the block and queue boundaries.
  std::vector<Case> cases = {
      {0, 7, 100, false},      {0, 7, 100, true},        {1, 1, 1, true},
      {4096, 4096, 4096, true}, {4097, 333, 5000, false}, {200000, 1000, 777, true},
      {200000, 65536, 65536, false},
  };
  auto ctx = base::Context::background();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.chunk) + (c.fails ? " fails" : ""));
    std::string data = sampleData(c.size, static_cast<unsigned>(c.size));
    FailingReader src(data, c.chunk, c.fails ? std::optional(sentinel) : std::nullopt);
    base::ReadAhead ahead(src, 4096, 3, ctx);
    std::string got;
    std::vector<unsigned char> buf(c.readSize);
    base::Status end = base::ok();
    for (;;) {
      auto n = ahead.read(buf);
      if (!n) {
        end = base::fail(n.error());
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, data);
    if (c.fails) {
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(base::isError(end.error(), sentinel)) << end.error().message();
      // The error stays.
      auto again = ahead.read(buf);
      ASSERT_FALSE(again.has_value());
      EXPECT_TRUE(base::isError(again.error(), sentinel));
    } else {
      EXPECT_TRUE(end.has_value());
      EXPECT_EQ(ahead.read(buf).value_or(1), 0u);
    }
  }
}

TEST(ReadAheadTest, StoppingEndsTheThreadAndCancellationReachesTheConsumer) {
  std::size_t before = threadCount();
  {
    // The reading thread waits on a full queue that nobody empties.
    EndlessReader src;
    base::ReadAhead ahead(src, 4096, 2, base::Context::background());
    std::vector<unsigned char> buf(10);
    ASSERT_EQ(ahead.read(buf).value_or(0), 10u);
    ahead.stop();
    EXPECT_FALSE(ahead.read(buf).has_value());
  }
  EXPECT_EQ(threadCount(), before);

  auto ctx = base::Context::background().withCancel();
  EndlessReader src;
  base::ReadAhead ahead(src, 4096, 2, ctx);
  ctx.cancel();
  std::vector<unsigned char> buf(4096);
  base::Status end = base::ok();
  for (int i = 0; i < 100 && end; ++i) {
    auto n = ahead.read(buf);
    if (!n) end = base::fail(n.error());
  }
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::isError(end.error(), base::ErrCanceled)) << end.error().message();
}

// Decrypts with the built-in cipher and cancels the context once `after` bytes have been
// read from the archive.
class CancellingDecryptor : public crypt::Decryptor {
 public:
  CancellingDecryptor(base::Context ctx, std::size_t after) : ctx_(std::move(ctx)), after_(after) {}
  base::Result<std::unique_ptr<base::Reader>> decrypt(const base::Context& ctx, base::Reader& in,
                                                      const base::SecretBuffer& pass) override {
    counting_ = std::make_unique<Counting>(in, *this);
    return crypt::decrypt(ctx, *counting_, pass);
  }

 private:
  struct Counting : base::Reader {
    Counting(base::Reader& in, CancellingDecryptor& d) : in_(in), d_(d) {}
    base::Result<std::size_t> read(std::span<unsigned char> buf) override {
      std::size_t n = TRY(in_.read(buf));
      d_.read_ += n;
      if (d_.read_ >= d_.after_) d_.ctx_.cancel();
      return n;
    }
    base::Reader& in_;
    CancellingDecryptor& d_;
  };
  base::Context ctx_;
  std::size_t after_;
  std::size_t read_ = 0;
  std::unique_ptr<Counting> counting_;
};

class ThreadedExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several xz blocks, so that the parallel decoder and every queue are busy when a
    // stage fails; gpg writes the encryption, without its own compression.
    ASSERT_EQ(run("cd " + dir.path() + " && mkdir -m 700 gnupg && mkdir -p src/W/d && "
                  "echo 'threaded passphrase' > pass && "
                  "head -c 1500000 /dev/urandom | base64 > src/W/d/big && "
                  "head -c 1000000 /dev/urandom > src/W/random && "
                  "for i in $(seq 1 40); do echo small $i > src/W/d/s$i; done && "
                  "tar --format=pax -C src -cf - W | xz -6 -T2 --block-size=256KiB | "
                  "gpg --batch --quiet --homedir gnupg --pinentry-mode loopback "
                  "--passphrase-file pass --s2k-count 65536 --compress-algo none --symmetric -o good.gpg"),
              0);
    good = readFile(dir / "good.gpg");
    ASSERT_GT(good.size(), 2000000u);
  }

  ExtractOptions options(const std::string& in) {
    ExtractOptions o;
    o.Input = in;
    o.Output = dir / "out/restored";
    o.Password = &pass;
    o.StripWrapper = true;
    return o;
  }

  // What the parent directory of the output holds: nothing is left there on failure.
  std::string outParent() {
    std::string out;
    run("ls -A " + dir / "out", &out);
    return out;
  }

  base::Context ctx = base::Context::background();
  base::SecretBuffer pass{std::string_view("threaded passphrase")};
  TempDir dir;
  std::string good;
};

TEST_F(ThreadedExtractTest, ExtractsAndFailsLikeReadingInPlace) {
  ASSERT_EQ(run("mkdir " + dir / "out"), 0);
  std::size_t before = threadCount();
  auto r = Extract(ctx, options(dir / "good.gpg"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->kind, "xz");
  std::string want, got;
  run("cd " + dir / "src/W" + " && find . -type f -print0 | sort -z | xargs -0 sha256sum", &want);
  run("cd " + dir / "out/restored" + " && find . -type f -print0 | sort -z | xargs -0 sha256sum",
      &got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(threadCount(), before);
  ASSERT_EQ(run("rm -rf " + dir / "out/restored"), 0);

  // Damage at the start, in the middle and at the end (the integrity check), and cuts:
  // each fails with the error the single-threaded reader gives for the same file.
  struct Case {
    std::string what;
    std::size_t at;
    bool cut;
  };
  std::size_t n = good.size();
  std::vector<Case> cases = {
      {"flip early", 600, false},   {"flip middle", n / 2, false}, {"flip last byte", n - 1, false},
      {"cut middle", n / 2, true},  {"cut last byte", n - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    if (c.cut) {
      bad.resize(c.at);
    } else {
      bad[c.at] = static_cast<char>(bad[c.at] ^ 0x20);
    }
    writeFile(dir / "bad.gpg", bad);
    auto inPlace = Validate(ctx, dir / "bad.gpg", pass);
    ASSERT_FALSE(inPlace.has_value());
    auto threaded = Extract(ctx, options(dir / "bad.gpg"));
    ASSERT_FALSE(threaded.has_value());
    EXPECT_EQ(threaded.error().message(), inPlace.error().message());
    EXPECT_EQ(outParent(), "");
    EXPECT_EQ(threadCount(), before);
  }
}

TEST_F(ThreadedExtractTest, ATarErrorOrACancellationStopsTheOtherStages) {
  ASSERT_EQ(run("mkdir " + dir / "out"), 0);
  std::size_t before = threadCount();
  // The first member is refused while megabytes are still queued behind it.
  ASSERT_EQ(run("cd " + dir.path() + " && mkfifo src/W/0fifo && "
                "tar --format=pax -C src -cf - W/0fifo W | xz -6 -T2 --block-size=256KiB | "
                "gpg --batch --quiet --homedir gnupg --pinentry-mode loopback "
                "--passphrase-file pass --s2k-count 65536 --compress-algo none --symmetric -o fifo.gpg"),
            0);
  auto refused = Extract(ctx, options(dir / "fifo.gpg"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "archive: unsupported tar entry type 54");
  EXPECT_EQ(outParent(), "");
  EXPECT_EQ(threadCount(), before);

  for (std::size_t after : {std::size_t{1}, good.size() / 3, good.size() - 10}) {
    SCOPED_TRACE(after);
    auto cancellable = ctx.withCancel();
    CancellingDecryptor decryptor(cancellable, after);
    ExtractOptions o = options(dir / "good.gpg");
    o.Decryptor = &decryptor;
    auto r = Extract(cancellable, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::isError(r.error(), base::ErrCanceled)) << r.error().message();
    EXPECT_EQ(outParent(), "");
    EXPECT_EQ(threadCount(), before);
  }
}

// A directory that a later member replaces is not trusted as an ancestor afterwards.
TEST(ExtractOverlayTest, AReplacedDirectoryIsCheckedAgain) {
  TempDir dir;
  ASSERT_EQ(run("cd " + dir.path() + " && mkdir -p W/a W/d target && echo x > W/a/x && "
                "tar -cf t.tar W/a W/a/x && rm -r W/a && ln -s d W/a && echo y > W/d/y && "
                "tar -rf t.tar W/a W/a/y && xz t.tar"),
            0);
  ExtractOptions o;
  o.Input = dir / "t.tar.xz";
  o.StripWrapper = true;
  o.Overlay = true;
  model::Manifest m;
  auto r = ExtractInto(base::Context::background(), dir / "target", m, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "archive: non-directory ancestor a");
}

}  // namespace
}  // namespace kelmor::archive
