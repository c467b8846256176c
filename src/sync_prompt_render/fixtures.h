// The scenario fixtures: the process-wide home lock, a temporary home, the
// QOR_HOME override, the live-perch and settings fixtures, the spool
// readbacks and the gh check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qor/sync_settings.h>

namespace qor::scenarios {

// The one process-wide lock: every scenario holds it from before it creates
// its temporary home until after it has removed it, because QOR_HOME belongs
// to the whole process.
std::mutex& home_lock();

// A fresh directory ".tmpXXXXXX" (six random ASCII letters and digits) made
// exclusively in the system's temporary directory (mode 0700 on POSIX), never
// reused; removed with its contents at the end, failures ignored. A failure to
// create it fails the scenario.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points QOR_HOME at a path. At its end the old text is put back, or QOR_HOME
// is removed when it was unset or not valid Unicode. A failure to set or
// restore fails the scenario (while the scenario is not already failing).
class HomeOverride {
 public:
  explicit HomeOverride(const std::filesystem::path& home);
  HomeOverride(const HomeOverride&) = delete;
  HomeOverride& operator=(const HomeOverride&) = delete;
  ~HomeOverride() noexcept(false);

 private:
  std::optional<std::string> previous_;
  int uncaught_at_start_;
};

// Creates <home>/owlery/<agent_id> with an empty "ready" and the live-session
// record "info.json".
void write_live_perch(const std::filesystem::path& home, std::string_view agent_id);

// The exact bytes of info.json for an agent id and process ids.
std::string live_perch_info(std::string_view agent_id, std::uint32_t pid, std::uint32_t parent_pid);

// Saves a SyncSettings with `state` and defaults elsewhere; fails the
// scenario with "write_sync_settings: ..." when the save fails.
void write_sync_settings(SyncState state);

// Prompt rows (from_id "psyche-sync-prompt") in the agent's spool; 0 on any
// failure. Creates nothing when there is no spool.
std::int64_t count_prompt_rows(const std::filesystem::path& home, std::string_view agent_id);

// The body of the newest prompt row; absent on any failure, or when it is not
// valid UTF-8 text.
std::optional<std::string> latest_prompt_body(const std::filesystem::path& home, std::string_view agent_id);

// How long gh_installed waits for "gh --version" before it gives up.
inline constexpr int kGhInstalledWaitMs = 10000;

// Runs "gh --version" with all three standard streams on the null device;
// true when it started and exited with 0 within kGhInstalledWaitMs. A gh still
// running then is terminated and waited for, and counts as not installed.
bool gh_installed(int wait_ms = kGhInstalledWaitMs);

}  // namespace qor::scenarios
