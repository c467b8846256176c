// Figures for an idle listener (Linux): how often `owlery listen` wakes up
// while nothing happens, with 0 and with 100 idle connections open, and how
// long a spooled message and a stop take to show.
//
//   idle_wakeups [--owlery PATH] [--seconds S]
//
// The wakeups are the voluntary context switches of all the listener's
// threads (/proc/<pid>/task/*/status) over S seconds (10 by default; 8 at
// most with the connections, which the listener ends after 10 s without a
// frame).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/deadline.h"
#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/registry_store.h"
#include "common/spool_store.h"

namespace fs = std::filesystem;
using namespace qor;
using Clock = std::chrono::steady_clock;

namespace {

// The voluntary context switches of every thread of `pid`, or -1.
long long voluntary_switches(unsigned long pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + 24);
    }
  }
  return ec ? -1 : total;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string owlery = (fs::path(argv[0]).parent_path() / "owlery").string();
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--owlery") {
      owlery = argv[i + 1];
    } else if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: idle_wakeups [--owlery PATH] [--seconds S]\n");
      return 2;
    }
  }
  const fs::path home = fs::temp_directory_path() / ("idle_wakeups-" + std::to_string(platform::current_pid()));
  fs::create_directories(home);
  if (!platform::env_set("QOR_HOME", home.string())) return 1;
  platform::ChildStreams streams;
  streams.stdout_file = home / "out";
  streams.stderr_file = home / "err";
  auto started = platform::ChildProcess::start(owlery, {"listen", "--agent", "idle", "--format", "json"}, streams);
  if (!started) {
    std::fprintf(stderr, "cannot start %s: %s\n", owlery.c_str(), started.error().describe().c_str());
    return 1;
  }
  platform::ChildProcess child = std::move(started).value();
  const auto ready_by = platform::Deadline::after_ms(20000);
  std::optional<std::string> address;
  while (!ready_by.expired() && !(address = registry_address("idle", owlery_dir()))) platform::sleep_ms(20);
  if (!address) {
    std::fprintf(stderr, "the listener did not register: %s\n", read_text(home / "err").c_str());
    return 1;
  }
  platform::sleep_ms(500);  // past its start

  auto measure = [&](const char* what, int window_s) {
    const long long before = voluntary_switches(child.pid());
    platform::sleep_ms(window_s * 1000);
    const long long after = voluntary_switches(child.pid());
    std::printf("idle, %s: %lld wakeups in %d s (%.1f a second)\n", what, after - before, window_s,
                static_cast<double>(after - before) / window_s);
  };
  measure("no connections", seconds);
  std::vector<platform::TcpConnection> idle;
  for (int i = 0; i < 100; ++i) {
    auto c = platform::TcpConnection::connect(*platform::parse_socket_address(*address),
                                              platform::Deadline::after_ms(5000));
    if (c) idle.push_back(std::move(c).value());
  }
  platform::sleep_ms(500);
  // Within the 10 s a connection has for its first frame: the listener ends
  // it then, and its thread's count would leave the sum.
  measure((std::to_string(idle.size()) + " idle connections").c_str(), std::min(seconds, 8));
  idle.clear();

  // A spooled message, from the marker written to the line printed.
  const fs::path perch = perch_path_in(owlery_dir(), "idle").value();
  const std::size_t printed_before = read_text(home / "out").size();
  auto start = Clock::now();
  if (auto st = spool_enqueue(perch, "tool", "spooled while idle"); !st) return 1;
  while (read_text(home / "out").size() == printed_before && ms_since(start) < 5000) platform::sleep_ms(1);
  std::printf("marker written to message printed: %.1f ms\n", ms_since(start));

  start = Clock::now();
  (void)child.request_stop(platform::ChildProcess::Stop::Terminate);
  auto code = child.wait_until(platform::Deadline::after_ms(20000));
  std::printf("stop to exit: %.1f ms (exit %d)\n", ms_since(start), code && code.value() ? *code.value() : -1);
  fs::remove_all(home);
  return 0;
}
