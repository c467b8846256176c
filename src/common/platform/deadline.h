// A deadline for the bounded waits of the socket implementations.
#pragma once

#include <chrono>
#include <optional>

namespace qor::platform {

using DeadlineClock = std::chrono::steady_clock;
using Deadline = std::optional<DeadlineClock::time_point>;

// `timeout_ms` from now; none (wait as long as it takes) when it is negative.
inline Deadline deadline_after(int timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return DeadlineClock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace qor::platform
