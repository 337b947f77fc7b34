#pragma once
// Durations written like 24h, 1h30m, 1.5h, 90s or 500ms.

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::config {

// One or more decimal numbers, each with an optional fraction and a unit (ns, us or
// µs, ms, s, m, h), optionally signed; "0" alone needs no unit.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kelmor::config
