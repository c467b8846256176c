// The one deadline type of the library: every bounded wait (sockets, SQLite
// locks, a frame write, a child process) is given one and asks it how long
// it may still wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace qor::platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `timeout_ms` from now. A negative time-out has already passed: it never
  // means "wait for ever" (that is none(), said on purpose).
  static Deadline after_ms(std::int64_t timeout_ms) {
    return Deadline(Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeout_ms, 0)));
  }
  // No deadline: for tests and tools only; no library wait uses it.
  static Deadline none() { return Deadline(std::nullopt); }

  bool is_none() const { return !when_; }
  bool expired() const { return when_ && Clock::now() >= *when_; }

  // Whole milliseconds left, rounded up so that a wait never ends before the
  // deadline; 0 once it has passed; -1 for none. At most INT_MAX.
  int remaining_ms() const {
    if (!when_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*when_ - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
  }

  // The same, in microseconds (for waits that take them), capped like remaining_ms.
  std::int64_t remaining_us() const {
    if (!when_) return -1;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*when_ - Clock::now()).count();
    return std::clamp<std::int64_t>(left, 0, std::int64_t{std::numeric_limits<int>::max()} * 1000);
  }

 private:
  explicit Deadline(std::optional<Clock::time_point> when) : when_(when) {}
  std::optional<Clock::time_point> when_;
};

}  // namespace qor::platform
