/*
 * A worker thread, started in the constructor, reads the source into blocks and queues up to depth
 * of them, while next and read give the consumer one block at a time. One mutex and one condition
 * variable guard the queue, the spare blocks and the end, error and stop flags. The destructor
 * stops the worker and then joins it, so the worker never outlives the object.
 */
#include "base/readahead.hpp"

#include <algorithm>
#include <cstring>

namespace kelmor::base {

ReadAhead::ReadAhead(base::Reader& src, std::size_t blockSize, std::size_t depth,
                     base::Context ctx)
    : src_(src),
      blockSize_(std::max<std::size_t>(blockSize, 4096)),
      depth_(std::max<std::size_t>(depth, 1)),
      ctx_(std::move(ctx)) {
  worker_ = std::thread([this] { fill(); });
}

ReadAhead::~ReadAhead() {
  stop();
  join();
}

void ReadAhead::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  stopping_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
}

void ReadAhead::join() {
  if (worker_.joinable()) worker_.join();
}

void ReadAhead::fill() {
  for (;;) {
    std::vector<unsigned char> block;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopped_ || queue_.size() < depth_; });
      if (stopped_) return;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block.resize(blockSize_);
    std::size_t got = 0;
    std::optional<base::Error> failed;
    bool end = false;
    // A context that is already cancelled fails the block before any read, and that failure
    // reaches the consumer like a source error.
    if (auto live = ctx_.err(); !live) failed = live.error();
    while (!failed && got < block.size()) {
      auto n = src_.read(std::span<unsigned char>(block.data() + got, block.size() - got));
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) {
        end = true;
        break;
      }
      got += *n;
    }
    block.resize(got);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (got > 0) queue_.push_back(std::move(block));
      if (failed) error_ = std::move(failed);
      // The bytes read before an end or error are queued in the same locked step. The consumer
      // drains the queue before it looks at ended_, so it receives them first.
      if (failed || end) ended_ = true;
    }
    changed_.notify_all();
    if (failed || end) return;
  }
}

base::Result<std::span<const unsigned char>> ReadAhead::next(std::size_t max) {
  if (stopping_.load(std::memory_order_relaxed)) return base::fail("archive: read after stop");
  if (max == 0) return std::span<const unsigned char>();
  if (pos_ == current_.size()) {
    std::unique_lock lock(mu_);
    // Every block is kept for reuse (there are never more than depth + 2): a freed block
    // would come back as fresh pages, faulted in and zeroed again. Kept at its size:
    // growing it back would write zeros over it first.
    if (!current_.empty()) spare_.push_back(std::move(current_));
    current_.clear();
    pos_ = 0;
    changed_.wait(lock, [&] { return stopped_ || !queue_.empty() || ended_; });
    if (stopped_) return base::fail("archive: read after stop");
    // The error is returned only once the queue is empty, after the bytes read before it. error_
    // is never cleared, so later calls return it again.
    if (queue_.empty()) {
      if (error_) return base::fail(*error_);
      return std::span<const unsigned char>();
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Wakes the worker, which may be waiting for room in the queue.
    changed_.notify_all();
  }
  std::size_t n = std::min(max, current_.size() - pos_);
  std::span<const unsigned char> got(current_.data() + pos_, n);
  pos_ += n;
  return got;
}

base::Result<std::size_t> ReadAhead::read(std::span<unsigned char> buf) {
  auto got = TRY(next(buf.size()));
  if (!got.empty()) std::memcpy(buf.data(), got.data(), got.size());
  return got.size();
}

}  // namespace kelmor::base
