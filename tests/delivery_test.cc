#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include <qor/owlery.h>
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/registry_store.h"
#include "common/sqlite_db.h"
#include <qor/sync_prompt.h>
#include "test_support.h"
#include "common/platform/net.h"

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

// Test peers wait far longer than any delivery takes; the deadline only keeps
// a broken test from hanging.
platform::Deadline kPeerDeadline() { return platform::Deadline::after_ms(30000); }

// Sends without pause until the other side goes (or 20 s pass).
void stream_without_pause(platform::TcpConnection& c) {
  const std::string chunk(64 * 1024, 'z');
  const auto until = platform::Deadline::after_ms(20000);
  while (!until.expired() && c.send_all(chunk, until).ok()) {
  }
}

// A registered agent at a loopback listener, whose peer thread does what
// `behave` says with the accepted connection.
struct Peer {
  testing::ScopedHome home;
  platform::TcpListener listener;
  std::thread thread;

  template <typename Behave>
  Peer(Behave behave, bool v6 = false) : listener(std::move(platform::TcpListener::bind_loopback(v6).value())) {
    EXPECT_TRUE(registry_register("owl", platform::to_string(listener.address()), platform::current_pid(), owlery_dir())
                    .ok());
    thread = std::thread([this, behave] {
      auto conn = listener.accept(kPeerDeadline());
      if (conn) behave(conn.value());
    });
  }
  ~Peer() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Delivery, LivePeerGetsExactlyOneFrameAndTheSpoolIsUntouched) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    if (v6 && !platform::TcpListener::bind_loopback(true)) GTEST_SKIP() << "no IPv6 loopback";
    std::string received;
    Peer peer([&](platform::TcpConnection& c) { received = platform::receive_all(c, 1 << 20, kPeerDeadline()).value(); }, v6);
    EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope()), DeliveryResult::Live);
    peer.thread.join();
    ASSERT_EQ(received.size(), 1378u);
    EXPECT_EQ(received.substr(0, 4), std::string("\x00\x00\x05\x5E", 4));
    EXPECT_EQ(received.substr(4, 32), "__REPLY_TO__:psyche-sync-prompt\n");
    EXPECT_EQ(received.substr(36), sync_prompt_envelope() + "\n");
    EXPECT_FALSE(fs::exists(peer.home.path() / "owlery" / "owl"));
  }
}

// A message whose frame is over the listener's 64 MiB limit goes straight
// to the spool: it is never sent live only to be reset there.
TEST(Delivery, AMessageOverTheFrameLimitIsSpooledWithoutAConnection) {
  std::size_t received = 0;
  Peer peer([&](platform::TcpConnection& c) { received = platform::receive_all(c, 1 << 20, kPeerDeadline()).value().size(); });
  const std::string body(kDefaultMaxFrameBytes, 'x');  // with its line feed, one byte over
  EXPECT_EQ(deliver_to_agent("owl", "", body), DeliveryResult::Spooled);
  // The peer's first connection is then this empty one, not the deliver's.
  {
    auto empty = platform::TcpConnection::connect(peer.listener.address(), kPeerDeadline());
    ASSERT_TRUE(empty.ok());
  }
  peer.thread.join();
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(spool_summary(perch_dir("owl").value(), "").waiting, std::optional<std::int64_t>(1));
}

// A peer that did not take the whole frame (it closed with bytes unread, or
// reset) gets the message in its spool; one that read it all does not.
TEST(Delivery, APeerThatDidNotTakeTheFrameGetsItInTheSpool) {
  struct Case {
    const char* name;
    void (*behave)(platform::TcpConnection&);
    DeliveryResult expected;
  };
  const std::vector<Case> cases = {
      {"closes at once", [](platform::TcpConnection&) {}, DeliveryResult::Spooled},
      {"resets", [](platform::TcpConnection& c) { c.close_with_reset(); }, DeliveryResult::Spooled},
      {"reads 10 bytes and closes", [](platform::TcpConnection& c) { (void)platform::receive_all(c, 10, kPeerDeadline()); },
       DeliveryResult::Spooled},
      {"reads the frame and closes", [](platform::TcpConnection& c) { (void)platform::receive_all(c, 1 << 20, kPeerDeadline()); },
       DeliveryResult::Live},
  };
  // Under Wine a reset or an unread close sometimes reaches us as an orderly
  // end of stream, so there the cases of a peer that did not take the frame
  // are counted and shown, not judged; Linux and Windows report the reset.
  const bool wine_sockets = platform::windows_file_names();
  for (const Case& c : cases) {
    const bool judged = c.expected == DeliveryResult::Live || !wine_sockets;
    int as_expected = 0;
    const int trials = 5;
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
      Peer peer(c.behave);
      const DeliveryResult result = deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope());
      peer.thread.join();
      EXPECT_NE(result, DeliveryResult::Lost);
      EXPECT_EQ(spool_rows(peer.home.path(), "owl"), result == DeliveryResult::Spooled ? 1 : -1);
      if (result == c.expected) ++as_expected;
      if (judged) {
        EXPECT_EQ(result, c.expected);
      }
    }
    if (!judged) std::printf("note: peer that %s: %d of %d frames went to the spool under Wine\n", c.name, as_expected, trials);
  }
}

// An agent that hangs (never accepts, never reads, or reads and never ends
// its side) leaves the frame in the kernel's buffers: after the wait the
// message also goes to the spool, so that it is not lost.
TEST(Delivery, AnAgentThatHangsGetsTheMessageInItsSpoolToo) {
  {
    SCOPED_TRACE("listens, never accepts");
    testing::ScopedHome home;
    auto listener = platform::TcpListener::bind_loopback();
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(registry_register("owl", platform::to_string(listener.value().address()), platform::current_pid(), owlery_dir())
                    .ok());
    EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, "hello"), DeliveryResult::Spooled);
    EXPECT_EQ(latest_body(home.path(), "owl"), std::optional<std::string>("hello"));
  }
  // The hung peers hold on until the delivery has returned, however long
  // the machine makes it take.
  struct Case {
    const char* name;
    std::function<void(platform::TcpConnection&, const std::shared_future<void>&)> behave;
  };
  const std::vector<Case> cases = {
      {"accepts, never reads",
       [](platform::TcpConnection&, const std::shared_future<void>& delivered) {
         delivered.wait_for(std::chrono::seconds(30));
       }},
      {"reads the frame, never closes",
       [](platform::TcpConnection& c, const std::shared_future<void>& delivered) {
         EXPECT_EQ(platform::receive_all(c, 1378, kPeerDeadline()).value().size(), 1378u);
         delivered.wait_for(std::chrono::seconds(30));
       }},
      // A peer that writes faster than we read cannot hold the delivery past
      // its wait either.
      {"streams without pause",
       [](platform::TcpConnection& c, const std::shared_future<void>&) { stream_without_pause(c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> returned;
    std::shared_future<void> delivered = returned.get_future().share();
    Peer peer([&c, delivered](platform::TcpConnection& conn) { c.behave(conn, delivered); });
    EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope()), DeliveryResult::Spooled);
    returned.set_value();
    peer.thread.join();
    EXPECT_EQ(latest_body(peer.home.path(), "owl"), sync_prompt_envelope());
  }
}

TEST(Delivery, WaitingForThePeersEndStopsAtTheDeadlineWhileThePeerKeepsSending) {
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener.ok());
  std::thread chatty;
  {
    auto client = platform::TcpConnection::connect(listener.value().address(), kPeerDeadline());
    ASSERT_TRUE(client.ok());
    auto server = listener.value().accept(kPeerDeadline());
    ASSERT_TRUE(server.ok());
    chatty = std::thread([peer = std::move(server.value())]() mutable { stream_without_pause(peer); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.value().wait_for_peer_end(platform::Deadline::after_ms(300)), platform::PeerEnd::TimedOut);
    const auto waited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The peer streams for 20 s: a wait that looked at its deadline only
    // when nothing was left to read would still be reading.
    EXPECT_LT(waited_ms, 15000);
  }  // our end closes, so the peer's next send fails
  chatty.join();
}

TEST(Delivery, ANegativeTimeOutHasAlreadyPassed) {
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener.ok());
  auto client = platform::TcpConnection::connect(listener.value().address(), kPeerDeadline());
  ASSERT_TRUE(client.ok());
  auto server = listener.value().accept(kPeerDeadline());
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(client.value().wait_for_peer_end(platform::Deadline::after_ms(-1)), platform::PeerEnd::TimedOut);
  EXPECT_FALSE(client.value().send_all("x", platform::Deadline::after_ms(-5)).ok());
  EXPECT_FALSE(platform::receive_all(server.value(), 1, platform::Deadline::after_ms(-1)).ok());
  EXPECT_FALSE(listener.value().accept(platform::Deadline::after_ms(-1)).ok());
}

TEST(Delivery, AWriteToAPeerThatNeverReadsEndsAtItsDeadline) {
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener.ok());
  auto client = platform::TcpConnection::connect(listener.value().address(), kPeerDeadline());
  ASSERT_TRUE(client.ok());
  auto server = listener.value().accept(kPeerDeadline());  // accepted, never read
  ASSERT_TRUE(server.ok());
  // Far more than the socket buffers hold.
  auto st = client.value().send_all(std::string(32 << 20, 'x'), platform::Deadline::after_ms(300));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().describe().find("send to"), std::string::npos) << st.error().describe();
}

TEST(Delivery, AConnectToAFullAcceptQueueTimesOutAndFallsBackToTheSpool) {
  testing::ScopedHome home;
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener.ok());
  // Fill the accept queue: nobody accepts, so connects start to hang.
  std::vector<platform::TcpConnection> queued;
  bool full = false;
  for (int i = 0; i < 200 && !full; ++i) {
    auto c = platform::TcpConnection::connect(listener.value().address(), platform::Deadline::after_ms(200));
    if (c) {
      queued.push_back(std::move(c.value()));
    } else {
      full = true;
    }
  }
  if (!full) GTEST_SKIP() << "the accept queue of this system never filled";
  ASSERT_TRUE(registry_register("owl", platform::to_string(listener.value().address()), platform::current_pid(), owlery_dir())
                  .ok());
  EXPECT_EQ(deliver_to_agent("owl", "sender", "hello"), DeliveryResult::Spooled);
  EXPECT_EQ(latest_body(home.path(), "owl"), std::optional<std::string>("hello"));
  EXPECT_TRUE(registry_address("owl", owlery_dir()).has_value());  // its process is alive: the row stays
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
    ASSERT_TRUE(registry_register("owl", c.address, c.pid, owlery_dir()).ok());
    EXPECT_EQ(deliver_to_agent("owl", "sender", "hello"), DeliveryResult::Spooled);
    EXPECT_EQ(registry_address("owl", owlery_dir()).has_value(), c.row_kept);
    EXPECT_EQ(spool_rows(home.path(), "owl"), 1);
    EXPECT_EQ(latest_body(home.path(), "owl"), std::optional<std::string>("hello"));
  }
}

TEST(Delivery, AMessageThatReachesNobodyIsReportedLost) {
  testing::ScopedHome home;
  EXPECT_EQ(deliver_to_agent(std::string(300, 'a'), "sender", "hello"), DeliveryResult::Lost);
  EXPECT_EQ(deliver_to_agent(std::string(5000, 'a'), "sender", "hello"), DeliveryResult::Lost);
  EXPECT_EQ(deliver_to_agent("a/b", "sender", "hello"), DeliveryResult::Lost);
  EXPECT_EQ(deliver_to_agent("owl\xFF", "sender", "hello"), DeliveryResult::Lost);
  testing::write_text(home.path() / "owlery" / "file-owl", "a file where the perch should be");
  EXPECT_EQ(deliver_to_agent("file-owl", "sender", "hello"), DeliveryResult::Lost);
  // Ids named like the registry's own files would put a directory where
  // SQLite keeps them, and break the registry for every agent.
  for (const char* id : {".registry-wal", ".registry-shm-psyche", ".registry-journal", ".registry"}) {
    EXPECT_EQ(deliver_to_agent(id, "sender", "hello"), DeliveryResult::Lost) << id;
  }
  for (const auto& entry : fs::directory_iterator(home.path() / "owlery")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == ".registry" || name == "file-owl") << entry.path();
    if (name == ".registry") {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }
  }
  EXPECT_TRUE(registry_register("owl", "127.0.0.1:1", platform::current_pid(), owlery_dir()).ok());
  EXPECT_EQ(registry_address("owl", owlery_dir()), std::optional<std::string>("127.0.0.1:1"));
}

// Ids that differ only in letter case share one perch where the file system
// ignores case (Windows): the perch layout is what agents read, so this is a
// known limit, shown here so that nobody relies on it silently.
TEST(Delivery, IdsDifferingOnlyInCaseShareAPerchOnWindows) {
  testing::ScopedHome home;
  EXPECT_EQ(deliver_to_agent("Render-Owl", "sender", "for Render-Owl"), DeliveryResult::Spooled);
  const bool shared = fs::exists(home.path() / "owlery" / "render-owl" / "spool.db");
  EXPECT_EQ(shared, platform::windows_file_names());
  if (shared) {
    EXPECT_EQ(latest_body(home.path(), "render-owl"), std::optional<std::string>("for Render-Owl"));
  }
}

// ---- render, with the probe's answer given ----

class Render : public ::testing::Test {
 protected:
  void save_state(SyncState state, std::optional<std::string> remind_after = std::nullopt) {
    SyncSettings s;
    s.state = state;
    s.remind_after_ts = std::move(remind_after);
    ASSERT_TRUE(save_sync_settings(s).ok());
  }

  static RenderOutcome render(std::string_view id, bool gh = true) {
    return render_sync_prompt(id, [gh] { return gh; });
  }

  fs::path settings() const { return home_.path() / "settings.json"; }

  testing::ScopedHome home_;
};

TEST_F(Render, UnsetWithGhDeliversOneEnvelopeAndRecordsTheTime) {
  save_state(SyncState::Unset);
  const std::string before = now_timestamp();
  EXPECT_EQ(render("render-owl"), RenderOutcome::Delivered);
  const std::string after = now_timestamp();
  EXPECT_EQ(spool_rows(home_.path(), "render-owl"), 1);
  EXPECT_EQ(latest_body(home_.path(), "render-owl"), sync_prompt_envelope());
  SyncSettings saved = load_sync_settings();
  EXPECT_EQ(saved.state, SyncState::Unset);
  ASSERT_TRUE(saved.last_prompted_ts);
  EXPECT_LE(before, *saved.last_prompted_ts);
  EXPECT_LE(*saved.last_prompted_ts, after);

  EXPECT_EQ(render("render-owl"), RenderOutcome::Delivered);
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
    EXPECT_EQ(render("render-owl"), RenderOutcome::NotDelivered);
    EXPECT_EQ(testing::read_text(settings()), before);
    EXPECT_FALSE(fs::exists(home_.path() / "owlery"));
  }
}

TEST_F(Render, NothingIsDueWithoutGh) {
  for (const auto& [state, remind] : std::vector<std::pair<SyncState, std::optional<std::string>>>{
           {SyncState::Unset, std::nullopt}, {SyncState::RemindLater, std::string("")}}) {
    save_state(state, remind);
    EXPECT_EQ(render("render-owl", /*gh=*/false), RenderOutcome::NotDelivered);
    EXPECT_FALSE(fs::exists(home_.path() / "owlery"));
  }
}

TEST_F(Render, FailedSaveStillDelivers) {
  fs::create_directory(settings());  // load falls back to Unset, the save fails
  EXPECT_EQ(render("render-owl"), RenderOutcome::Delivered);
  EXPECT_EQ(spool_rows(home_.path(), "render-owl"), 1);
  EXPECT_TRUE(fs::is_directory(settings()));
}

TEST_F(Render, APromptThatReachedNobodyIsNotRecorded) {
  save_state(SyncState::Unset);
  const std::string before = testing::read_text(settings());
  EXPECT_EQ(render("bad/id"), RenderOutcome::NotDelivered);
  fs::create_directories(home_.path() / "owlery");
  testing::write_text(home_.path() / "owlery" / "file-owl", "");  // the spool cannot be written
  EXPECT_EQ(render("file-owl"), RenderOutcome::NotDelivered);
  EXPECT_EQ(testing::read_text(settings()), before);
}

// The public render probes the real gh on PATH: here the stand-in.
TEST_F(Render, ThePublicRenderProbesGh) {
  testing::TempDir empty;
  testing::ScopedEnv no_gh("PATH", empty.utf8());
  save_state(SyncState::Unset);
  EXPECT_EQ(render_sync_prompt("render-owl"), RenderOutcome::NotDelivered);
}

}  // namespace
}  // namespace qor
