#include <gtest/gtest.h>

#include <thread>

#include "common/owlery.h"
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/registry.h"
#include "common/sqlite_db.h"
#include "common/sync_prompt.h"
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// The rows of an agent's spool (plain ids only), or -1 when there is no spool.
std::int64_t spool_rows(const fs::path& home, const std::string& id) {
  const fs::path file = home / "owlery" / id / "spool.db";
  if (!fs::exists(file)) return -1;
  auto db = Database::open(file);
  if (!db) return -2;
  auto n = query_int64(db.value(), "SELECT COUNT(*) FROM messages", {});
  return n.ok() && n.value() ? *n.value() : -3;
}

std::optional<std::string> latest_body(const fs::path& home, const std::string& id) {
  auto db = Database::open(home / "owlery" / id / "spool.db");
  if (!db) return std::nullopt;
  auto body = query_text(db.value(), "SELECT body FROM messages ORDER BY id DESC LIMIT 1", {});
  return body.ok() ? body.value() : std::nullopt;
}

// A loopback address where nothing listens.
std::string closed_address() {
  auto listener = platform::TcpListener::bind_loopback();
  EXPECT_TRUE(listener.ok());
  return platform::to_string(listener.value().address());
}

// The id of a process that has ended and been released.
std::uint32_t dead_pid() {
  std::uint32_t pid = 0;
  {
    auto child =
        platform::ChildProcess::start(platform::path_to_utf8(testing::self_path()), {"--child", "exit", "0"});
    EXPECT_TRUE(child.ok());
    pid = static_cast<std::uint32_t>(child.value().pid());
    EXPECT_TRUE(child.value().wait().ok());
  }
  EXPECT_TRUE(testing::process_gone(pid));
  return pid;
}

TEST(Delivery, LivePeerGetsExactlyOneFrameAndTheSpoolIsUntouched) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    testing::ScopedHome home;
    auto listener = platform::TcpListener::bind_loopback(v6);
    if (!listener && v6) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().describe();
    ASSERT_TRUE(listener.ok()) << listener.error().describe();
    ASSERT_TRUE(registry_register(owlery_dir(), "render-owl", platform::to_string(listener.value().address()),
                                  platform::current_pid())
                    .ok());
    std::string received;
    std::thread peer([&] {
      auto conn = listener.value().accept();
      if (conn) received = conn.value().receive_all(1 << 20).value();
    });
    deliver_to_agent("render-owl", kSyncPromptSender, sync_prompt_envelope());
    peer.join();
    ASSERT_EQ(received.size(), 1378u);
    EXPECT_EQ(received.substr(0, 4), std::string("\x00\x00\x05\x5E", 4));
    EXPECT_EQ(received.substr(4, 32), "__REPLY_TO__:psyche-sync-prompt\n");
    EXPECT_EQ(received.substr(36), sync_prompt_envelope() + "\n");
    EXPECT_FALSE(fs::exists(home.path() / "owlery" / "render-owl"));
  }
}

TEST(Delivery, PeerThatClosesAtOnceFallsBackToTheSpool) {
  testing::ScopedHome home;
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(registry_register(owlery_dir(), "owl", platform::to_string(listener.value().address()),
                                platform::current_pid())
                  .ok());
  std::thread peer([&] { auto conn = listener.value().accept(); });  // accepts, then closes unread
  // Larger than any socket buffer, so the write must meet the closed peer.
  deliver_to_agent("owl", "", std::string(32 << 20, 'x'));
  peer.join();
  EXPECT_EQ(spool_rows(home.path(), "owl"), 1);
}

TEST(Delivery, UnreachableAgentKeepsOrLosesItsRowByLiveness) {
  struct Case {
    const char* name;
    std::string address;
    std::uint32_t pid;
    bool row_kept;
  };
  const std::vector<Case> cases = {
      {"nothing listens, process alive", closed_address(), platform::current_pid(), true},
      {"nothing listens, process gone", closed_address(), dead_pid(), false},
      {"host name is not parsed", "localhost:1", dead_pid(), true},
      {"garbage address", "not an address", dead_pid(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    ASSERT_TRUE(registry_register(owlery_dir(), "owl", c.address, c.pid).ok());
    deliver_to_agent("owl", "sender", "hello");
    EXPECT_EQ(registry_address("owl", owlery_dir()).has_value(), c.row_kept);
    EXPECT_EQ(spool_rows(home.path(), "owl"), 1);
    EXPECT_EQ(latest_body(home.path(), "owl"), std::optional<std::string>("hello"));
  }
}

TEST(Delivery, IdTooLongForTheFileSystemIsAbsorbed) {
  testing::ScopedHome home;
  EXPECT_NO_THROW(deliver_to_agent(std::string(300, 'a'), "sender", "hello"));
  EXPECT_NO_THROW(deliver_to_agent(std::string(5000, 'a'), "sender", "hello"));
}

TEST(Delivery, RefusedIdStoresNothing) {
  testing::ScopedHome home;
  deliver_to_agent("a/b", "sender", "hello");
  for (const auto& entry : fs::directory_iterator(home.path() / "owlery")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".registry", 0), 0u) << entry.path();
  }
}

// ---- render, with the fake gh first on PATH ----

class Render : public ::testing::Test {
 protected:
  Render() : path_("PATH", platform::path_to_utf8(testing::fake_gh_dir())), mode_("FAKE_GH_MODE", "ok") {}

  void save_state(SyncState state, std::optional<std::string> remind_after = std::nullopt) {
    SyncSettings s;
    s.state = state;
    s.remind_after_ts = std::move(remind_after);
    ASSERT_TRUE(save_sync_settings(s).ok());
  }

  fs::path settings() const { return home_.path() / "settings.json"; }

  testing::ScopedHome home_;
  testing::ScopedEnv path_;
  testing::ScopedEnv mode_;
};

TEST_F(Render, UnsetWithGhDeliversOneEnvelopeAndRecordsTheTime) {
  save_state(SyncState::Unset);
  const std::string before = now_timestamp();
  EXPECT_EQ(render_sync_prompt("render-owl"), RenderOutcome::Delivered);
  const std::string after = now_timestamp();
  EXPECT_EQ(spool_rows(home_.path(), "render-owl"), 1);
  EXPECT_EQ(latest_body(home_.path(), "render-owl"), sync_prompt_envelope());
  SyncSettings saved = load_sync_settings();
  EXPECT_EQ(saved.state, SyncState::Unset);
  ASSERT_TRUE(saved.last_prompted_ts);
  EXPECT_LE(before, *saved.last_prompted_ts);
  EXPECT_LE(*saved.last_prompted_ts, after);

  EXPECT_EQ(render_sync_prompt("render-owl"), RenderOutcome::Delivered);
  EXPECT_EQ(spool_rows(home_.path(), "render-owl"), 2);
}

TEST_F(Render, StatesThatAreNotDueTouchNothing) {
  struct Case {
    SyncState state;
    std::optional<std::string> remind_after;
  };
  for (const Case& c : {Case{SyncState::Declined, {}}, Case{SyncState::Enabled, {}}, Case{SyncState::Failing, {}},
                        Case{SyncState::RemindLater, std::string("9999-01-01T00:00:00Z")}}) {
    SCOPED_TRACE(sync_state_name(c.state));
    save_state(c.state, c.remind_after);
    const std::string before = testing::read_text(settings());
    EXPECT_EQ(render_sync_prompt("render-owl"), RenderOutcome::NotDelivered);
    EXPECT_EQ(testing::read_text(settings()), before);
    EXPECT_FALSE(fs::exists(home_.path() / "owlery"));
  }
}

TEST_F(Render, NothingIsDueWithoutGh) {
  testing::TempDir empty;
  testing::ScopedEnv no_gh("PATH", empty.utf8());
  for (const auto& [state, remind] : std::vector<std::pair<SyncState, std::optional<std::string>>>{
           {SyncState::Unset, std::nullopt}, {SyncState::RemindLater, std::string("")}}) {
    save_state(state, remind);
    EXPECT_EQ(render_sync_prompt("render-owl"), RenderOutcome::NotDelivered);
    EXPECT_FALSE(fs::exists(home_.path() / "owlery"));
  }
}

TEST_F(Render, FailedSaveStillDelivers) {
  fs::create_directory(settings());  // load falls back to Unset, the save fails
  EXPECT_EQ(render_sync_prompt("render-owl"), RenderOutcome::Delivered);
  EXPECT_EQ(spool_rows(home_.path(), "render-owl"), 1);
  EXPECT_TRUE(fs::is_directory(settings()));
}

}  // namespace
}  // namespace qor
