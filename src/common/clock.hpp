// Clocks: whole seconds since the Unix epoch from the wall clock, and a
// monotonic clock that tests can replace.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarrow {

// Whole seconds since 1970-01-01 00:00:00 UTC, fraction dropped; 0 for an
// instant before the epoch.
inline std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

inline std::uint64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }

using MonotonicInstant = std::chrono::steady_clock::time_point;

}  // namespace tarrow
