// A stand-in for the GitHub command-line tool, built as "gh" (gh.exe) in its
// own directory so that tests can put it first on PATH. FAKE_GH_MODE picks
// what it does:
//   ok (default)  exit 0 at once
//   fail          exit 1 at once
//   noisy         print to standard output and error, then exit 0
//   slow          exit 0 after 700 ms
//   hang          never exit within any wait of the tests (ends on its own
//                 after 60 s, so that a stand-in whose kill went astray
//                 cannot hold a test run's output for ever)
//   measure       start FAKE_GH_MEASURE_PROGRAM (default: this program, as
//                 "ok") with --version, wait for it, print the milliseconds
//                 that took: how loaded the machine is for a 500 ms deadline
// When FAKE_GH_PID_FILE is set, its process id is written there first.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/platform/system.h"

using namespace qor;

int main(int /*argc*/, char** argv) {
  platform::EnvValue pid_file = platform::env_get("FAKE_GH_PID_FILE");
  if (pid_file.kind == platform::EnvKind::Present && !pid_file.text.empty()) {
    (void)platform::write_file(platform::path_from_utf8(pid_file.text), std::to_string(platform::current_pid()));
  }
  platform::EnvValue mode_var = platform::env_get("FAKE_GH_MODE");
  const std::string mode = mode_var.kind == platform::EnvKind::Present ? mode_var.text : "ok";
  if (mode == "fail") return 1;
  if (mode == "noisy") {
    std::printf("gh version 0.0.0-fake (stdout)\n");
    std::fprintf(stderr, "fake gh writes to stderr too\n");
    return 0;
  }
  if (mode == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return 0;
  }
  if (mode == "measure") {
    platform::EnvValue program = platform::env_get("FAKE_GH_MEASURE_PROGRAM");
    const std::string target = program.kind == platform::EnvKind::Present && !program.text.empty()
                                   ? program.text
                                   : platform::path_to_utf8(std::filesystem::absolute(argv[0]));
    (void)platform::env_set("FAKE_GH_MODE", "ok");
    const auto start = std::chrono::steady_clock::now();
    auto child = platform::ChildProcess::start(target, {"--version"});
    if (!child) return 2;
    (void)child.value().wait();
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
    return 0;
  }
  if (mode == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 3;
  }
  return 0;
}
