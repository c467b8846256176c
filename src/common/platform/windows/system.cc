#include "common/platform/system.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/platform/stop_os.h"
#include "common/platform/windows/win.h"
// after <windows.h>
#include <shellapi.h>

namespace qor::platform {

WallClock wall_clock_now() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  // 100-nanosecond units since 1601-01-01; the Unix epoch lies 116444736000000000 units later.
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      116444736000000000LL;
  std::int64_t seconds = ticks / 10000000;
  std::int64_t rest = ticks % 10000000;
  if (rest < 0) {  // floor, so that a reading before 1970 keeps nanos in [0, 1e9)
    rest += 10000000;
    --seconds;
  }
  return WallClock{seconds, static_cast<std::uint32_t>(rest * 100)};
}

void sleep_ms(std::uint32_t duration_ms) { ::Sleep(duration_ms); }

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

bool process_alive(std::uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Refused access means a process is there that we may not query (another
  // user's, a protected one): alive, as POSIX's EPERM is.
  if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A process that has exited can still be opened while anyone holds a handle
  // to it; it has an exit code by then. One that exited with code 259
  // (STILL_ACTIVE) cannot be told from a running one: it counts as alive.
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code)) return true;
  return code == STILL_ACTIVE;
}

void prepare_console_streams() {
  // Text mode would turn every "\n" into CR LF. A write to a closed pipe
  // fails with ERROR_NO_DATA; there is no signal to ignore.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // A console decodes each write on its own. Unbuffered (standard error
  // always is, standard output on a console too), a character of several
  // bytes would leave one byte per write and show as replacement characters.
  // Buffered, every flush (each line of the report, each insertion into
  // std::cerr) writes whole characters in one piece.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
  // Names and filters are UTF-8: a console is told so; pipes are left alone.
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) ||
      ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode)) {
    ::SetConsoleOutputCP(CP_UTF8);
  }
}

unsigned available_cpus() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    unsigned n = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++n;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string program_name(const char* argv0) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count < 1) {
    if (wide != nullptr) ::LocalFree(wide);
    return argv0;
  }
  std::string name = narrow(wide[0]);
  ::LocalFree(wide);
  return name;
}

bool stdout_is_color_terminal() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(out, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
         ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::vector<std::string> command_line_args(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(wtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool windows_file_names() { return true; }

namespace os {

namespace {
BOOL WINAPI console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return on_stop_event(StopEvent::Interrupt);
    case CTRL_BREAK_EVENT: return on_stop_event(StopEvent::Terminate);
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return on_stop_event(StopEvent::Close);
    default: return FALSE;
  }
}
}  // namespace

void install_os_stop_handler() {
  static const bool installed = ::SetConsoleCtrlHandler(console_event, TRUE) != 0;
  (void)installed;
}

}  // namespace os

}  // namespace qor::platform
