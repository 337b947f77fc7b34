/*
 * Collects writes into fixed-size blocks on the caller's thread and queues them to one worker
 * thread, which writes each block to the downstream writer in order. write fills current_, push
 * waits while depth blocks are queued, and drain pops and writes; emptied blocks come back through
 * spare_ for reuse. The first downstream error stops the worker and is returned by later write and
 * close calls. abort, which the destructor also runs, drops whatever is still queued.
 */
#include "archive/handoff.hpp"

#include <algorithm>

namespace kelmor::archive {

// Sizes are clamped, so a blockSize of 0 becomes 4096 and a depth of 0 becomes 1; a block can
// always fill and the queue always admits one block.
HandoffWriter::HandoffWriter(base::Writer& downstream, std::size_t blockSize, std::size_t depth)
    : downstream_(downstream),
      blockSize_(std::max<std::size_t>(blockSize, 4096)),
      depth_(std::max<std::size_t>(depth, 1)) {
  current_.reserve(blockSize_);
  worker_ = std::thread([this] { drain(); });
}

HandoffWriter::~HandoffWriter() { abort(); }

void HandoffWriter::abort() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    finished_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  closed_ = true;
}

void HandoffWriter::drain() {
  for (;;) {
    std::vector<unsigned char> block;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopped_ || !queue_.empty() || finished_; });
      // Once finished_ is set, the worker keeps writing what is still queued and returns only when
      // the queue is empty; stopped_ makes it return at once.
      if (stopped_ || (queue_.empty() && finished_)) return;
      block = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    auto st = downstream_.write(block);
    std::lock_guard lock(mu_);
    if (!st) {
      if (!error_) error_ = st.error();
      stopped_ = true;
      queue_.clear();
      changed_.notify_all();
      return;
    }
    block.clear();
    // At most two emptied blocks are kept, and each keeps its capacity for reuse.
    if (spare_.size() < 2) spare_.push_back(std::move(block));
  }
}

base::Status HandoffWriter::push(std::vector<unsigned char> block) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || queue_.size() < depth_; });
    // A recorded downstream error takes precedence over the generic abort message.
    if (error_) return base::fail(*error_);
    if (stopped_) return base::fail("archive: write after abort");
    queue_.push_back(std::move(block));
    // The caller swapped current_ out empty, so a spare block replaces it and its capacity is
    // reused.
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  changed_.notify_all();
  if (current_.capacity() < blockSize_) current_.reserve(blockSize_);
  return base::ok();
}

base::Status HandoffWriter::write(std::span<const unsigned char> data) {
  if (closed_) return base::fail("archive: write after close");
  while (!data.empty()) {
    std::size_t n = std::min(blockSize_ - current_.size(), data.size());
    current_.insert(current_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (current_.size() == blockSize_) {
      std::vector<unsigned char> full;
      full.swap(current_);
      TRY(push(std::move(full)));
    }
  }
  return base::ok();
}

base::Status HandoffWriter::close() {
  if (closed_) {
    std::lock_guard lock(mu_);
    if (error_) return base::fail(*error_);
    return base::ok();
  }
  base::Status pushed = base::ok();
  if (!current_.empty()) {
    std::vector<unsigned char> last;
    last.swap(current_);
    pushed = push(std::move(last));
  }
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  closed_ = true;
  std::lock_guard lock(mu_);
  // The worker's first error outranks the status of pushing the last partial block.
  if (error_) return base::fail(*error_);
  return pushed;
}

}  // namespace kelmor::archive
