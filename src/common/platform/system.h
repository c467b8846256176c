// Clock, sleep, process ids and the console.
#pragma once

#include <cstdint>

namespace qor::platform {

// A wall-clock reading in UTC: whole seconds since 1970-01-01T00:00:00Z,
// rounded down (negative before 1970), and nanoseconds within that second.
struct WallClock {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The most precise wall clock the OS has (GetSystemTimePreciseAsFileTime,
// clock_gettime(CLOCK_REALTIME)).
WallClock wall_clock_now();

void sleep_ms(std::uint32_t duration_ms);

std::uint32_t current_pid();

// True when a process with this id exists. Windows: it can be opened for
// limited query. POSIX: kill(pid, 0) succeeds or fails with EPERM; pid 0 and
// ids that do not fit a positive pid_t are never alive.
bool process_alive(std::uint32_t pid);

// True when standard output is a terminal (console).
bool stdout_is_terminal();

// Whether file names follow the Windows rules (trailing dots and spaces
// dropped, reserved device names).
bool windows_file_names();

}  // namespace qor::platform
