/*
 * Compresses and decompresses the tar stream with xz, gzip or bzip2 through liblzma, zlib and
 * libbz2, behind the Encoder and Decoder interfaces. Each writer passes the bytes of write()
 * through its library into an output buffer and forwards the result to the borrowed destination;
 * close() must be called to finish the stream. Bzip2Writer cuts the input into fixed-size pieces
 * for worker threads, which share a mutex-guarded job queue, map of finished streams and pool of
 * spare buffers, and it writes the streams back in sequence order. Decompress peeks three bytes
 * through a BufReader to pick a decoder, and each decoder pulls its input through
 * DecodingReader::fill. PlanXz and the memory helpers size the xz and bzip2 work against an
 * allowance or the context's memory budget.
 */
#include "archive/compress.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "archive/xz_guard.hpp"
#include "base/format.hpp"
#include "memory/budget.hpp"

namespace kelmor::archive {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Size of the output buffer each writer drains the codec into per step, and of the decoders' input
// buffer when xz runs on one thread.
constexpr std::size_t kOutSize = 64 * 1024;
constexpr unsigned kMaxDecoderThreads = 4;
// Input buffer of the threaded xz decoder: 1 MiB per fill instead of 64 KiB.
constexpr std::size_t kThreadedInput = 1024 * 1024;

// ---- xz -------------------------------------------------------------------------------

// The format fixes dictionary, lc/lp/pb and the check; the search settings are ours and
// written out here, because liblzma's presets change them from level to level.
lzma_options_lzma xzOptions(int level) {
  lzma_options_lzma o{};
  // For example, level 6 gives 2^21 = 2 MiB and level 9 gives 2^24 = 16 MiB.
  o.dict_size = static_cast<std::uint32_t>(XzDictionary(level));
  o.lc = 3;
  o.lp = 0;
  o.pb = 2;
  o.preset_dict = nullptr;
  o.preset_dict_size = 0;
  // Levels 1 to 3 use fast mode. Level 1 gets nice length 128 and depth 8, level 2 gets 273 and
  // 24, and level 3 gets 273 and 48.
  if (level <= 3) {
    o.mode = LZMA_MODE_FAST;
    o.mf = LZMA_MF_HC4;
    o.nice_len = level <= 1 ? 128 : 273;
    o.depth = level == 1 ? 8 : level == 2 ? 24 : 48;
  } else if (level <= 6) {
    // Hash chains with a short nice length search about twice as fast as binary trees
    // with nice length 64, for about 3% more output: xz sets the speed of a backup.
    o.mode = LZMA_MODE_NORMAL;
    o.mf = LZMA_MF_HC4;
    o.nice_len = level == 4 ? 16 : level == 5 ? 24 : 32;
    // A depth of 0 leaves the search depth to liblzma's own default for the match finder.
    o.depth = 0;
  } else {
    // The levels chosen for size keep the thorough search.
    o.mode = LZMA_MODE_NORMAL;
    o.mf = LZMA_MF_BT4;
    o.nice_len = 64;
    o.depth = 0;
  }
  return o;
}

// Block size for the threaded encoder, rounded up to whole MiB. Level 9 gives max(48 MiB, 8 MiB) =
// 48 MiB. A large sizeHint raises it to sizeHint / (kMaxXzBlocks / 2) + 1, so an input of that
// size is cut into at most about half of kMaxXzBlocks blocks. A size of 8 MiB plus one byte rounds
// up to 9 MiB.
std::uint64_t xzBlockSize(int level, std::uint64_t sizeHint) {
  // At least 8 MiB keeps 65,536 blocks above 512 GiB; bigger inputs get bigger blocks.
  std::uint64_t size = std::max<std::uint64_t>(3 * XzDictionary(level), 8 * kMiB);
  std::uint64_t forHint = sizeHint / (kMaxXzBlocks / 2) + 1;
  size = std::max(size, forHint);
  return (size + kMiB - 1) / kMiB * kMiB;
}

// Options for the threaded encoder, shared by PlanXz for its memory estimate and by
// XzWriter::init, so the plan measures the same encoder that later runs. preset is ignored because
// filters is set, and timeout 0 makes lzma_code return only when it has made progress or finished.
lzma_mt mtOptions(const lzma_filter* filters, std::uint32_t threads, std::uint64_t blockSize) {
  lzma_mt mt{};
  mt.flags = 0;
  mt.threads = threads;
  mt.block_size = blockSize;
  mt.timeout = 0;
  mt.preset = 0;
  mt.filters = filters;
  mt.check = LZMA_CHECK_CRC64;
  return mt;
}

// Turns a liblzma return code into an error that names the operation, such as "archive:
// decompress: xz: compressed data is corrupt". Codes not listed here become "internal error".
base::Error lzmaError(std::string_view what, lzma_ret r) {
  const char* text = "internal error";
  switch (r) {
    case LZMA_MEM_ERROR:
      text = "cannot allocate memory";
      break;
    case LZMA_MEMLIMIT_ERROR:
      text = "memory limit reached";
      break;
    case LZMA_FORMAT_ERROR:
      text = "file format not recognized";
      break;
    case LZMA_OPTIONS_ERROR:
      text = "unsupported options";
      break;
    case LZMA_DATA_ERROR:
      text = "compressed data is corrupt";
      break;
    case LZMA_BUF_ERROR:
      text = "unexpected end of input";
      break;
    default:
      break;
  }
  return base::Errorf("archive: %s: xz: %s", what, text);
}

class XzWriter : public base::Writer {
 public:
  explicit XzWriter(base::Writer& dst) : dst_(dst), out_(kOutSize) {}
  ~XzWriter() override { lzma_end(&strm_); }

  // A plan with one thread or fewer builds the single-threaded encoder and ignores blockSize.
  // Otherwise liblzma's threaded encoder cuts the input into plan.blockSize blocks. Both write a
  // CRC64 check.
  base::Status init(int level, const XzPlan& plan) {
    lzma_options_lzma opt = xzOptions(level);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret r;
    if (plan.threads <= 1) {
      r = lzma_stream_encoder(&strm_, filters, LZMA_CHECK_CRC64);
    } else {
      lzma_mt mt = mtOptions(filters, plan.threads, plan.blockSize);
      r = lzma_stream_encoder_mt(&strm_, &mt);
    }
    if (r != LZMA_OK) return base::fail(lzmaError("compress", r));
    return base::ok();
  }

  // The whole span is consumed before returning, in as many 64 KiB output rounds as the codec
  // needs. liblzma keeps no pointer into data after this.
  base::Status write(std::span<const unsigned char> data) override {
    strm_.next_in = data.data();
    strm_.avail_in = data.size();
    while (strm_.avail_in > 0) TRY(step(LZMA_RUN));
    return base::ok();
  }

  // Repeats LZMA_FINISH until liblzma reports the stream end, flushing every output round to dst_.
  // After the first call, later calls return ok without touching the stream.
  base::Status close() override {
    if (closed_) return base::ok();
    closed_ = true;
    strm_.next_in = nullptr;
    strm_.avail_in = 0;
    for (;;) {
      bool done = TRY(step(LZMA_FINISH));
      if (done) break;
    }
    // The destructor calls lzma_end again after close; liblzma then has nothing left to free.
    lzma_end(&strm_);
    return base::ok();
  }

 private:
  // One lzma_code call into the empty out_ buffer, whose output is written to dst_ before the
  // return code is examined. Returns true at stream end. A failed write to dst_ is reported before
  // any codec error.
  base::Result<bool> step(lzma_action action) {
    strm_.next_out = out_.data();
    strm_.avail_out = out_.size();
    lzma_ret r = lzma_code(&strm_, action);
    std::size_t n = out_.size() - strm_.avail_out;
    if (n > 0) TRY(dst_.write(std::span<const unsigned char>(out_.data(), n)));
    if (r == LZMA_STREAM_END) return true;
    if (r != LZMA_OK) return base::fail(lzmaError("compress", r));
    return false;
  }

  base::Writer& dst_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<unsigned char> out_;
  bool closed_ = false;
};

// ---- gzip -----------------------------------------------------------------------------

class GzipWriter : public base::Writer {
 public:
  explicit GzipWriter(base::Writer& dst) : dst_(dst), out_(kOutSize) {}
  ~GzipWriter() override {
    if (inited_) deflateEnd(&z_);
  }

  // Level -1 is zlib's default and 0 to 9 are its levels; anything else is refused before
  // deflateInit2. The z_stream is zeroed so zalloc, zfree and opaque are null, which makes zlib
  // use its own allocator.
  base::Status init(int level) {
    std::memset(&z_, 0, sizeof z_);
    if (level < -1 || level > 9)
      return base::fail(base::Errorf("archive: gzip: invalid compression level: %d", level));
    // Window bits 31: a gzip header and trailer around raw deflate.
    int r = deflateInit2(&z_, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) return base::fail(base::Errorf("archive: gzip: invalid compression level: %d", level));
    inited_ = true;
    return base::ok();
  }

  base::Status write(std::span<const unsigned char> data) override {
    // zlib's API takes a non-const pointer but deflate only reads next_in.
    z_.next_in = const_cast<unsigned char*>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    while (z_.avail_in > 0) TRY(step(Z_NO_FLUSH));
    return base::ok();
  }

  // Flushes with Z_FINISH until Z_STREAM_END and then frees the deflate state. inited_ guards
  // against a second close and against the destructor's deflateEnd.
  base::Status close() override {
    if (!inited_) return base::ok();
    z_.avail_in = 0;
    for (;;) {
      bool done = TRY(step(Z_FINISH));
      if (done) break;
    }
    deflateEnd(&z_);
    inited_ = false;
    return base::ok();
  }

 private:
  base::Result<bool> step(int flush) {
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    int r = deflate(&z_, flush);
    std::size_t n = out_.size() - z_.avail_out;
    if (n > 0) TRY(dst_.write(std::span<const unsigned char>(out_.data(), n)));
    if (r == Z_STREAM_END) return true;
    // Z_BUF_ERROR only means no progress was possible in this round, for example when avail_in is
    // already 0, and is not fatal.
    if (r != Z_OK && r != Z_BUF_ERROR) return base::fail("archive: compress: gzip: internal error");
    return false;
  }

  base::Writer& dst_;
  z_stream z_{};
  std::vector<unsigned char> out_;
  bool inited_ = false;
};

// ---- bzip2 ----------------------------------------------------------------------------

// The input is cut into pieces of one bzip2 block each, and every piece becomes a bzip2
// stream of its own, compressed on one of several threads; the streams are written in
// order, one after another, which every bzip2 reader takes as one file. The pieces depend
// only on the input, so the output is the same whatever the number of threads.
class Bzip2Writer : public base::Writer {
 public:
  // One worker per thread, at least one, so a thread count of 0 still compresses. window_ is twice
  // the worker count: with 4 workers, at most 8 pieces are queued, being compressed or waiting to
  // be written.
  Bzip2Writer(base::Writer& dst, int level, std::uint32_t threads)
      : dst_(dst),
        level_(level),
        piece_(Bzip2Piece(level)),
        window_(2 * std::max<std::uint32_t>(threads, 1)) {
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(threads, 1); ++i)
      workers_.emplace_back([this] { work(); });
  }
  ~Bzip2Writer() override { stop(); }

  // Each input byte is copied into current_ until it holds exactly piece_ bytes, and each full
  // piece is submitted. A 2,000,000-byte write at level 9 (piece 899,981) submits two pieces and
  // keeps 200,038 bytes for the next write or close. A failure seen by a worker is reported on the
  // next write.
  base::Status write(std::span<const unsigned char> data) override {
    if (closed_) return base::fail("archive: compress: bzip2: write after close");
    TRY(failure());
    while (!data.empty()) {
      if (current_.capacity() < piece_) current_.reserve(piece_);
      std::size_t n = std::min(data.size(), piece_ - current_.size());
      current_.insert(current_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      if (current_.size() == piece_) TRY(submit());
    }
    return base::ok();
  }

  // A failed close stays failed when called again.
  base::Status close() override {
    // The first close submits the last partial piece, drains every outstanding stream in sequence
    // order and then stops the workers. A later call only reports the recorded failure, if any.
    if (!closed_) {
      closed_ = true;
      // Empty input still makes one (empty) stream.
      base::Status st = (!current_.empty() || next_ == 0) ? submit() : base::ok();
      while (st && written_ < next_) st = writeNext();
      stop();
      if (!st) return st;
    }
    return failure();
  }

 private:
  // seq fixes where the piece's stream goes in the output, whichever worker finishes first.
  struct Job {
    std::uint64_t seq;
    std::vector<unsigned char> in;
  };

  // Hands the current piece to the workers, first writing out what the window needs.
  base::Status submit() {
    while (next_ - written_ >= window_) TRY(writeNext());
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({next_++, std::move(current_)});
      // A recycled buffer replaces the moved-out piece. It may be an old output stream, so it is
      // cleared, and write() reserves piece_ bytes if its capacity is smaller.
      current_ = takeSpare();
      current_.clear();
    }
    changed_.notify_all();
    return base::ok();
  }

  // Waits for the oldest piece and writes its stream.
  base::Status writeNext() {
    std::vector<unsigned char> out;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return failed_ || done_.contains(written_); });
      if (failed_) return base::fail(*failed_);
      out = std::move(done_[written_]);
      done_.erase(written_);
    }
    ++written_;
    base::Status st = dst_.write(out);
    std::lock_guard lock(mu_);
    // A stream that did not reach the output leaves a hole: nothing may follow it.
    if (!st) {
      if (!failed_) failed_ = st.error();
      return st;
    }
    spare_.push_back(std::move(out));
    return base::ok();
  }

  // The first failure of a piece or of the output, for every call after it.
  base::Status failure() {
    std::lock_guard lock(mu_);
    if (failed_) return base::fail(*failed_);
    return base::ok();
  }

  // libbz2 allocates its block-sorting arrays (8 bytes per block byte) for every stream.
  // One thread's streams all ask for the same sizes, so what one frees the next takes back
  // instead of mapping and faulting in fresh pages.
  struct Arena {
    // lent holds blocks handed to libbz2, free holds returned blocks kept for reuse. Each worker
    // owns its arena, so neither list needs a lock.
    std::vector<std::pair<void*, int>> free, lent;
    ~Arena() {
      for (auto& f : free) std::free(f.first);
    }
    // Reuses a free block only when its size matches exactly; otherwise it mallocs and records the
    // block as lent. A malloc failure returns null to libbz2 without recording anything.
    static void* alloc(void* self, int n, int m) {
      auto* a = static_cast<Arena*>(self);
      int size = n * m;
      for (auto it = a->free.begin(); it != a->free.end(); ++it) {
        if (it->second != size) continue;
        void* p = it->first;
        a->free.erase(it);
        a->lent.emplace_back(p, size);
        return p;
      }
      void* p = std::malloc(static_cast<std::size_t>(size));
      if (p != nullptr) a->lent.emplace_back(p, size);
      return p;
    }
    // A pointer that this arena did not lend is freed directly.
    static void release(void* self, void* p) {
      auto* a = static_cast<Arena*>(self);
      for (auto it = a->lent.begin(); it != a->lent.end(); ++it) {
        if (it->first != p) continue;
        a->free.push_back(*it);
        a->lent.erase(it);
        return;
      }
      std::free(p);
    }
  };

  // One piece as a whole stream; false when libbz2 fails.
  bool compressPiece(Arena& arena, const std::vector<unsigned char>& in,
                     std::vector<unsigned char>& out) const {
    // libbz2's bound for one block: 1% more than the input, and 600 bytes.
    out.resize(in.size() + in.size() / 100 + 600);
    bz_stream bz{};
    bz.bzalloc = Arena::alloc;
    bz.bzfree = Arena::release;
    bz.opaque = &arena;
    // Work factor 0 selects libbz2's default, and verbosity 0 keeps it silent.
    if (BZ2_bzCompressInit(&bz, level_, 0, 0) != BZ_OK) return false;
    char none = 0;  // libbz2 refuses a null source even for no bytes
    bz.next_in = in.empty() ? &none : reinterpret_cast<char*>(const_cast<unsigned char*>(in.data()));
    bz.avail_in = static_cast<unsigned>(in.size());
    bz.next_out = reinterpret_cast<char*>(out.data());
    bz.avail_out = static_cast<unsigned>(out.size());
    int r = BZ_FINISH_OK;
    while (r == BZ_FINISH_OK && bz.avail_out > 0) r = BZ2_bzCompress(&bz, BZ_FINISH);
    out.resize(out.size() - bz.avail_out);
    BZ2_bzCompressEnd(&bz);
    return r == BZ_STREAM_END;
  }

  // Runs on each worker thread until stop(). It takes the oldest queued piece, compresses it into
  // a spare buffer outside the lock, then publishes the stream under its sequence number, or the
  // first failure. It recycles the input buffer and wakes every waiter.
  void work() {
    Arena arena;
    for (;;) {
      Job job;
      std::vector<unsigned char> out;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Stopping wins over queued jobs, so pieces still queued at stop are dropped. close()
        // writes out every piece before it stops the workers.
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        out = takeSpare();
      }
      bool ok = compressPiece(arena, job.in, out);
      std::lock_guard lock(mu_);
      if (!ok) {
        if (!failed_) failed_ = base::Error("archive: compress: bzip2: internal error");
      } else {
        done_[job.seq] = std::move(out);
      }
      job.in.clear();
      spare_.push_back(std::move(job.in));
      changed_.notify_all();
    }
  }

  // A used buffer, kept at its capacity (fresh ones cost page faults); called locked.
  std::vector<unsigned char> takeSpare() {
    if (spare_.empty()) return {};
    std::vector<unsigned char> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // Sets stopping_ under the lock so no worker misses it between its check and its wait, then
  // joins every worker. Calling it twice, from close and from the destructor, joins only threads
  // that are still joinable.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

  base::Writer& dst_;
  int level_;
  std::size_t piece_;
  // Also the limit next_ - written_ that submit() keeps below, counting pieces from hand-out until
  // their streams are written.
  std::uint64_t window_;  // pieces compressed or waiting at most
  std::vector<unsigned char> current_;
  std::uint64_t next_ = 0;     // sequence number of the next piece handed out
  std::uint64_t written_ = 0;  // pieces whose streams are written
  bool closed_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  // Finished streams keyed by sequence number, filled out of order by the workers and emptied in
  // order by writeNext.
  std::map<std::uint64_t, std::vector<unsigned char>> done_;
  std::vector<std::vector<unsigned char>> spare_;  // emptied pieces and streams, for reuse
  // The first error from a worker or from dst_, reported by every later write and close.
  std::optional<base::Error> failed_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// ---- decoders -------------------------------------------------------------------------

#ifdef KELMOR_TEST_HOOKS
std::atomic<std::uint64_t> gXzAllocated{0};
#endif

// Counts every byte liblzma asks for when test hooks are compiled in, then allocates with malloc.
// The context argument is unused.
void* xzAlloc(void*, size_t nmemb, size_t size) {
#ifdef KELMOR_TEST_HOOKS
  gXzAllocated += nmemb * size;
#endif
  return std::malloc(nmemb * size);
}
void xzFree(void*, void* ptr) { std::free(ptr); }
const lzma_allocator kXzAllocator = {xzAlloc, xzFree, nullptr};

// Owns the buffered input and the stage that reads from it.
class DecodingReader : public ReadCloser {
 protected:
  // owned is null when the caller's BufReader is reused, and in_ then points at the caller's
  // reader. Otherwise in_ points into owned_, which keeps the reader alive as long as the decoder.
  DecodingReader(std::unique_ptr<BufReader> owned, BufReader* in)
      : owned_(std::move(owned)), in_(in), inBuf_(kOutSize) {}
  // Refills inBuf_ from src when it is empty; returns false at the end of the input.
  base::Result<bool> fill(base::Reader& src) {
    // Decoders set avail_ to 0 once they hand the bytes to their codec, so this refills only when
    // the codec has consumed its input. A read of 0 bytes marks the end, and later calls return
    // false without reading again.
    if (avail_ > 0) return true;
    if (inputEnd_) return false;
    std::size_t n = TRY(src.read(inBuf_));
    next_ = inBuf_.data();
    avail_ = n;
    if (n == 0) inputEnd_ = true;
    return n > 0;
  }
  std::unique_ptr<BufReader> owned_;
  BufReader* in_;
  std::vector<unsigned char> inBuf_;
  const unsigned char* next_ = nullptr;
  std::size_t avail_ = 0;
  bool inputEnd_ = false;
  bool done_ = false;
};

class XzReader : public DecodingReader {
 public:
  XzReader(std::unique_ptr<BufReader> owned, BufReader* in, std::uint64_t limit)
      : DecodingReader(std::move(owned), in), guard_(*in_, limit) {}
  ~XzReader() override { lzma_end(&strm_); }

  base::Status init(const DecoderSettings& s) {
    strm_.allocator = &kXzAllocator;
    lzma_ret r;
    // memlimit_threading is raised to at least 1. memlimit_stop at UINT64_MAX means decoding never
    // fails on memory use. LZMA_CONCATENATED makes both decoders accept xz streams that follow one
    // another.
    if (s.threads > 1) {
      // The worker threads get their input through lzma_code: larger pieces mean fewer
      // rounds between this thread and them.
      inBuf_.resize(kThreadedInput);
      lzma_mt mt{};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = s.threads;
      mt.timeout = 0;
      mt.memlimit_threading = std::max<std::uint64_t>(s.threadingMemory, 1);
      mt.memlimit_stop = UINT64_MAX;
      r = lzma_stream_decoder_mt(&strm_, &mt);
    } else {
      r = lzma_stream_decoder(&strm_, UINT64_MAX, LZMA_CONCATENATED);
    }
    if (r != LZMA_OK) return base::fail(lzmaError("decompress", r));
    return base::ok();
  }

  // Decodes until at least one byte is produced, the stream ends, or an error occurs, so a return
  // of 0 only means the end of the data. Once the input is exhausted, LZMA_FINISH lets liblzma
  // tell a complete stream from a truncated one, which comes back as an error through lzmaError.
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    if (done_ || buf.empty()) return 0;
    strm_.next_out = buf.data();
    strm_.avail_out = buf.size();
    for (;;) {
      if (strm_.avail_in == 0 && !inputEnd_) {
        bool more = TRY(fill(guard_));
        strm_.next_in = next_;
        strm_.avail_in = avail_;
        avail_ = 0;
        (void)more;
      }
      lzma_ret r = lzma_code(&strm_, inputEnd_ ? LZMA_FINISH : LZMA_RUN);
      std::size_t n = buf.size() - strm_.avail_out;
      if (r == LZMA_STREAM_END) {
        done_ = true;
        return n;
      }
      if (r != LZMA_OK) return base::fail(lzmaError("decompress", r));
      if (n > 0) return n;
    }
  }

  // Frees the decoder early; the destructor's later lzma_end finds nothing left to free.
  base::Status close() override {
    lzma_end(&strm_);
    return base::ok();
  }

 private:
  XzGuard guard_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
};

class GzipReader : public DecodingReader {
 public:
  GzipReader(std::unique_ptr<BufReader> owned, BufReader* in)
      : DecodingReader(std::move(owned), in) {}
  ~GzipReader() override {
    if (inited_) inflateEnd(&z_);
  }
  base::Status init() {
    std::memset(&z_, 0, sizeof z_);
    // Window bits 31 decode the gzip wrapper around deflate, the same format GzipWriter writes.
    if (inflateInit2(&z_, 31) != Z_OK) return base::fail("archive: decompress: gzip: internal error");
    inited_ = true;
    return base::ok();
  }

  // memberStart_ tells a clean end of input, right after a member finished, from input that runs
  // out inside a member, which is an error. Output is capped at UINT32_MAX per call because zlib
  // counts in uInt.
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    if (done_ || buf.empty()) return 0;
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), UINT32_MAX));
    std::size_t want = z_.avail_out;
    for (;;) {
      if (z_.avail_in == 0) {
        bool more = TRY(fill(*in_));
        if (!more) {
          if (memberStart_) {
            done_ = true;
            return want - z_.avail_out;
          }
          return base::fail("archive: decompress: gzip: unexpected end of data");
        }
        z_.next_in = const_cast<unsigned char*>(next_);
        z_.avail_in = static_cast<uInt>(avail_);
        avail_ = 0;
      }
      memberStart_ = false;
      int r = inflate(&z_, Z_NO_FLUSH);
      std::size_t n = want - z_.avail_out;
      if (r == Z_STREAM_END) {
        // Another member may follow.
        inflateReset(&z_);
        memberStart_ = true;
        if (n > 0) return n;
        continue;
      }
      // Z_BUF_ERROR only means no progress in this round, so the loop refills input and tries
      // again.
      if (r != Z_OK && r != Z_BUF_ERROR)
        return base::fail(base::Errorf("archive: decompress: gzip: %s",
                                       z_.msg ? z_.msg : "invalid data"));
      if (n > 0) return n;
    }
  }

 private:
  z_stream z_{};
  bool inited_ = false;
  bool memberStart_ = true;
};

class Bzip2Reader : public DecodingReader {
 public:
  Bzip2Reader(std::unique_ptr<BufReader> owned, BufReader* in)
      : DecodingReader(std::move(owned), in) {}
  ~Bzip2Reader() override {
    if (inited_) BZ2_bzDecompressEnd(&bz_);
  }
  base::Status init() {
    std::memset(&bz_, 0, sizeof bz_);
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK)
      return base::fail("archive: decompress: bzip2: internal error");
    inited_ = true;
    return base::ok();
  }

  // Follows the same pattern as the gzip reader: streamStart_ allows the input to end only between
  // streams. Each call returns once any bytes are decoded.
  base::Result<std::size_t> read(std::span<unsigned char> buf) override {
    if (done_ || buf.empty()) return 0;
    bz_.next_out = reinterpret_cast<char*>(buf.data());
    bz_.avail_out = static_cast<unsigned>(std::min<std::size_t>(buf.size(), UINT32_MAX));
    std::size_t want = bz_.avail_out;
    for (;;) {
      if (bz_.avail_in == 0) {
        bool more = TRY(fill(*in_));
        if (!more) {
          if (streamStart_) {
            done_ = true;
            return want - bz_.avail_out;
          }
          return base::fail("archive: decompress: bzip2: unexpected end of data");
        }
        bz_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(next_));
        bz_.avail_in = static_cast<unsigned>(avail_);
        avail_ = 0;
      }
      streamStart_ = false;
      int r = BZ2_bzDecompress(&bz_);
      std::size_t n = want - bz_.avail_out;
      if (r == BZ_STREAM_END) {
        // Concatenated streams, as bzip2 itself writes for parallel compressors.
        BZ2_bzDecompressEnd(&bz_);
        const char* keepNext = bz_.next_in;
        unsigned keepAvail = bz_.avail_in;
        std::memset(&bz_, 0, sizeof bz_);
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) {
          inited_ = false;
          return base::fail("archive: decompress: bzip2: internal error");
        }
        bz_.next_in = const_cast<char*>(keepNext);
        bz_.avail_in = keepAvail;
        bz_.next_out = reinterpret_cast<char*>(buf.data() + n);
        bz_.avail_out = static_cast<unsigned>(want - n);
        streamStart_ = true;
        if (n > 0) return n;
        continue;
      }
      if (r != BZ_OK) return base::fail("archive: decompress: bzip2: data is corrupt");
      if (n > 0) return n;
    }
  }

 private:
  bz_stream bz_{};
  bool inited_ = false;
  bool streamStart_ = true;
};

}  // namespace

// Level 1 gives 64 KiB and level 9 gives 16 MiB. Callers keep level in 1..9.
std::uint64_t XzDictionary(int level) { return std::uint64_t{1} << (level + 15); }

// For example, level 5 gives "mode=normal mf=hc4 nice=24 depth=0" and level 9 gives "mode=normal
// mf=bt4 nice=64 depth=0".
std::string xzSearchSettings(int level) {
  lzma_options_lzma o = xzOptions(level);
  const char* mf = o.mf == LZMA_MF_HC4 ? "hc4" : o.mf == LZMA_MF_BT4 ? "bt4" : "other";
  return base::Sprintf("mode=%s mf=%s nice=%d depth=%d",
                       o.mode == LZMA_MODE_FAST ? "fast" : "normal", mf,
                       static_cast<int>(o.nice_len), static_cast<int>(o.depth));
}

base::Result<XzPlan> PlanXz(int level, std::uint64_t allowance, std::uint32_t maxThreads,
                            std::uint64_t sizeHint) {
  if (level < 1 || level > 9) return base::fail("archive: xz compression level must be 1..9");
  lzma_options_lzma opt = xzOptions(level);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  XzPlan plan;
  plan.threads = 1;
  plan.blockSize = 0;
  // The one-thread plan's memory comes from the raw LZMA2 encoder estimate and is kept when no
  // thread count of 2 or more fits the allowance.
  plan.memory = lzma_raw_encoder_memusage(filters);
  if (plan.memory == UINT64_MAX) return base::fail("archive: xz: unsupported options");
  std::uint64_t block = xzBlockSize(level, sizeHint);
  // Tries thread counts from maxThreads down to 2 and keeps the first whose threaded encoder fits
  // the allowance. With maxThreads 0 or 1 the loop never runs and the plan keeps one thread with
  // blockSize 0.
  for (std::uint32_t t = std::max<std::uint32_t>(maxThreads, 1); t >= 2; --t) {
    lzma_mt mt = mtOptions(filters, t, block);
    std::uint64_t need = lzma_stream_encoder_mt_memusage(&mt);
    if (need != UINT64_MAX && need <= allowance) {
      plan.threads = t;
      plan.blockSize = block;
      plan.memory = need;
      break;
    }
  }
  return plan;
}

base::Result<std::unique_ptr<base::Writer>> DefaultEncoder::Compress(const base::Context& ctx,
                                                                     base::Writer& dst,
                                                                     std::string_view kind,
                                                                     int level) {
  TRY(ctx.err());
  if (kind == kXz) {
    if (level < 1 || level > 9) return base::fail("archive: xz compression level must be 1..9");
    // Without a plan the default XzPlan has one thread, so the single-threaded encoder is used.
    XzPlan plan = plan_.value_or(XzPlan{});
    auto w = std::make_unique<XzWriter>(dst);
    TRY(w->init(level, plan));
    return std::unique_ptr<base::Writer>(std::move(w));
  }
  if (kind == kGzip) {
    auto w = std::make_unique<GzipWriter>(dst);
    TRY(w->init(level));
    return std::unique_ptr<base::Writer>(std::move(w));
  }
  if (kind == kBzip2) {
    if (level < 1 || level > 9)
      return base::fail(base::Errorf("archive: bzip2: invalid compression level: %d", level));
    // The thread count is passed through as set; Bzip2Writer itself raises 0 to one worker.
    return std::unique_ptr<base::Writer>(std::make_unique<Bzip2Writer>(dst, level, bzip2Threads_));
  }
  return base::fail(base::Errorf("archive: unknown compression %q", kind));
}

std::size_t Bzip2Piece(int level) {
  // The most a block holds (libbz2's nblockMAX): the input is cut at block boundaries.
  return static_cast<std::size_t>(level) * 100000 - 19;
}

std::uint64_t Bzip2WorkerMemory(int level) {
  // libbz2's compressor (400 KB + 8 bytes per block byte) and, in the window, two pieces
  // each of input and output.
  std::uint64_t block = static_cast<std::uint64_t>(level) * 100000;
  // For level 9: 400,000 + 7,200,000 + 2 × (1,800,000 + 9,000 + 600) = 11,219,200 bytes.
  return 400000 + 8 * block + 2 * (2 * block + block / 100 + 600);
}

// Fewer bytes than a signature needs match nothing, and the result is nullopt.
std::optional<std::string_view> signatureKind(std::span<const unsigned char> h) {
  if (h.size() >= 3 && h[0] == 0xFD && h[1] == 0x37 && h[2] == 0x7A) return kXz;
  if (h.size() >= 2 && h[0] == 0x1F && h[1] == 0x8B) return kGzip;
  if (h.size() >= 3 && h[0] == 'B' && h[1] == 'Z' && h[2] == 'h') return kBzip2;
  return std::nullopt;
}

std::uint64_t decoderLimit(const base::Context& ctx) {
  return static_cast<std::uint64_t>(memory::DecoderLimit(ctx));
}

std::uint64_t decoderThreadingMemory(const base::Context& ctx) {
  std::uint64_t limit = decoderLimit(ctx);
  auto budget = memory::BudgetFrom(ctx);
  if (!budget) return limit;
  // Three quarters of the budget's total, minus the reserved free memory, floored at 0, and never
  // below the dictionary limit.
  std::int64_t usable = budget->total - budget->total / 4 - memory::kFreeReservation;
  return std::max(limit, static_cast<std::uint64_t>(std::max<std::int64_t>(usable, 0)));
}

base::Result<Decompressed> DefaultDecoder::Decompress(const base::Context& ctx,
                                                      base::Reader& src) {
  TRY(ctx.err());
  // A caller's buffered reader with room for the peek is used as it is.
  std::unique_ptr<BufReader> owned;
  // A caller's BufReader is reused only when its buffer holds at least 4096 bytes. Otherwise the
  // source is wrapped in a new BufReader that the decoder will own.
  auto* in = dynamic_cast<BufReader*>(&src);
  if (in == nullptr || in->bufferSize() < kPeekBufferSize) {
    owned = std::make_unique<BufReader>(src);
    in = owned.get();
  }
  // peek leaves the three bytes in the buffer, so the decoder reads them again as the start of the
  // stream. Fewer than three bytes means the input ended before any signature.
  auto head = TRY(in->peek(3));
  if (head.size() < 3) return base::fail(base::ErrUnexpectedEOF);
  auto kind = signatureKind(head);
  if (!kind) return base::fail("archive: unsupported compression signature");
  Decompressed out;
  out.kind = std::string(*kind);
  if (*kind == kXz) {
    std::uint64_t limit = settings_.dictionaryLimit.value_or(decoderLimit(ctx));
    auto r = std::make_unique<XzReader>(std::move(owned), in, limit);
    DecoderSettings s = settings_;
    if (s.threads == 0)
      s.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecoderThreads);
    // Threading memory is never below the dictionary limit, whether it comes from the budget or
    // from the limit itself.
    if (s.threadingMemory == 0) s.threadingMemory = std::max(decoderThreadingMemory(ctx), limit);
    TRY(r->init(s));
    out.reader = std::move(r);
    out.threaded = s.threads > 1;
  } else if (*kind == kGzip) {
    auto r = std::make_unique<GzipReader>(std::move(owned), in);
    TRY(r->init());
    out.reader = std::move(r);
  } else {
    auto r = std::make_unique<Bzip2Reader>(std::move(owned), in);
    TRY(r->init());
    out.reader = std::move(r);
  }
  return out;
}

#ifdef KELMOR_TEST_HOOKS
// Reads the counter that xzAlloc adds to, so a test can see how much memory the decoders asked
// liblzma for.
std::uint64_t xzDecoderAllocatedBytes() { return gXzAllocated.load(); }
#endif

}  // namespace kelmor::archive
