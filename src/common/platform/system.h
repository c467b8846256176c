// Clock, sleep, process ids and the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/deadline.h"

#include <qor/stop.h>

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

// Sleeps until the deadline has passed (at once when it has; never for ever:
// none() returns at once too).
void sleep_until(const Deadline& deadline);

std::uint32_t current_pid();

// True when a process with this id exists. Windows: it can be opened for
// limited query (or opening it is refused) and it has no exit code yet; a
// process that exited with code 259 (STILL_ACTIVE) counts as alive, since
// Windows cannot tell it apart. POSIX: kill(pid, 0) succeeds or fails with
// EPERM; pid 0 and ids that do not fit a positive pid_t are never alive.
bool process_alive(std::uint32_t pid);

// Prepares standard output and error for a report: a write to a pipe whose
// reader has gone fails with an error instead of ending the process (SIGPIPE
// on POSIX); on Windows both streams are switched to binary mode (the same
// bytes as on POSIX, LF line ends), buffered so that each flush writes whole
// characters, and a console shows UTF-8.
void prepare_console_streams();

// How many CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

// The program's name as invoked, from argv[0] (UTF-8; on Windows from the
// wide command line).
std::string program_name(const char* argv0);

// True when standard output is a terminal that shows ANSI colours (on
// Windows a console, with virtual-terminal processing switched on for it).
bool stdout_is_color_terminal();

// The program's arguments as UTF-8, without the program name (on Windows read
// from the wide command line, not through the narrow code page). An argument
// with no UTF-8 form (a Windows unpaired surrogate; POSIX bytes that are not
// UTF-8) is passed on as it is, not as UTF-8, so that a check refuses it
// rather than act on a changed text.
std::vector<std::string> command_line_args(int argc, char** argv);

// ---- stopping on request ----

// What asks a program to stop: SIGINT or Ctrl-C (Interrupt); SIGTERM,
// SIGHUP (the terminal closed) or Ctrl-Break (Terminate); the console closing, a logoff or a shutdown
// (Close, Windows only: the process ends once its handler returns).
enum class StopEvent { Interrupt, Terminate, Close };

// Turns those events into a request of process_stop(), which wakes every
// wait it was given, and nothing else happens, so that the program ends in
// its own time. A Close event waits (at most 4.5 s, within the 5 s Windows
// gives) until stop_handled() says that the clean-up is done. Installing
// twice is harmless.
void install_stop_handler();
StopSource& process_stop();
const std::atomic<bool>& stop_requested_flag();  // process_stop().flag()
void stop_handled();
// What the installed handler does for `event` (true: handled), whatever
// delivered it.
bool handle_stop_event(StopEvent event);
// Makes process_stop() not requested again and forgets stop_handled(): for a
// process that goes on after a stop it handled.
void clear_stop_request();

// Whether file names follow the Windows rules (trailing dots and spaces
// dropped, reserved device names).
bool windows_file_names();

}  // namespace qor::platform
