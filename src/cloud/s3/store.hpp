#pragma once
// The S3 store: every Store operation and optional capability over the S3 protocol.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/store.hpp"

namespace kelmor::cloud::s3 {

// The process-wide pool of transfer slots, shared by every store of a command.
class TransferSlots {
 public:
  explicit TransferSlots(int capacity) : capacity_(capacity) {}
  int capacity() const { return capacity_; }
  // Waits for a free slot or the context's end.
  Status acquire(const Context& ctx);
  void release();
  int inUse() const;

 private:
  int capacity_;
  int used_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

struct StoreOptions {
  // Permit a plain http:// endpoint that is not on loopback.
  bool allowInsecureHttp = false;
  // Retry tuning (tests shorten the back-off).
  std::chrono::milliseconds retryBase{200};
  long stallSeconds = 60;
  // Page size of version listings (0: the server's default of 1000); tests use small pages.
  int versionPageSize = 0;
  // Objects larger than this change class by a multipart copy of copyPartSize parts; tests
  // lower both to run that path without gigabytes of data.
  std::int64_t maxSingleCopy = 5LL * 1024 * 1024 * 1024;
  std::int64_t copyPartSize = 128 * 1024 * 1024;
};

Result<std::unique_ptr<Store>> newStore(const Context& ctx, int workers,
                                        std::shared_ptr<TransferSlots> limit,
                                        const std::string& kind, const std::string& bucket,
                                        const std::string& region, const std::string& endpoint,
                                        const StoreOptions& options = {});

inline constexpr std::int64_t kMinPartSize = 5 * 1024 * 1024;
inline constexpr std::int64_t kCopyPartSize = 128 * 1024 * 1024;
inline constexpr std::int64_t kMaxSingleCopy = 5LL * 1024 * 1024 * 1024;

// Part size for an object: base, grown to ceil(size / 9999) where base would need
// more than 9,999 parts (S3 allows 10,000).
std::int64_t partSize(std::int64_t size, std::int64_t base);
std::int64_t partCount(std::int64_t size, std::int64_t part);

// Whether an object in this state must be restored before it can be read.
bool isCold(const std::string& storageClass, const std::string& archiveStatus,
            const std::string& restore);

}  // namespace kelmor::cloud::s3
