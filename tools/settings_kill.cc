// Kills a process in the middle of saving the settings file, again and again,
// and checks after every kill that the file is whole.
//
//   settings_kill [--kills N]
//
// A child saves two records in turn, forever, into a home whose settings.json
// also holds other members. After each kill (SIGKILL, TerminateProcess) the
// file must be byte for byte one of the two texts the saves write: loadable,
// one of the two records, every other member intact and in order. Temporary
// files a kill leaves are aged past the clean-up threshold, and the next
// child's save must remove them, so that none pile up. Exit 0 when every kill
// left a whole file and every leftover was cleaned up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include <qor/sync_settings.h>

namespace fs = std::filesystem;
using namespace qor;

namespace {

// Other features' members around "sync", with values of every kind.
const char* const kInitialText =
    R"({"alpha":{"theme":"dark","sizes":[1,2.5,-3e-7,1e300]},"sync":{"state":"unset"},)"
    R"("omega":["x\u00e9\n",true,null,{}]})";

SyncSettings record_a() {
  SyncSettings s;
  s.state = SyncState::Enabled;
  s.remote_url = "git@example:a.git";
  s.last_prompted_ts = "2026-01-01T00:00:00Z";
  return s;
}

SyncSettings record_b() {
  SyncSettings s;
  s.state = SyncState::Declined;
  s.consecutive_failures = 7;
  s.last_failure_reason = std::string(2000, 'r');  // a longer text: a longer window to be killed in
  return s;
}

int child(const std::string& home, const std::string& ready_marker) {
  if (!platform::env_set("QOR_HOME", home)) return 3;
  for (long long i = 0;; ++i) {
    if (!save_sync_settings(i % 2 == 0 ? record_a() : record_b())) return 4;
    if (i == 1) (void)platform::write_file(platform::path_from_utf8(ready_marker), "");
  }
}

std::vector<fs::path> temp_files(const fs::path& home) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().filename().string().rfind("settings.json.tmp", 0) == 0) found.push_back(e.path());
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  int kills = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--kills") {
      kills = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: settings_kill [--kills N]\n");
      return 2;
    }
  }
  const fs::path self = fs::absolute(argv[0]);
  std::mt19937_64 rng(std::random_device{}());
  const fs::path home = fs::temp_directory_path() / ("settings-kill-" + std::to_string(rng() % 1000000000));
  fs::create_directories(home);
  const fs::path file = home / "settings.json";
  const fs::path ready = home / "ready";
  (void)platform::write_file(file, kInitialText);
  const std::string text_a = *merge_settings_text(std::string(kInitialText), record_a()).text;
  const std::string text_b = *merge_settings_text(std::string(kInitialText), record_b()).text;

  int whole = 0, saw_a = 0, saw_b = 0, leftovers = 0, not_cleaned = 0, failures = 0;
  std::vector<fs::path> aged;  // leftovers the next save must remove
  for (int k = 1; k <= kills; ++k) {
    std::error_code ec;
    fs::remove(ready, ec);
    auto c = platform::ChildProcess::start(platform::path_to_utf8(self),
                                           {"--child", platform::path_to_utf8(home), platform::path_to_utf8(ready)});
    if (!c) {
      std::fprintf(stderr, "cannot start a child: %s\n", c.error().describe().c_str());
      return 1;
    }
    // Kill only once the child is saving (two saves done), at a random moment.
    for (int waited = 0; !fs::exists(ready) && waited < 10000; ++waited) {
      if (auto done = c.value().try_wait(); done && done.value()) break;
      platform::sleep_ms(1);
    }
    platform::sleep_ms(static_cast<std::uint32_t>(rng() % 20));
    auto early = c.value().try_wait();
    c.value().terminate_and_wait();
    if (early && early.value()) {
      std::printf("kill %d: the child had already ended with %d\n", k, *early.value());
      ++failures;
      continue;
    }

    for (const fs::path& p : aged) {
      if (fs::exists(p)) ++not_cleaned;
    }
    aged.clear();
    auto text = platform::read_file(file);
    if (text && (text.value() == text_a || text.value() == text_b)) {
      ++whole;
      (text.value() == text_a ? saw_a : saw_b) += 1;
    } else {
      std::printf("kill %d: settings.json is not one of the two saved texts (%s)\n", k,
                  text ? (std::to_string(text.value().size()) + " bytes").c_str() : text.error().describe().c_str());
      ++failures;
    }
    for (const fs::path& p : temp_files(home)) {
      ++leftovers;
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1), ec);
      aged.push_back(p);
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  std::printf(
      "%d of %d kills left a loadable file (%d with the first record, %d with the second); "
      "%d temporary files left by kills, %d not removed by the next save\n",
      whole, kills, saw_a, saw_b, leftovers, not_cleaned);
  return failures == 0 && not_cleaned == 0 && whole == kills ? 0 : 1;
}
