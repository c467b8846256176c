#include <gtest/gtest.h>

#include <regex>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "common/spool_store.h"
#include "common/sqlite_db.h"
#include <qor/sync_prompt.h>
#include "runner/runner.h"
#include "sync_prompt_render/fixtures.h"
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace scenarios;

TEST(TempHome, IsAFreshPrivateDotTmpDirectoryRemovedAtTheEnd) {
  // Declared outside the try block because the path is still needed after the TempHome object has
  // been destroyed.
  fs::path seen;
  try {
    TempHome home;
    seen = home.path();
    EXPECT_EQ(home.path(), fs::temp_directory_path() / home.path().filename());
    // regex_match has to cover the whole name, so ".tmpA1b2C3" passes while five or seven
    // characters after ".tmp" do not.
    EXPECT_TRUE(std::regex_match(platform::path_to_utf8(home.path().filename()), std::regex("\\.tmp[A-Za-z0-9]{6}")));
    EXPECT_TRUE(fs::is_directory(home.path()));
    // The mask drops the set-id and sticky bits, leaving exactly 0700 to compare. Windows has no
    // such mode bits, hence the condition.
    if (!platform::windows_file_names()) {
      EXPECT_EQ(fs::status(home.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // With a file inside, removing the directory has to be recursive; a plain remove of a
    // non-empty directory would fail.
    testing::write_text(home.path() / "file", "x");
    TempHome other;
    EXPECT_NE(other.path(), home.path());
    throw runner::CheckFailure("scenario failed");
  } catch (const runner::CheckFailure&) {
  }
  EXPECT_FALSE(fs::exists(seen));
}

TEST(HomeOverride, PutsBackWhatWasThereAlsoWhenTheScenarioFails) {
  testing::TempDir home;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: unset
    bool not_unicode;
    bool fails;
  };
  for (const Case& c : {Case{"unset", std::nullopt, false, false}, Case{"text", "/some/old home", false, false},
                        Case{"text, failing", "/some/old home", false, true},
                        Case{"not Unicode", std::nullopt, true, false}}) {
    SCOPED_TRACE(c.name);
    // Sets up the starting value of the case. It is declared before HomeOverride and outlives it,
    // so the checks below see what the override put back, not what this guard restores.
    testing::ScopedEnv guard("QOR_HOME", c.before);
    if (c.not_unicode) {
      ASSERT_TRUE(testing::env_set_not_unicode("QOR_HOME").ok());
    }
    try {
      HomeOverride override_home(home.path());
      EXPECT_EQ(platform::env_get("QOR_HOME").text, home.utf8());
      // The throw destroys override_home before the handler is entered, so the failing case
      // reaches the same checks as the others.
      if (c.fails) runner::fail("scenario failed");
    } catch (const runner::CheckFailure&) {
    }
    platform::EnvValue after = platform::env_get("QOR_HOME");
    if (c.before) {
      EXPECT_EQ(after.kind, platform::EnvKind::Present);
      EXPECT_EQ(after.text, *c.before);
    } else {
      EXPECT_EQ(after.kind, platform::EnvKind::Absent);  // a non-Unicode value is removed, not restored
    }
  }
}

TEST(LivePerch, WritesReadyAndTheLiveSessionRecord) {
  EXPECT_EQ(live_perch_info("render-owl", 4242, 4242),
            "{\"owl_id\":\"render-owl\",\"started\":\"2026-05-27 00:00:00 PDT\",\"pid\":4242,\"parent_pid\":4242,"
            "\"mode\":\"live\",\"session_id\":\"test-session-live\",\"state\":\"live\",\"project_history\":[]}");
  EXPECT_EQ(live_perch_info("q\"\\\x01\t\xC3\xA9", 1, 2).rfind("{\"owl_id\":\"q\\\"\\\\\\u0001\\t\xC3\xA9\",", 0), 0u);

  testing::TempDir home;
  const fs::path perch = home.path() / "owlery" / "render-owl";
  fs::create_directories(perch);
  // Old content makes the check meaningful: reading back an empty string shows that the file was
  // truncated, not merely left in place.
  testing::write_text(perch / "ready", "stale");
  write_live_perch(home.path(), "render-owl");
  EXPECT_EQ(testing::read_text(perch / "ready"), "");
  const std::string pid = std::to_string(platform::current_pid());
  const std::string info = testing::read_text(perch / "info.json");
  EXPECT_NE(info.find("\"pid\":" + pid + ",\"parent_pid\":" + pid + ","), std::string::npos) << info;
  EXPECT_EQ(info.back(), '}');
}

TEST(SettingsFixture, FailsTheScenarioWithItsMessage) {
  testing::ScopedHome home;
  write_sync_settings(SyncState::Declined);
  EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
  fs::remove(home.path() / "settings.json");
  // A directory under the name of the settings file makes the write fail whatever the user's
  // privileges, which a read-only file would not do for root.
  fs::create_directory(home.path() / "settings.json");
  try {
    write_sync_settings(SyncState::Enabled);
    FAIL() << "expected a failed check";
  } catch (const runner::CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()).rfind("write_sync_settings: ", 0), 0u) << e.what();
  }
}

TEST(SpoolReadback, CountsAndReadsPromptRowsOnly) {
  testing::TempDir home;
  const fs::path perch = home.path() / "owlery" / "owl";
  // The perch does not exist yet, so reading must give zero and no body, and must not create the
  // directory or a database as a side effect.
  EXPECT_EQ(count_prompt_rows(home.path(), "owl"), 0);
  EXPECT_EQ(latest_prompt_body(home.path(), "owl"), std::nullopt);
  EXPECT_FALSE(fs::exists(perch));  // nothing created

  // This creates the store, so the zero that follows comes from filtering on the sender and no
  // longer from a missing database.
  ASSERT_TRUE(spool_enqueue(perch, "someone-else", "not a prompt").ok());
  EXPECT_EQ(count_prompt_rows(home.path(), "owl"), 0);
  EXPECT_EQ(latest_prompt_body(home.path(), "owl"), std::nullopt);

  ASSERT_TRUE(spool_enqueue(perch, kSyncPromptSender, "first").ok());
  ASSERT_TRUE(spool_enqueue(perch, kSyncPromptSender, "second").ok());
  // The newest row belongs to another sender. Of three prompt-like rows two count, and the latest
  // body is "second", not "third".
  ASSERT_TRUE(spool_enqueue(perch, "someone-else", "third").ok());
  EXPECT_EQ(count_prompt_rows(home.path(), "owl"), 2);
  EXPECT_EQ(latest_prompt_body(home.path(), "owl"), std::optional<std::string>("second"));

  {
    // CREATE TABLE AS copies the rows but not constraints such as NOT NULL, so the rebuilt table
    // accepts a NULL body. The block ends the life of this handle before the readback functions
    // run.
    auto db = Database::open(perch / "spool.db");
    ASSERT_TRUE(db.ok());
    // A row whose body is not text (a table made by another writer).
    ASSERT_TRUE(run_batch(db.value(),
                          "CREATE TABLE m2 AS SELECT * FROM messages; DROP TABLE messages; "
                          "ALTER TABLE m2 RENAME TO messages; "
                          "INSERT INTO messages (id, from_id, body, created_at) VALUES (99, 'psyche-sync-prompt', NULL, 0)")
                    .ok());
  }
  // The NULL row still counts, 2 + 1 = 3. As the latest prompt it yields no body, and the lookup
  // does not fall back to "second".
  EXPECT_EQ(count_prompt_rows(home.path(), "owl"), 3);
  EXPECT_EQ(latest_prompt_body(home.path(), "owl"), std::nullopt);
}

TEST(GhInstalled, FollowsTheExitCodeOfGh) {
  testing::ScopedEnv path("PATH", platform::path_to_utf8(testing::fake_gh_dir()));
  {
    testing::ScopedEnv mode("FAKE_GH_MODE", "slow");  // 700 ms: well within the 10 s limit
    EXPECT_TRUE(gh_installed());
  }
  {
    testing::ScopedEnv mode("FAKE_GH_MODE", "fail");
    EXPECT_FALSE(gh_installed());
  }
  testing::TempDir empty;
  // PATH now names only an empty directory, so no gh can be found and the lookup itself has to
  // give false.
  testing::ScopedEnv no_gh("PATH", empty.utf8());
  EXPECT_FALSE(gh_installed());
}

// A gh that never exits is terminated and reaped; it counts as not
// installed. A stand-in killed before it even wrote its process id proves
// nothing about the kill, so a loaded machine gets longer waits, and a skip
// when the stand-in never got that far.
TEST(GhInstalled, AGhThatNeverExitsIsTerminatedAndReaped) {
  testing::ScopedEnv path("PATH", platform::path_to_utf8(testing::fake_gh_dir()));
  testing::ScopedEnv mode("FAKE_GH_MODE", "hang");
  for (int wait_ms : {300, 1000, 3000, 10000}) {
    // A new directory each round keeps a process id written late by an earlier round from being
    // taken for this one's.
    testing::TempDir dir;
    const fs::path pid_file = dir.path() / "gh.pid";
    testing::ScopedEnv pid("FAKE_GH_PID_FILE", platform::path_to_utf8(pid_file));
    EXPECT_FALSE(gh_installed(wait_ms));
    if (auto written = testing::written_pid(pid_file)) {
      EXPECT_TRUE(testing::process_gone(*written));
      return;
    }
  }
  GTEST_SKIP() << "skipped: too loaded (the stand-in gh did not start within 10 s)";
}

}  // namespace
}  // namespace qor
