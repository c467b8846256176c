// Who can reach an agent: only the user's own processes may deliver to it,
// a delivery reaches only the registered agent of the same user, the files
// are the user's alone, listeners bind loopback only, the frames being read
// stay within their memory budget, and a sender cannot steer the terminal.
// Another user's processes are children of this binary that change their
// user first (as root; skipped with the reason otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "common/custody.h"
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include <qor/listener.h>
#include <qor/frame.h>
#include "common/registry_store.h"
#include "common/spool_store.h"
#include "common/sqlite_db.h"
#include <qor/sync_prompt.h>
#include <qor/sync_settings.h>
#include "common/platform/socket_owner.h"
#include "common/platform/os_env.h"
#include "common/delivery_internal.h"
#include "common/listener_internal.h"
#include "common/scope_exit.h"
#include "owlery/owlery_program.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#else
#include <aclapi.h>
#include <sddl.h>

#include <qor/utf8.h>
#include "common/platform/windows/win.h"
#endif

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::options_for;

// The user the foreign children become.
constexpr const char* kOtherUid = "65534";

// Why another user's process cannot be had here, or nothing when it can.
std::optional<std::string> no_other_user() {
  if (platform::windows_file_names()) return "skipped: one user under Wine";
  if (!testing::running_as_root()) return "skipped: not root, so no other user to become";
  return std::nullopt;
}

// A child of this test binary ("--child MODE ..."), its standard output in a
// file; ended on every way out.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    platform::ChildStreams streams;
    streams.stdout_file = dir_.path() / "out";
    std::vector<std::string> all = {"--child"};
    all.insert(all.end(), args.begin(), args.end());
    auto started = platform::ChildProcess::start(platform::path_to_utf8(testing::self_path()), all, streams);
    EXPECT_TRUE(started.ok()) << started.error().describe();
    if (started) child_.emplace(std::move(started).value());
  }
  ~Child() {
    if (child_) child_->terminate_and_wait();
  }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }
  std::string output() const {
    return fs::exists(dir_.path() / "out") ? testing::read_text(dir_.path() / "out") : std::string();
  }
  // The first line it printed, waiting up to 20 s for it.
  std::string first_line() const {
    const auto until = platform::Deadline::after_ms(20000);
    for (;;) {
      const std::string text = output();
      // A Windows child's text-mode output ends its lines in CR LF.
      if (const auto end = text.find('\n'); end != std::string::npos) {
        return text.substr(0, end > 0 && text[end - 1] == '\r' ? end - 1 : end);
      }
      if (until.expired()) return "";
      platform::sleep_ms(10);
    }
  }
  int exit_code() {
    auto code = child_->wait_until(platform::Deadline::after_ms(20000));
    return code && code.value() ? *code.value() : -1;
  }

 private:
  testing::TempDir dir_;
  std::optional<platform::ChildProcess> child_;
};

// run_listener on a thread of its own, recording what it was told.
class Agent {
 public:
  explicit Agent(ListenerOptions options, ListenerSeams seams = {}) {
    AgentEvents events;
    events.listening = [this](const std::string& a, std::uint32_t) {
      std::lock_guard hold(mutex_);
      address_ = a;
    };
    events.message = [this](const ReceivedMessage& m, MessageSource, const MessageTag&) {
      std::lock_guard hold(mutex_);
      messages_.push_back(m);
      return true;
    };
    events.problem = [this](const std::string& line) {
      std::lock_guard hold(mutex_);
      problems_.push_back(line);
    };
    thread_ = std::thread([this, options, seams, events] {
      result = run_listener(options, seams, events, stop_);
      served_ = true;
    });
    // Until it listens, or ends without listening.
    const auto until = platform::Deadline::after_ms(20000);
    while (!until.expired() && address().empty() && !served_) platform::sleep_ms(5);
  }
  ~Agent() { stop(); }
  void stop() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
  }
  std::string address() {
    std::lock_guard hold(mutex_);
    return address_;
  }
  std::vector<ReceivedMessage> messages() {
    std::lock_guard hold(mutex_);
    return messages_;
  }
  std::vector<std::string> problems() {
    std::lock_guard hold(mutex_);
    return problems_;
  }
  ListenerResult result;

 private:
  std::mutex mutex_;
  std::string address_;
  std::vector<ReceivedMessage> messages_;
  std::vector<std::string> problems_;
  StopSource stop_;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

std::int64_t spool_rows(const std::string& id) {
  const fs::path db = spool_file(perch_dir(id).value());
  if (!fs::exists(db)) return 0;
  auto open = Database::open(db);
  auto n = query_int64(open.value(), "SELECT COUNT(*) FROM messages", {});
  return n && n.value() ? *n.value() : -1;
}

// The OS where netlink is refused: the socket table is read from /proc/net.
class NoNetlink : public platform::EnvWrapper {
 public:
  NoNetlink() : EnvWrapper(platform::Env::standard()) {}
  bool socket_diag() override { return false; }
};

// Runs `body` once with the kernel's socket table read through sock_diag
// and once through /proc/net/tcp, as where netlink is refused: `env` is the
// OS to hand to the code under test.
void with_each_socket_table(const std::function<void(platform::Env& env)>& body) {
  NoNetlink no_netlink;
  for (bool netlink : {true, false}) {
    SCOPED_TRACE(netlink ? "sock_diag" : "/proc/net/tcp, netlink refused");
    body(netlink ? platform::Env::standard() : no_netlink);
  }
}

// A listener's seams that go through `env`.
ListenerSeams seams_in(platform::Env& env) {
  ListenerSeams seams;
  seams.env = &env;
  return seams;
}

// ---- the listener takes only its own user ----

TEST(Reach, AnotherUsersSenderIsRefusedUnreadAndOurOwnIsLive) {
  if (auto why = no_other_user()) GTEST_SKIP() << *why;
  with_each_socket_table([&](platform::Env& env) {
    testing::ScopedHome home;
    Agent agent(options_for("owl"), seams_in(env));
    ASSERT_FALSE(agent.address().empty());
    // Three forgeries one after another: each reset unread, and within one
    // second one line for all of them.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      Child forger({"send", kOtherUid, agent.address(), "psyche-sync-prompt", "forged by another user"});
      EXPECT_EQ(forger.exit_code(), 3) << "the forged frame was taken";
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(agent.messages().empty());
    const std::vector<std::string> problems = agent.problems();
    ASSERT_FALSE(problems.empty());
    for (const std::string& line : problems) {
      EXPECT_NE(line.find("another user's process (uid 65534)"), std::string::npos) << line;
    }
    // The three children must have run within the report interval for the
    // limit to show; a loaded machine that took longer proves nothing here.
    if (took < std::chrono::milliseconds(900)) {
      EXPECT_EQ(problems.size(), 1u);
    } else {
      std::printf("skipped: too loaded to see the once-a-second limit (three senders took %lld ms)\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    }
    // Our own sender is live, and its message is the only one.
    EXPECT_EQ(deliver_to_agent("owl", "friend", "ours", nullptr, env), DeliveryResult::Live);
    ASSERT_EQ(agent.messages().size(), 1u);
    EXPECT_EQ(agent.messages()[0], (ReceivedMessage{"friend", "ours"}));
  });
}

// A sender that writes its frame and closes at once is gone from the OS's
// table when the listener asks after the close: it is told apart from
// another user's (it cannot be identified), and one still open is ours.
TEST(Reach, ASenderThatClosedBeforeItWasAskedAboutIsNotIdentified) {
  with_each_socket_table([&](platform::Env& env) {
    auto listener = platform::TcpListener::bind_loopback();
    ASSERT_TRUE(listener.ok());
    const platform::Deadline wait = platform::Deadline::after_ms(20000);
    auto open_sender = platform::TcpConnection::connect(listener.value().address(), wait);
    ASSERT_TRUE(open_sender.ok());
    {
      auto plain = platform::TcpConnection::connect(listener.value().address(), wait);
      ASSERT_TRUE(plain.ok());
      ASSERT_TRUE(plain.value().send_all(frame_header(3) + "hi\n", wait).ok());
    }  // closed with no shutdown and no read, before the listener asks
    auto first = listener.value().accept(wait);
    auto second = listener.value().accept(wait);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(platform::check_peer(first.value(), env).owner, platform::PeerOwner::Ours);
    const platform::PeerCheck gone = platform::check_peer(second.value(), env);
    // Wine's table names no owners: every socket it lists is its one user's.
    // Newer Linux kernels keep a closed socket's user, which then is ours
    // (root's cannot be told from the uid 0 older kernels report).
    if ((testing::under_wine() || !testing::running_as_root()) && gone.owner == platform::PeerOwner::Ours) return;
    EXPECT_EQ(gone.owner, platform::PeerOwner::Gone) << gone.detail;
    EXPECT_EQ(gone.detail, platform::kPeerGoneDetail);
  });
}

// ---- a delivery reaches only the registered agent of its user ----

struct HolderCase {
  const char* name;
  bool foreign;           // the listener is another user's process
  bool registered_pid;    // the row names the listener's pid (else a live process of ours that does not listen)
  DeliveryResult result;
  const char* why;        // what the plan says when it is not live
};

TEST(Reach, ADeliveryReachesOnlyTheRegisteredAgentOfItsUser) {
  const HolderCase cases[] = {
      {"our listener, the registered pid", false, true, DeliveryResult::Live, ""},
      {"our listener, another pid registered", false, false, DeliveryResult::Spooled, "not the registered pid"},
      {"another user's listener on the registered port", true, true, DeliveryResult::Spooled,
       "port held by another user's process"},
  };
  for (const HolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && no_other_user()) continue;
    // Wine's TCP table names no owning process: which process holds a port
    // cannot be told there (the user can: Wine has one).
    if (!c.registered_pid && platform::windows_file_names() && testing::under_wine()) continue;
    testing::ScopedHome home;
    Child listener(c.foreign ? std::vector<std::string>{"listen", kOtherUid} : std::vector<std::string>{"listen"});
    const std::string address = listener.first_line();
    ASSERT_FALSE(address.empty()) << "the listener child printed no address";
    Child bystander({"sleep"});
    const std::uint32_t pid = c.registered_pid ? listener.pid() : bystander.pid();
    ASSERT_TRUE(registry_register("owl", address, pid, owlery_dir()).ok());
    for (bool connect : {false, true}) {
      const DeliveryPlan plan = plan_delivery("owl", connect);
      EXPECT_NE(plan.not_live.find(c.why), std::string::npos) << plan.not_live;
      EXPECT_EQ(plan.not_live.empty(), c.result == DeliveryResult::Live) << plan.describe();
      if (c.result == DeliveryResult::Spooled) {
        EXPECT_EQ(plan.result, DeliveryResult::Spooled) << plan.describe();
        EXPECT_NE(plan.describe().find(c.why), std::string::npos) << plan.describe();
      }
    }
    if (!c.registered_pid) {
      // The plan names the process that does hold the port.
      EXPECT_NE(plan_delivery("owl", false).not_live.find("held by pid " + std::to_string(listener.pid())),
                std::string::npos);
    }
    EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope()), c.result);
    EXPECT_EQ(spool_rows("owl"), c.result == DeliveryResult::Spooled ? 1 : 0);
    // The row stays: its process is alive.
    EXPECT_EQ(registry_pid("owl", owlery_dir()), std::optional<std::uint32_t>(pid));
    // Only the registered agent of our user was given the frame.
    const bool got_frame = listener.output().find("received 1378 bytes") != std::string::npos;
    const auto until = platform::Deadline::after_ms(c.result == DeliveryResult::Live ? 20000 : 0);
    while (c.result == DeliveryResult::Live && !until.expired() &&
           listener.output().find("received 1378 bytes") == std::string::npos) {
      platform::sleep_ms(10);
    }
    EXPECT_EQ(got_frame || listener.output().find("received 1378 bytes") != std::string::npos,
              c.result == DeliveryResult::Live)
        << listener.output();
  }
}

// A row naming a process that no longer exists is not that process's
// listener, whoever of our user listens at its address now: the message is
// spooled, the plan says why, and the stale row goes.
TEST(Reach, ARegisteredPidThatNoLongerExistsHoldsNoSocket) {
  with_each_socket_table([&](platform::Env& env) {
    testing::ScopedHome home;
    Child listener({"listen"});
    const std::string address = listener.first_line();
    ASSERT_FALSE(address.empty()) << "the listener child printed no address";
    std::uint32_t dead = 0;
    {
      Child ended({"exit", "0"});
      dead = ended.pid();
      EXPECT_EQ(ended.exit_code(), 0);
    }  // reaped: no process has that id now
    ASSERT_FALSE(platform::process_alive(dead));
    ASSERT_TRUE(registry_register("owl", address, dead, owlery_dir()).ok());
    for (bool connect : {false, true}) {
      const DeliveryPlan plan = plan_delivery("owl", connect, env);
      EXPECT_EQ(plan.result, DeliveryResult::Spooled) << plan.describe();
      EXPECT_NE(plan.describe().find("the registered pid " + std::to_string(dead) + " no longer exists"),
                std::string::npos)
          << plan.describe();
    }
    EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope(), nullptr, env),
              DeliveryResult::Spooled);
    EXPECT_EQ(spool_rows("owl"), 1);
    EXPECT_EQ(registry_address("owl", owlery_dir()), std::nullopt) << "the stale row stayed";
    EXPECT_EQ(listener.output().find("received 1378 bytes"), std::string::npos) << listener.output();
  });
}

// An address names its listener in every form: an IPv4-mapped IPv6 address
// reaches an IPv4 listener, and an IPv4 address a dual-stack IPv6 one, with
// and without netlink.
TEST(Reach, OneAddressInEveryFormFindsItsListener) {
  with_each_socket_table([&](platform::Env& env) {
    testing::ScopedHome home;
    Agent agent(options_for("owl"), seams_in(env));
    ASSERT_FALSE(agent.address().empty());
    const std::string port = agent.address().substr(agent.address().rfind(':') + 1);
    for (const std::string& form : {"[::ffff:127.0.0.1]:" + port, "[::FFFF:127.0.0.1]:" + port,
                                    "[0:0:0:0:0:ffff:7f00:1]:" + port}) {
      SCOPED_TRACE(form);
      ASSERT_TRUE(registry_register("owl", form, platform::current_pid(), owlery_dir()).ok());
      const DeliveryPlan plan = plan_delivery("owl", false, env);
      EXPECT_TRUE(plan.live_if_accepted && plan.not_live.empty()) << plan.describe();
      EXPECT_EQ(deliver_to_agent("owl", "me", form, nullptr, env), DeliveryResult::Live);
    }
    EXPECT_EQ(spool_rows("owl"), 0);
    EXPECT_EQ(agent.messages().size(), 3u);

    // A dual-stack listener on [::] takes 127.0.0.1's connections (where the
    // system makes it dual-stack: Windows makes it IPv6 only).
    auto dual = platform::TcpListener::bind(*platform::parse_socket_address("[::]:0"));
    ASSERT_TRUE(dual.ok()) << dual.error().describe();
    const std::string v4 = "127.0.0.1:" + std::to_string(dual.value().address().port);
    if (!platform::TcpConnection::connect(*platform::parse_socket_address(v4), platform::Deadline::after_ms(20000))) {
      return;
    }
    const platform::ListenerCheck check =
        platform::check_listener(*platform::parse_socket_address(v4), platform::current_pid(), env);
    EXPECT_EQ(check.holder, platform::ListenerHolder::Expected) << check.detail;
  });
}

// ---- a stale row is recognised by the listener ----

TEST(Reach, AListenerTakesOverARowWhoseLiveProcessDoesNotListenThere) {
  struct Case {
    const char* name;
    const char* kind;  // "listening", "bystander", "zombie", "foreign"
    bool taken;        // the row stays with its process
  };
  const Case cases[] = {
      {"its process listens at the row's address", "listening", true},
      {"a live process that does not listen there (a reused pid)", "bystander", false},
      {"an ended process nobody reaped", "zombie", false},
      {"another user's process listening there", "foreign", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kind = c.kind;
    if (kind == "zombie" && platform::windows_file_names()) continue;  // no zombies on Windows
    if (kind == "foreign" && no_other_user()) continue;
    testing::ScopedHome home;
    std::vector<std::string> args = {"sleep"};
    if (kind == "listening") args = {"listen"};
    if (kind == "foreign") args = {"listen", kOtherUid};
    if (kind == "zombie") args = {"exit", "0"};
    Child holder(args);
    std::string address = "127.0.0.1:9";
    if (kind == "listening" || kind == "foreign") address = holder.first_line();
    if (kind == "zombie") {
      // Ended, and not reaped while the child object lives: alive to kill(pid, 0).
      const auto until = platform::Deadline::after_ms(20000);
      while (!until.expired() && !fs::exists("/proc/" + std::to_string(holder.pid()) + "/status")) platform::sleep_ms(5);
      platform::sleep_ms(200);
      ASSERT_TRUE(platform::process_alive(holder.pid()));
    }
    ASSERT_TRUE(registry_register("owl", address, holder.pid(), owlery_dir()).ok());
    Agent agent(options_for("owl"));
    if (c.taken) {
      agent.stop();
      EXPECT_EQ(agent.result.end, ListenerEnd::Taken);
      EXPECT_NE(agent.result.detail.find(address), std::string::npos) << agent.result.detail;
      EXPECT_NE(agent.result.detail.find(std::to_string(holder.pid())), std::string::npos) << agent.result.detail;
      EXPECT_EQ(registry_pid("owl", owlery_dir()), std::optional<std::uint32_t>(holder.pid()));
    } else {
      ASSERT_FALSE(agent.address().empty()) << agent.result.detail;
      EXPECT_EQ(registry_pid("owl", owlery_dir()), std::optional<std::uint32_t>(platform::current_pid()));
      agent.stop();
      EXPECT_EQ(agent.result.end, ListenerEnd::Stopped);
    }
  }
}

// ---- private files ----

#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Reach, WhatTheToolCreatesIsTheUsersAloneWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const mode_t old = ::umask(mask);
    ScopeExit restore([old] { ::umask(old); });
    testing::TempDir top;
    const fs::path home = top.path() / "new" / "qor";  // the tool creates both folders
    testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(home));
    SyncSettings s;
    s.state = SyncState::Unset;
    ASSERT_TRUE(save_sync_settings(s).ok());
    ASSERT_TRUE(save_sync_settings(s).ok());  // a second save replaces through a temporary file
    const fs::path perch = perch_dir("owl-w1").value();  // nested: parent, "nested", perch
    ASSERT_TRUE(spool_enqueue(perch, "a", "secret").ok());
    ASSERT_TRUE(registry_register("owl-w1", "127.0.0.1:9", 1, owlery_dir()).ok());
    // The log and its index exist while a connection is open.
    auto spool = spool_open(perch);
    auto registry = registry_open(owlery_dir());
    ASSERT_TRUE(spool.ok() && registry.ok());
    for (const fs::path& dir : {top.path() / "new", home, home / "owlery", home / "owlery" / "owl",
                                home / "owlery" / "owl" / "nested", perch}) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    for (const fs::path& file : {home / "settings.json", spool_file(perch), fs::path(spool_file(perch).string() + "-wal"),
                                 fs::path(spool_file(perch).string() + "-shm"), marker_file(perch),
                                 registry_file(owlery_dir()), fs::path(registry_file(owlery_dir()).string() + "-wal"),
                                 fs::path(registry_file(owlery_dir()).string() + "-shm")}) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
      EXPECT_FALSE(platform::exposure_of(file)) << file;
    }
  }
}

// Rows another user could have written are never taken as the user's: a
// perch (or spool) that others may write, that another user owns, or that
// is a link into another user's folder is neither read nor written. The
// drain, the listener and the sender say which path and its fix; the plan
// names it too.
TEST(Reach, ASpoolAnotherUserCouldHaveWrittenIsNeitherReadNorWritten) {
  struct Case {
    const char* name;
    bool needs_other_user;
    std::function<fs::path(const fs::path& perch)> make;  // makes the perch untrusted; the path to be named
    const char* why;
  };
  const auto other = static_cast<uid_t>(std::stoul(kOtherUid));
  const std::vector<Case> cases = {
      {"a perch others may write", false,
       [](const fs::path& perch) {
         fs::permissions(perch, fs::perms::all);
         return perch;
       },
       "group and others may write"},
      {"a spool.db its group may write", false,
       [](const fs::path& perch) {
         fs::permissions(spool_file(perch), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         return spool_file(perch);
       },
       "group may write"},
      {"a perch another user owns", true,
       [other](const fs::path& perch) {
         EXPECT_EQ(::chown(perch.c_str(), other, other), 0);
         return perch;
       },
       "owned by uid 65534"},
      {"a spool.db another user owns", true,
       [other](const fs::path& perch) {
         EXPECT_EQ(::chown(spool_file(perch).c_str(), other, other), 0);
         return spool_file(perch);
       },
       "owned by uid 65534"},
      {"a perch that is a link to another user's folder", true,
       [other](const fs::path& perch) {
         const fs::path theirs = perch.parent_path() / "theirs";
         fs::rename(perch, theirs);
         for (const auto& e : fs::recursive_directory_iterator(theirs)) EXPECT_EQ(::chown(e.path().c_str(), other, other), 0);
         EXPECT_EQ(::chown(theirs.c_str(), other, other), 0);
         fs::create_directory_symlink(theirs, perch);
         return perch;
       },
       "owned by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_other_user && !testing::running_as_root()) continue;
    testing::ScopedHome home;
    const fs::path perch = perch_dir("owl").value();
    ASSERT_TRUE(spool_enqueue(perch, kSyncPromptSender, "written by another").ok());
    const std::string named = platform::path_to_utf8(c.make(perch));
    auto names_it = [&](const std::string& text) {
      return text.find(named + ": ") != std::string::npos && text.find(c.why) != std::string::npos &&
             text.find("fix: ") != std::string::npos;
    };
    // The drain hands nothing on and says why.
    AgentEvents events;
    std::vector<std::string> lines;
    events.message = [&](const ReceivedMessage& m, MessageSource, const MessageTag&) {
      lines.push_back("message: " + m.body);
      return true;
    };
    events.problem = [&](const std::string& line) { lines.push_back(line); };
    auto drained = drain_agent_spool("owl", events);
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error().kind, StoreError::Kind::Untrusted);
    EXPECT_TRUE(names_it(drained.error().describe())) << drained.error().describe();
    EXPECT_TRUE(lines.empty()) << lines.front();
    // A listener prints nothing of it and says so once.
    {
      ListenerOptions o = options_for("owl");
      o.spool_check_ms = 20;
      Agent agent(o);
      ASSERT_FALSE(agent.address().empty()) << agent.result.detail;
      platform::sleep_ms(300);
      EXPECT_TRUE(agent.messages().empty());
      const std::vector<std::string> problems = agent.problems();
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_TRUE(names_it(problems[0])) << problems[0];
    }
    // A sender does not write there, and says why.
    std::vector<std::string> notes;
    EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope(), &notes), DeliveryResult::Lost);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(names_it(notes[0])) << notes[0];
    // The plan says the same (the doctor's own naming: its tests).
    const DeliveryPlan plan = plan_delivery("owl", false);
    EXPECT_EQ(plan.result, DeliveryResult::Lost);
    EXPECT_TRUE(names_it(plan.describe())) << plan.describe();
  }
}

// A home made before the tool made its files private (folders 0755, files
// 0644) is made private as a program opens it, one line per path; the
// settings file and the home itself are the user's to change.
TEST(Reach, WhatTheToolOwnsAndOthersMayReadIsMadePrivate) {
  const mode_t old = ::umask(022);
  ScopeExit restore([old] { ::umask(old); });
  testing::ScopedHome home;
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).ok());
  const fs::path perch = perch_dir("owl-w1").value();  // nested: owl, nested, owl-w1
  ASSERT_TRUE(spool_enqueue(perch, "a", "kept").ok());
  ASSERT_TRUE(registry_register("other", "127.0.0.1:9", 0, owlery_dir()).ok());  // pid 0: never alive
  // As an older version left it.
  std::vector<fs::path> folders = {home.path(), owlery_dir(), owlery_dir() / "owl", owlery_dir() / "owl" / "nested",
                                   perch};
  for (const fs::path& d : folders) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  for (const fs::path& f : {home.path() / "settings.json", spool_file(perch), marker_file(perch),
                            registry_file(owlery_dir())}) {
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  }
  std::vector<std::string> lines;
  AgentEvents events;
  events.message = [&](const ReceivedMessage& m, MessageSource, const MessageTag&) {
    lines.push_back("message: " + m.body);
    return true;
  };
  events.problem = [&](const std::string& line) { lines.push_back(line); };
  auto drained = drain_agent_spool("owl-w1", events);
  ASSERT_TRUE(drained.ok()) << drained.error().describe();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_EQ(lines.size(), 7u) << all;  // the four folders below the home, two files; then the message
  EXPECT_NE(all.find("made private: " + spool_file(perch).string() + " (mode 0644 -> 0600)"), std::string::npos)
      << all;
  EXPECT_NE(all.find("made private: " + perch.string() + " (mode 0755 -> 0700)"), std::string::npos) << all;
  EXPECT_EQ(lines.back(), "message: kept");
  std::vector<std::string> notes;
  EXPECT_EQ(deliver_to_agent("other", "a", "b", &notes), DeliveryResult::Spooled);  // its row is stale: removed
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "made private: " + registry_file(owlery_dir()).string() + " (mode 0644 -> 0600)"),
            notes.end());
  // The log and its index, made by SQLite with the database's mode.
  auto spool = spool_open(perch);
  ASSERT_TRUE(spool.ok());
  for (const fs::path& f : {spool_file(perch), fs::path(spool_file(perch).string() + "-wal"),
                            fs::path(spool_file(perch).string() + "-shm"), registry_file(owlery_dir())}) {
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  for (std::size_t i = 1; i < folders.size(); ++i) EXPECT_EQ(mode_of(folders[i]), 0700u) << folders[i];
  // Named by the doctor, not changed.
  EXPECT_EQ(mode_of(home.path()), 0755u);
  EXPECT_EQ(mode_of(home.path() / "settings.json"), 0644u);
}

TEST(Reach, WhatOthersCanReachIsNamedWithItsFix) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "it's.db";
  testing::write_text(file, "x");
  const struct {
    unsigned mode;
    const char* who;  // nothing: private
  } cases[] = {{0600, nullptr}, {0700, nullptr}, {0644, "mode 0644: group and others may read"},
               {0660, "mode 0660: group may read and write"}, {0604, "mode 0604: others may read"},
               {0755, "mode 0755: group and others may read"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const std::optional<platform::Exposure> e = platform::exposure_of(file);
    ASSERT_EQ(e.has_value(), c.who != nullptr);
    if (!e) continue;
    EXPECT_EQ(e->who, c.who);
    EXPECT_EQ(e->fix, "chmod go-rwx '" + dir.path().string() + "/it'\\''s.db'");
  }
}
#else
TEST(Reach, AFolderTheToolCreatesLetsInOnlyTheUserSystemAndAdministrators) {
  testing::TempDir top;
  const fs::path made = top.path() / "made" / "here";
  ASSERT_TRUE(platform::create_directories(made).ok());
  for (const fs::path& p : {top.path() / "made", made}) {
    EXPECT_FALSE(platform::exposure_of(p)) << p << ": " << platform::exposure_of(p)->who;
  }
  // Wine gives a file made inside its own default list rather than the
  // folder's inherited one, so the files are not judged here.
}

// A perch whose access list lets others write is neither read nor written,
// and the refusal names it with the icacls command that fixes it.
TEST(Reach, AFolderOthersMayWriteIsNeitherReadNorWritten) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, kSyncPromptSender, "written by another").ok());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(perch.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  AgentEvents events;
  bool handed_on = false;
  events.message = [&](const ReceivedMessage&, MessageSource, const MessageTag&) {
    handed_on = true;
    return true;
  };
  events.problem = [](const std::string&) {};
  auto drained = drain_agent_spool("owl", events);
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(drained.error().kind, StoreError::Kind::Untrusted);
  EXPECT_NE(drained.error().describe().find(platform::path_to_utf8(perch) + ": the access list lets S-1-1-0 write"),
            std::string::npos)
      << drained.error().describe();
  EXPECT_NE(drained.error().describe().find("fix: icacls"), std::string::npos) << drained.error().describe();
  EXPECT_FALSE(handed_on);
  EXPECT_EQ(deliver_to_agent("owl", kSyncPromptSender, sync_prompt_envelope()), DeliveryResult::Lost);
}

// A command-line argument with a lone surrogate keeps a form no UTF-8 check
// accepts, so it is refused instead of becoming another text (U+FFFD).
TEST(Reach, AWindowsArgumentWithALoneSurrogateIsNotTakenForUnicode) {
  EXPECT_EQ(platform::wtf8(L"a\xD800" L"b"), "a\xED\xA0\x80" "b");
  EXPECT_FALSE(utf8_valid(platform::wtf8(L"a\xD800" L"b")));
  EXPECT_FALSE(utf8_valid(platform::wtf8(L"\xDC00")));
  EXPECT_EQ(platform::wtf8(L"\xD83E\xDD89 \x00E9"), "\xF0\x9F\xA6\x89 \xC3\xA9");
}
#endif

// ---- loopback only ----

TEST(Reach, OnlyLoopbackAddressesAreServed) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {{"127.0.0.1:1", true},  {"127.255.0.9:1", true}, {"[::1]:1", true},   {"0.0.0.0:1", false},
               {"[::]:1", false},      {"10.1.2.3:1", false},   {"128.0.0.1:1", false}, {"[::2]:1", false},
               {"[::ffff:127.0.0.1]:1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_loopback(*platform::parse_socket_address(c.address)), c.loopback) << c.address;
  }
  for (const char* wide : {"0.0.0.0:0", "[::]:0"}) {
    SCOPED_TRACE(wide);
    testing::ScopedHome home;
    ListenerOptions o = options_for("owl");
    o.address = wide;
    StopSource stop;
    stop.request();
    AgentEvents quiet;
    const ListenerResult r = run_listener(o, quiet, stop);
    EXPECT_EQ(r.end, ListenerEnd::RefusedAddress);
    EXPECT_NE(r.detail.find("not a loopback address"), std::string::npos) << r.detail;
    EXPECT_TRUE(fs::is_empty(home.path()));
  }
}

// ---- memory ----

// Frames being read take their length from one budget: a frame that would
// pass it has its connection reset (the sender spools it), and the room comes
// back as frames end, so a later frame of the same size is taken.
TEST(Reach, FramesBeingReadStayWithinTheirMemoryBudget) {
  testing::ScopedHome home;
  FrameBudget budget(1 << 20);
  ListenerSeams seams;
  seams.budget = &budget;
  Agent agent(options_for("owl"), seams);
  const auto address = *platform::parse_socket_address(agent.address());
  auto header = [](std::uint32_t n) { return frame_header(n); };
  const std::string big(700 * 1024 - 1, 'a');
  auto first = platform::TcpConnection::connect(address, platform::Deadline::after_ms(20000));
  ASSERT_TRUE(first.ok());
  // Its length and part of its text: 700 KiB of the budget are held.
  ASSERT_TRUE(first.value().send_all(header(700 * 1024) + big.substr(0, 1000), platform::Deadline::after_ms(20000)).ok());
  const auto until = platform::Deadline::after_ms(20000);
  while (!until.expired() && budget.held() == 0) platform::sleep_ms(5);
  ASSERT_EQ(budget.held(), 700u * 1024);
  {
    // 400 KiB more would pass the budget: refused, with a reset.
    auto second = platform::TcpConnection::connect(address, platform::Deadline::after_ms(20000));
    ASSERT_TRUE(second.ok());
    (void)second.value().send_all(header(400 * 1024) + std::string(400 * 1024 - 1, 'b') + "\n",
                                  platform::Deadline::after_ms(20000));
    (void)second.value().shutdown_send();
    const platform::PeerEnd end = second.value().wait_for_peer_end(platform::Deadline::after_ms(20000));
    // Wine sometimes passes a reset on as an orderly end: judged natively.
    if (!testing::under_wine()) {
      EXPECT_EQ(end, platform::PeerEnd::Failed);
    }
  }
  // The first frame completes; then the same 400 KiB are taken.
  ASSERT_TRUE(first.value().send_all(big.substr(1000) + "\n", platform::Deadline::after_ms(20000)).ok());
  ASSERT_TRUE(first.value().shutdown_send().ok());
  EXPECT_EQ(first.value().wait_for_peer_end(platform::Deadline::after_ms(20000)), platform::PeerEnd::Closed);
  EXPECT_EQ(deliver_to_agent("owl", "", std::string(400 * 1024 - 1, 'c')), DeliveryResult::Live);
  ASSERT_EQ(agent.messages().size(), 2u);
  EXPECT_EQ(agent.messages()[0].body.size(), big.size());
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_EQ(budget.held(), 0u);
  bool named = false;
  std::string lines;
  for (const std::string& p : agent.problems()) {
    named = named || p.find("memory budget") != std::string::npos;
    lines += p + "\n";
  }
  EXPECT_TRUE(named) << lines;
}

// A frame whose bytes are not all UTF-8 is handed on replaced, from a second
// buffer: that copy takes its room from the budget as well, so a frame that
// fits only until it is replaced is refused like any frame over the budget.
TEST(Reach, AReplacedCopyOfAFrameTakesItsRoomFromTheBudgetToo) {
  testing::ScopedHome home;
  FrameBudget budget(1 << 20);
  ListenerSeams seams;
  seams.budget = &budget;
  Agent agent(options_for("owl"), seams);
  const std::string fits(200 * 1024, '\xFF');   // 200 KiB, 600 KiB replaced: 800 KiB in all
  const std::string passes(400 * 1024, '\xFF');  // 400 KiB, 1200 KiB replaced
  const DeliveryResult refused = deliver_to_agent("owl", "", passes);
  // Wine sometimes passes a reset on as an orderly end: judged natively.
  if (!testing::under_wine()) {
    EXPECT_EQ(refused, DeliveryResult::Spooled);
  }
  EXPECT_EQ(deliver_to_agent("owl", "", fits), DeliveryResult::Live);
  // The refused one may also have come in from the spool meanwhile (a drain
  // takes no room from the frames' budget); the one that fits came live.
  std::size_t fitting = 0;
  for (const ReceivedMessage& m : agent.messages()) {
    fitting += m.replaced_bytes == fits.size() ? 1 : 0;
    EXPECT_TRUE(m.replaced_bytes == fits.size() || m.replaced_bytes == passes.size()) << m.replaced_bytes;
  }
  EXPECT_EQ(fitting, 1u);
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_EQ(budget.held(), 0u);
}

// ---- the terminal ----

TEST(Reach, TextOutputShowsASendersControlCharactersEscaped) {
  const struct {
    std::string in;
    bool keep_lines;
    std::string out;
  } cases[] = {
      {"plain text", true, "plain text"},
      {"line\nand\ttab", true, "line\nand\ttab"},
      {"line\nand\ttab", false, "line\\x0aand\\x09tab"},
      {"\x1b[2Jcleared", true, "\\x1b[2Jcleared"},
      {"over\rwrite", true, "over\\rwrite"},
      {"bell\x07 del\x7f nul" + std::string(1, '\0'), true, "bell\\x07 del\\x7f nul\\x00"},
      {"\xC2\x9B" "31m", true, "\\u{9b}31m"},  // C1 CSI
      {"caf\xC3\xA9 \xF0\x9F\xA6\x89 \xC2\xA0", true, "caf\xC3\xA9 \xF0\x9F\xA6\x89 \xC2\xA0"},
      {"bad \xFF byte", true, "bad \\xff byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owlery_program::terminal_safe(c.in, c.keep_lines), c.out) << c.in;
  }
}

}  // namespace
}  // namespace qor
