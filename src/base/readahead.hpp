#pragma once
// A reader that reads its source on a thread of its own, a few blocks ahead of its
// consumer. Stacked, it lets the stages of archive reading (decryption, decompression,
// tar parsing and file output) run on separate cores with a bounded amount of memory
// between them; before an upload, it keeps the file's reads off the hashing thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/io.hpp"

namespace kelmor::base {

class ReadAhead : public base::Reader {
 public:
  // src is borrowed; only the reading thread uses it until join() has returned. At most
  // depth blocks of blockSize bytes wait for the consumer.
  ReadAhead(base::Reader& src, std::size_t blockSize, std::size_t depth, base::Context ctx);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The source's bytes in order; its error in the place it happened, after the bytes read
  // before it; 0 at its end.
  base::Result<std::size_t> read(std::span<unsigned char> buf) override;
  // As read, but without a copy: up to max of the next bytes, where the reading thread put
  // them. They stay valid until the next call of next or read. Empty at the end.
  base::Result<std::span<const unsigned char>> next(std::size_t max);
  // Tells the reading thread to stop and drops what it has read; does not wait. Reads
  // fail from then on.
  void stop();
  // Waits for the reading thread to end: at the source's end, its error, or a stop.
  void join();

  // Bytes of memory a reader with these settings holds at most.
  static std::size_t memoryFor(std::size_t blockSize, std::size_t depth) {
    return blockSize * (depth + 2);
  }

 private:
  void fill();

  base::Reader& src_;
  std::size_t blockSize_;
  std::size_t depth_;
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<unsigned char>> queue_;
  std::vector<std::vector<unsigned char>> spare_;  // emptied blocks, reused
  bool ended_ = false;                             // no more blocks will come
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, for the consumer without the lock
  std::optional<base::Error> error_;  // the source's, after the queued blocks
  std::vector<unsigned char> current_;  // the consumer's block
  std::size_t pos_ = 0;
  std::thread worker_;
};

}  // namespace kelmor::base
