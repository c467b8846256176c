// Clock, sleep, process ids and the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Makes a write to a pipe whose reader has gone fail with an error instead
// of ending the process (SIGPIPE on POSIX; Windows has no such signal).
void ignore_broken_pipe();

// True when standard output is a terminal that shows ANSI colours (on
// Windows a console, with virtual-terminal processing switched on for it).
bool stdout_is_color_terminal();

// The program's arguments as UTF-8, without the program name (on Windows read
// from the wide command line, not through the narrow code page).
std::vector<std::string> command_line_args(int argc, char** argv);

// Whether file names follow the Windows rules (trailing dots and spaces
// dropped, reserved device names).
bool windows_file_names();

}  // namespace qor::platform
