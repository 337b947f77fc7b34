#pragma once
// The memory budget of one command: worker counts, in-memory archive output and codec
// reservations all come from here, never from constants scattered in the code.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelmor::memory {

inline constexpr std::int64_t KiB = 1024;
inline constexpr std::int64_t MiB = 1024 * KiB;
inline constexpr std::int64_t GiB = 1024 * MiB;

// The smallest total a command can run with.
inline constexpr std::int64_t kMinimumTotal = 48 * MiB;
// Total used when neither a maximum nor the available memory is known.
inline constexpr std::int64_t kFallbackTotal = 128 * MiB;
// A component needing at most this much fits in the budget's fixed overhead.
inline constexpr std::int64_t kFreeReservation = 24 * MiB;
// Memory set aside per transfer worker and per hashing worker.
inline constexpr std::int64_t kTransferWorkerMemory = 5 * MiB;
inline constexpr std::int64_t kHashWorkerMemory = 64 * KiB;

struct Budget {
  std::int64_t total = 0;   // the whole budget in bytes
  std::int64_t buffer = 0;  // encrypted archive output that may be held in memory
  int hashWorkers = 0;      // files hashed at once
  int transferWorkers = 0;  // transfers at once, across all remotes
  bool operator==(const Budget&) const = default;
};

// A size text: "268435456", "256MiB", "10 GB" (units GiB, MiB, KiB, GB, MB, KB).
base::Result<std::int64_t> Parse(std::string_view text);

// The system's available memory: MemAvailable, capped by the cgroup memory limit
// when one is set.
base::Result<std::int64_t> Available();

// The pieces of Available(), for callers that read other files.
// MemAvailable in bytes from the text of /proc/meminfo.
base::Result<std::int64_t> memAvailableFrom(std::string_view meminfo);
// The memory limit of this process's cgroup (v2 memory.max or v1 limit_in_bytes);
// nullopt when none is set or none can be read.
std::optional<std::int64_t> cgroupLimit();

using AvailableFunc = std::function<base::Result<std::int64_t>()>;

// The budget from a maximum size text (empty: half the available memory) and the
// requested worker counts.
base::Result<Budget> Resolve(std::string_view maximum, int hashWorkers, int transferWorkers,
                             const AvailableFunc& available);

// The budget left once a component (for example the xz encoder) takes `needed` bytes
// of its own; pass the component's real figure (liblzma's memusage for the encoder).
base::Result<Budget> Reserve(const Budget& budget, std::int64_t needed);

// The largest dictionary a decoder may accept under the context's budget.
std::int64_t DecoderLimit(const base::Context& ctx);

// The budget travels in the request context by value.
base::Context WithBudget(const base::Context& ctx, const Budget& budget);
std::optional<Budget> BudgetFrom(const base::Context& ctx);

// There is no managed heap to hand a soft limit to; the total is kept process-wide
// so that components without a context can size themselves by it.
void Apply(const Budget& budget);
// The total of the last applied budget, 0 when none was applied.
std::int64_t AppliedTotal();

// "256 MiB", "1.5 GiB": a byte amount in binary units for log lines.
std::string FormatBinary(std::int64_t bytes);

}  // namespace kelmor::memory
