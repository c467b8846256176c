/*
 * Builds a throwaway home on disk, points the process at it through QOR_HOME, fills it with a live
 * perch and sync settings, and reads the agent's spool back afterwards. A setup step that goes
 * wrong ends the scenario through runner::fail, whereas the readbacks fold trouble into 0 or an
 * absent value. The scenarios work in the order lock, temporary home, override, perch and
 * settings, render, readback. Perch and readbacks use the home path they are given, but the
 * settings are saved without one, so the override has to be in place first.
 */
#include "sync_prompt_render/fixtures.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <random>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include <qor/sync_prompt.h>
#include "common/platform/system.h"
#include "common/sqlite_db.h"
#include "runner/runner.h"

namespace qor::scenarios {

namespace fs = std::filesystem;

// The mutex is not recursive, so the fixtures here do not take it themselves: the scenario locks
// it once, before its first fixture.
std::mutex& home_lock() {
  static std::mutex lock;  // never destroyed before the cases end
  return lock;
}

TempHome::TempHome() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) runner::fail("temporary home: " + platform::io_error_from(ec, "temporary directory").describe());
  std::random_device seed;
  std::mt19937 rng(seed());
  // Both bounds are inclusive, hence size() - 1: 62 characters give indexes 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
    fs::path candidate = base / name;
    auto created = platform::create_private_directory(candidate);
    if (!created) runner::fail("temporary home: " + created.error().describe());
    // False means the name was already taken, so the next attempt draws another one; a real error
    // has ended the scenario above. An existing directory is thus not adopted, which matters
    // because the destructor deletes everything under path_.
    if (created.value()) {
      path_ = candidate;
      return;
    }
  }
  runner::fail("temporary home: no free name in " + platform::path_to_utf8(base));
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

HomeOverride::HomeOverride(const fs::path& home) : uncaught_at_start_(std::uncaught_exceptions()) {
  platform::EnvValue old = platform::env_get("QOR_HOME");
  if (old.kind == platform::EnvKind::Present) previous_ = old.text;
  if (auto st = platform::env_set("QOR_HOME", platform::path_to_utf8(home)); !st) {
    runner::fail("HomeOverride: " + st.error().describe());
  }
}

// The count is compared with the one at construction, not with zero. An override made at count 0
// sees 0 again at a normal end and may report a failed restore; when a failing scenario unwinds it
// sees 1 and stays silent.
HomeOverride::~HomeOverride() noexcept(false) {
  auto st = previous_ ? platform::env_set("QOR_HOME", *previous_) : platform::env_remove("QOR_HOME");
  // Throwing while the scenario is already unwinding would end the process.
  if (!st && std::uncaught_exceptions() == uncaught_at_start_) {
    runner::fail("HomeOverride: " + st.error().describe());
  }
}

// The ordered document keeps its members in the order they are assigned, so moving a line changes
// the bytes. The indent of -1 puts everything on one line, and the strict handler throws on an id
// that is not valid UTF-8, which write_live_perch turns into a scenario failure.
std::string live_perch_info(std::string_view agent_id, std::uint32_t pid, std::uint32_t parent_pid) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["owl_id"] = std::string(agent_id);
  info["started"] = "2026-05-27 00:00:00 PDT";
  info["pid"] = pid;
  info["parent_pid"] = parent_pid;
  info["mode"] = "live";
  info["session_id"] = "test-session-live";
  info["state"] = "live";
  info["project_history"] = nlohmann::ordered_json::array();
  return info.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
}

void write_live_perch(const fs::path& home, std::string_view agent_id) {
  const fs::path perch = home / "owlery" / platform::path_from_utf8(agent_id);
  std::error_code ec;
  fs::create_directories(perch, ec);
  if (ec) runner::fail("write_live_perch: " + platform::io_error_from(ec, perch).describe());
  if (auto st = platform::write_file(perch / "ready", ""); !st) runner::fail("write_live_perch: " + st.error().describe());
  std::string info;
  try {
    // The process id is read once for "pid" and once more for "parent_pid".
    const std::uint32_t pid = platform::current_pid();
    info = live_perch_info(agent_id, pid, platform::current_pid());
  } catch (const nlohmann::json::exception& e) {
    runner::fail(std::string("write_live_perch: ") + e.what());
  }
  if (auto st = platform::write_file(perch / "info.json", info); !st) {
    runner::fail("write_live_perch: " + st.error().describe());
  }
}

void write_sync_settings(SyncState state) {
  SyncSettings settings;
  settings.state = state;
  if (auto st = save_sync_settings(settings); !st) runner::fail("write_sync_settings: " + st.error().describe());
}

namespace {

// Opens the agent's spool for reading back, or nothing when there is no file
// (nothing is created then) or it cannot be opened.
std::optional<Database> open_spool(const fs::path& home, std::string_view agent_id) {
  const fs::path file = home / "owlery" / platform::path_from_utf8(agent_id) / "spool.db";
  std::error_code ec;
  fs::file_status status = fs::status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
  auto db = Database::open(file);
  if (!db) return std::nullopt;
  return std::move(db.value());
}

}  // namespace

std::int64_t count_prompt_rows(const fs::path& home, std::string_view agent_id) {
  std::optional<Database> db = open_spool(home, agent_id);
  if (!db) return 0;
  // Needs both a query that worked and a value in its result; 0 therefore also stands for a spool
  // that could not be read.
  auto n = query_int64(*db, "SELECT COUNT(*) FROM messages WHERE from_id = 'psyche-sync-prompt'", {});
  return n.ok() && n.value() ? *n.value() : 0;
}

std::optional<std::string> latest_prompt_body(const fs::path& home, std::string_view agent_id) {
  std::optional<Database> db = open_spool(home, agent_id);
  if (!db) return std::nullopt;
  // The highest id counts as the newest row: of ids 3 and 7, the body of 7 is returned.
  auto body =
      query_text(*db, "SELECT body FROM messages WHERE from_id = 'psyche-sync-prompt' ORDER BY id DESC LIMIT 1", {});
  return body.ok() ? body.value() : std::nullopt;
}

bool gh_installed(int wait_ms) {
  // A gh that never answers must not hang the program: after `wait_ms` it
  // counts as not installed.
  const GhCheck gh = check_gh(wait_ms);
  return gh.exit_code == 0;
}

}  // namespace qor::scenarios
