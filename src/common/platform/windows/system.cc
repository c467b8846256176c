#include "common/platform/system.h"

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
  return h.valid();
}

void ignore_broken_pipe() {}  // a write to a closed pipe fails with ERROR_NO_DATA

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
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool windows_file_names() { return true; }

}  // namespace qor::platform
