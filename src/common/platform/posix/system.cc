#include "common/platform/system.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/platform/stop_os.h"

namespace qor::platform {

WallClock wall_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is always in [0, 1e9), so tv_sec is already the floor.
  return WallClock{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void sleep_ms(std::uint32_t duration_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  // kill(0, ...) and kill(-1, ...) address whole groups of processes, so only
  // ids that are a positive pid_t name one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

void prepare_console_streams() { ::signal(SIGPIPE, SIG_IGN); }

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string program_name(const char* argv0) { return argv0; }

bool stdout_is_color_terminal() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");  // read once at start-up, before any thread changes the environment
  return term == nullptr || std::string(term) != "dumb";
}

std::vector<std::string> command_line_args(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool windows_file_names() { return false; }

namespace os {

void install_os_stop_handler() {
  struct sigaction action {};
  action.sa_handler = [](int signal) { (void)on_stop_event(signal == SIGINT ? StopEvent::Interrupt : StopEvent::Terminate); };
  sigemptyset(&action.sa_mask);
  // Interrupted waits are retried by the layer's loops.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // The terminal closed: a stop like SIGTERM, so that the row goes too.
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace os

}  // namespace qor::platform
