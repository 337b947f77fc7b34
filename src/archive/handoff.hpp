#pragma once
// A writer that hands its bytes to another thread, which writes them downstream. It lets
// the stages of archive writing (tar and source hashing, compression, encryption and
// file output) run on separate cores with a bounded amount of memory between them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/io.hpp"

namespace kelmor::archive {

class HandoffWriter : public base::Writer {
 public:
  // At most depth blocks of blockSize bytes wait between the two threads.
  HandoffWriter(base::Writer& downstream, std::size_t blockSize, std::size_t depth);
  ~HandoffWriter() override;
  HandoffWriter(const HandoffWriter&) = delete;
  HandoffWriter& operator=(const HandoffWriter&) = delete;

  // Fails with the downstream's error once it has failed.
  base::Status write(std::span<const unsigned char> data) override;
  // Hands on what is held, waits until the downstream has written it and returns its
  // first error. The downstream itself is not closed.
  base::Status close() override;
  // Stops the other thread and drops what it has not written yet.
  void abort();

  // Bytes of memory a writer with these settings holds at most.
  static std::size_t memoryFor(std::size_t blockSize, std::size_t depth) {
    return blockSize * (depth + 2);
  }

 private:
  void drain();
  base::Status push(std::vector<unsigned char> block);

  base::Writer& downstream_;
  std::size_t blockSize_;
  std::size_t depth_;
  std::vector<unsigned char> current_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<unsigned char>> queue_;
  std::vector<std::vector<unsigned char>> spare_;  // emptied blocks, reused
  bool finished_ = false;                          // no more blocks will come
  bool stopped_ = false;                           // drop everything
  std::optional<base::Error> error_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace kelmor::archive
