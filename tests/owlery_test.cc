// The agent's side: frames, the spool's drain, serving an agent, and the
// owlery program run as a user runs it, against the real sending path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sstream>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <qor/delivery.h>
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
#include <qor/utf8.h>
#include "owlery/owlery_program.h"
#include <qor/version.h>
#include "test_support.h"
#include "common/platform/os_env.h"
#include "common/listener_internal.h"
#include "common/scope_exit.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::options_for;
// One line of the program's --json output.
using EventJson = nlohmann::json;

// ---- frames ----

// Whatever reply_frame_text makes of a sender and a body, the parse gives
// back. (A body that itself starts with the reply-to marker cannot be told
// from a sender line when the sender is empty: the format has no escape.)
TEST(Frames, ParseIsTheInverseOfTheFrameText) {
  const std::vector<ReceivedMessage> cases = {
      {"", ""},
      {"", "no sender"},
      {"psyche-sync-prompt", sync_prompt_envelope()},
      {"a", ""},
      {"multi", "line one\nline two\n\n"},
      {"nul", std::string("before\0after", 12)},
      {"quote\"s", "say \"hi\" and 'bye'"},
      {"\xC3\xA9metteur", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\xA6\x89"},
      {"cr\r", "windows\r\nline\r"},
  };
  for (const ReceivedMessage& m : cases) {
    SCOPED_TRACE(m.from_id + " / " + m.body.substr(0, 20));
    const std::optional<std::string> text = reply_frame_text(m.from_id, m.body);
    ASSERT_TRUE(text);
    auto parsed = parse_reply_frame_text(*text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), m);
  }
  for (const std::string& bad : {std::string(""), std::string("no line feed"),
                                std::string("__REPLY_TO__:sender-only\n")}) {
    EXPECT_FALSE(parse_reply_frame_text(bad).ok()) << bad;
  }
  // Bytes that are not UTF-8 are each one U+FFFD, counted; the lines stay.
  auto replaced = parse_reply_frame_text("__REPLY_TO__:a\xFF" "b\ncaf\xC3 ok\x80\x80\n");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_EQ(replaced.value(), (ReceivedMessage{"a\uFFFDb", "caf\uFFFD ok\uFFFD\uFFFD", 4}));
}

// ---- an agent served in this process ----

// What an in-process agent was told.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ReceivedMessage, MessageSource>> messages;
  std::vector<std::string> problems;
  std::string address;

  AgentEvents events() {
    AgentEvents e;
    e.listening = [this](const std::string& a, std::uint32_t) {
      std::lock_guard hold(mutex);
      address = a;
      changed.notify_all();
    };
    e.message = [this](const ReceivedMessage& m, MessageSource source, const MessageTag&) {
      std::lock_guard hold(mutex);
      messages.emplace_back(m, source);
      changed.notify_all();
      return true;
    };
    e.problem = [this](const std::string& line) {
      std::lock_guard hold(mutex);
      problems.push_back(line);
      changed.notify_all();
    };
    return e;
  }
  std::size_t problem_count() {
    std::lock_guard hold(mutex);
    return problems.size();
  }
  // Waits until `done` holds (asked under the lock, after each event), or
  // 20 s passed; says whether it holds.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(20), done);
  }
  bool wait_for_messages(std::size_t n) {
    return wait_until([&] { return messages.size() >= n; });
  }
};

// The OS as a file system without folder notices: the listener looks for
// the marker on its timer.
class NoFolderNotices : public platform::EnvWrapper {
 public:
  NoFolderNotices() : EnvWrapper(platform::Env::standard()) {}
  std::optional<platform::DirWatch> watch_folder(const fs::path&) override { return std::nullopt; }
};

// The OS under a process or thread limit, while `failing`: no thread starts.
class NoThreads : public platform::EnvWrapper {
 public:
  NoThreads() : EnvWrapper(platform::Env::standard()) {}
  std::thread start_thread(std::function<void()> body) override {
    if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
    return EnvWrapper::start_thread(std::move(body));
  }
  std::atomic<bool> failing{false};
};

// run_listener on a thread of its own, until the object ends.
class ServedAgent {
 public:
  explicit ServedAgent(ListenerOptions options, ListenerSeams seams = {}) : events_(record.events()) {
    thread_ = std::thread([this, options, seams] { result = run_listener(options, seams, events_, stop_); });
    record.wait_until([this] { return !record.address.empty(); });
  }
  ~ServedAgent() { stop(); }
  void stop() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
  }
  std::string address() {
    std::lock_guard hold(record.mutex);
    return record.address;
  }

  Record record;
  ListenerResult result;

 private:
  AgentEvents events_;
  StopSource stop_;
  std::thread thread_;
};

platform::Deadline long_wait() { return platform::Deadline::after_ms(20000); }

// Sends raw bytes as a peer would, ends its side, and says how the agent
// ended the connection. The agent may reset the connection before we are
// done (it refused what it read so far, as it should): a send or our end
// failing then is that reset, not a fault of the test.
platform::PeerEnd send_raw(const std::string& address, const std::string& bytes, bool end = true) {
  auto c = platform::TcpConnection::connect(*platform::parse_socket_address(address), long_wait());
  EXPECT_TRUE(c.ok());
  if (!c) return platform::PeerEnd::Failed;
  if (!bytes.empty() && !c.value().send_all(bytes, long_wait()).ok()) return platform::PeerEnd::Failed;
  if (end && !c.value().shutdown_send().ok()) return platform::PeerEnd::Failed;
  return c.value().wait_for_peer_end(long_wait());
}

// A frame that says `length` whatever `text` holds (malformed ones too).
std::string frame(std::uint32_t length, std::string_view text) { return frame_header(length).append(text); }

// Malformed input closes that connection, says so in one line, and never
// reaches the agent as a message; the next good message arrives live.
TEST(Owlery, MalformedInputNeverStopsTheListener) {
  testing::ScopedHome home;
  ListenerOptions o = options_for("owl");
  o.max_frame_bytes = 1024;
  o.frame_wait_ms = 300;
  ServedAgent agent(o);
  ASSERT_FALSE(agent.address().empty());
  struct Case {
    const char* name;
    std::string bytes;
    bool end;  // the peer ends its side after the bytes
  };
  const std::vector<Case> cases = {
      {"a length over the limit", frame(1025, std::string(1025, 'x')), true},
      {"cut short in the length", std::string("\x00\x00", 2), true},
      {"cut short in the text", frame(100, "only ten b"), true},
      {"no line feed at the end", frame(3, "abc"), true},
      {"a good frame, then garbage", frame(3, "ok\n") + "\x01", true},
      {"no frame in time", "", false},
  };
  // Under Wine a reset sometimes reaches the peer as an orderly end (see
  // Delivery.APeerThatDidNotTakeTheFrameGetsItInTheSpool): judged natively.
  const bool wine_sockets = platform::windows_file_names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t problems = agent.record.problem_count();
    const platform::PeerEnd end = send_raw(agent.address(), c.bytes, c.end);
    if (!wine_sockets) {
      EXPECT_EQ(end, platform::PeerEnd::Failed);
    }
    EXPECT_EQ(agent.record.problem_count(), problems + 1);
  }
  EXPECT_EQ(deliver_to_agent("owl", "sender", "good"), DeliveryResult::Live);
  agent.stop();
  std::vector<std::string> bodies;
  for (const auto& [m, source] : agent.record.messages) bodies.push_back(m.body);
  // The good frame before the garbage was taken; nothing else but the last.
  EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "good"}));
  for (const std::string& line : agent.record.problems) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// Connections that say nothing hold no one else up.
TEST(Owlery, IdleConnectionsDoNotDelayOthers) {
  testing::ScopedHome home;
  ServedAgent agent(options_for("owl"));
  std::vector<platform::TcpConnection> idle;
  for (int i = 0; i < 20; ++i) {
    auto c = platform::TcpConnection::connect(*platform::parse_socket_address(agent.address()), long_wait());
    ASSERT_TRUE(c.ok());
    idle.push_back(std::move(c).value());
  }
  // Live means the agent read the frame and ended in order within the
  // delivery's own 2 s: the idle ones did not stand in the way.
  EXPECT_EQ(deliver_to_agent("owl", "sender", "past the idle ones"), DeliveryResult::Live);
}

// Six senders at once, forty messages each: every body reaches the agent
// exactly once, live or through the spool.
TEST(Owlery, ManySendersAtOnceEachMessageOnce) {
  testing::ScopedHome home;
  std::map<std::string, int> seen;
  {
    ServedAgent agent(options_for("owl"));
    std::vector<std::thread> senders;
    std::atomic<int> lost{0};
    for (int s = 0; s < 6; ++s) {
      senders.emplace_back([s, &lost] {
        const std::string sender = "sender-" + std::to_string(s);
        for (int m = 0; m < 40; ++m) {
          std::string body = sender;
          body.append(" message ").append(std::to_string(m));
          if (deliver_to_agent("owl", sender, body) == DeliveryResult::Lost) ++lost;
        }
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(lost.load(), 0);
    agent.stop();
    for (const auto& [m, source] : agent.record.messages) ++seen[m.body];
  }
  // Anything that went to the spool after the last look is there still.
  Record rest;
  ASSERT_TRUE(drain_agent_spool("owl", rest.events()).ok());
  for (const auto& [m, source] : rest.messages) ++seen[m.body];
  ASSERT_EQ(seen.size(), 240u);
  for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body;
}

// ---- the spool's read side ----

std::int64_t undelivered(const fs::path& perch) {
  auto summary = spool_summary(perch, "");
  return summary.waiting.value_or(-1);
}

// Each row is handed on once, in id order, and marked; the marker goes with
// the last undelivered row and comes back with the next one.
TEST(Owlery, DrainHandsEachRowOnOnceAndTheMarkerFollowsTheRows) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool_enqueue(perch, "s", body).ok());
  std::vector<std::int64_t> ids;
  std::vector<std::string> bodies;
  auto take = [&](const SpoolRow& row) {
    ids.push_back(row.id);
    bodies.push_back(row.body);
    return true;
  };
  auto drained = spool_drain(perch, take);
  ASSERT_TRUE(drained.ok()) << drained.error().describe();
  EXPECT_EQ(drained.value(), 3u);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_FALSE(fs::exists(marker_file(perch)));
  EXPECT_EQ(undelivered(perch), 0);
  EXPECT_EQ(spool_drain(perch, take).value(), 0u);  // nothing twice

  // A row the owner could not pass on stays, and so does the marker.
  ASSERT_TRUE(spool_enqueue(perch, "s", "four").ok());
  ASSERT_TRUE(spool_enqueue(perch, "s", "five").ok());
  int calls = 0;
  auto refuse_second = [&](const SpoolRow&) { return ++calls == 1; };
  EXPECT_EQ(spool_drain(perch, refuse_second).value(), 1u);
  EXPECT_TRUE(fs::exists(marker_file(perch)));
  EXPECT_EQ(undelivered(perch), 1);
  bodies.clear();
  EXPECT_EQ(spool_drain(perch, take).value(), 1u);
  EXPECT_EQ(bodies, std::vector<std::string>{"five"});

  // No rows are deleted; a perch without a spool has nothing and gets nothing.
  EXPECT_EQ(spool_summary(perch, "").waiting, std::optional<std::int64_t>(0));
  const fs::path empty = perch_path_in(owlery_dir(), "nobody-here").value();
  EXPECT_EQ(spool_drain(empty, take).value(), 0u);
  EXPECT_FALSE(fs::exists(empty));
  // A spool that cannot be read is an error.
  const fs::path broken = perch_dir("broken").value();
  fs::create_directories(broken);
  testing::write_text(spool_file(broken), "not a database, and long enough to be read as one");
  EXPECT_FALSE(spool_drain(broken, take).ok());
}

// A listener whose marking of printed rows fails never prints those rows
// again: it remembers them, skips them, tells the problem once, and marks
// them once the store can be written. The store refuses the marking (a
// trigger, as a read-only store or a full disk refuses it), or another
// process holds the write lock past the busy wait.
TEST(Owlery, RowsPrintedButNotMarkedAreNeverPrintedTwice) {
  struct Case {
    const char* name;
    const char* blocking_sql;   // run on a connection of the test's own
    const char* releasing_sql;  // run on the same connection
    bool takes_inserts;         // a sender can still spool meanwhile
    const char* problem;        // found in the one problem line
  };
  const std::vector<Case> cases = {
      {"the store refuses the marking",
       "CREATE TRIGGER refuse BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'marking refused'); END",
       "DROP TRIGGER refuse", true, "marking refused"},
      {"a lock held past the busy wait", "BEGIN IMMEDIATE", "COMMIT", false, "locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    const fs::path perch = perch_dir("owl").value();
    for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool_enqueue(perch, "a", body).ok());
    auto blocker = spool_open(perch);
    ASSERT_TRUE(blocker.ok());
    ASSERT_TRUE(run_batch(blocker.value(), c.blocking_sql).ok());
    ListenerOptions o = options_for("owl");
    o.spool_check_ms = 20;
    ServedAgent agent(o);
    auto count = [&] {
      std::lock_guard hold(agent.record.mutex);
      return agent.record.messages.size();
    };
    std::vector<std::string> expected = {"one", "two", "three"};
    agent.record.wait_until([&] { return !agent.record.problems.empty(); });
    // Many drain cycles and retries later, and with a new row meanwhile.
    platform::sleep_ms(500);
    if (c.takes_inserts) {
      ASSERT_TRUE(spool_enqueue(perch, "a", "four").ok());
      expected.push_back("four");
      agent.record.wait_for_messages(4);
      platform::sleep_ms(500);
    }
    EXPECT_EQ(count(), expected.size());
    EXPECT_EQ(agent.record.problem_count(), 1u);
    // Printed, and not marked while the store refuses it (once it is
    // released, a marking that waits for the lock may go through at once).
    EXPECT_EQ(undelivered(perch), static_cast<std::int64_t>(expected.size()));
    ASSERT_TRUE(run_batch(blocker.value(), c.releasing_sql).ok());
    auto until = platform::Deadline::after_ms(20000);
    while (!until.expired() && undelivered(perch) != 0) platform::sleep_ms(10);
    EXPECT_EQ(undelivered(perch), 0);
    agent.stop();
    std::vector<std::string> bodies;
    for (const auto& [m, source] : agent.record.messages) bodies.push_back(m.body);
    EXPECT_EQ(bodies, expected);
    std::string lines;
    for (const std::string& p : agent.record.problems) lines += p + "\n";
    ASSERT_EQ(agent.record.problems.size(), 1u) << lines;
    EXPECT_NE(agent.record.problems[0].find(c.problem), std::string::npos) << agent.record.problems[0];
  }
}

// A message spooled while the agent listens is printed at once: on the
// perch's change notice, or, where the OS gives none, at the next look on
// the timer. Either way once.
TEST(Owlery, ASpooledMessageIsPrintedWithAndWithoutFolderNotices) {
  for (const bool notices : {true, false}) {
    SCOPED_TRACE(notices ? "with notices" : "on the timer");
    testing::ScopedHome home;
    NoFolderNotices none;
    ListenerSeams seams;
    if (!notices) seams.env = &none;
    ServedAgent agent(options_for("owl"), seams);
    ASSERT_TRUE(spool_enqueue(perch_dir("owl").value(), "a", "while listening").ok());
    const auto until = platform::Deadline::after_ms(20000);
    while (!until.expired() && undelivered(perch_dir("owl").value()) != 0) platform::sleep_ms(5);
    platform::sleep_ms(300);  // a second drain would have come by now
    agent.stop();
    ASSERT_EQ(agent.record.messages.size(), 1u);
    EXPECT_EQ(agent.record.messages[0].first.body, "while listening");
    EXPECT_EQ(agent.record.messages[0].second, MessageSource::Spool);
  }
}

// Holds a listener's drain before its `row`-th row (counting from 1) until
// opened, or 20 s passed: the agent's options() hand the gate to the
// listener, so that its first drain is held too; `opened_on_exit` (made
// after the agent) opens it on every way out before the agent is stopped.
class DrainGate {
 public:
  explicit DrainGate(int row) : row_(row) {}
  ListenerSeams seams() {
    ListenerSeams o;
    o.before_spool_row = [this] {
      std::unique_lock lock(mutex_);
      if (++begun_ != row_) return;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    };
    return o;
  }
  // Until the drain reached its row (or 20 s passed): whether it did.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return begun_ >= row_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  auto opened_on_exit() {
    return ScopeExit([this] { open(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int row_;
  int begun_ = 0;
  bool open_ = false;
};

// A live sender is never held up by the first drain of a long backlog (the
// drain runs beside the accepting): it is taken live, and printed once.
TEST(Owlery, ASendDuringALongFirstDrainIsLiveAndPrintedOnce) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  constexpr int kRows = 300;
  {
    auto db = spool_open(perch);
    ASSERT_TRUE(run_batch(db.value(), "BEGIN").ok());
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(execute(db.value(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                      "VALUES ('a', ?1, 0, 0, 0)", {std::int64_t{i}}).ok());
    }
    ASSERT_TRUE(run_batch(db.value(), "COMMIT").ok());
  }
  // The drain is held before its second row until the send is done and its
  // message shown (or 20 s passed), so that the send always comes during
  // the drain, however slow the machine.
  DrainGate gate(2);
  ServedAgent agent(options_for("owl"), gate.seams());
  const auto opener = gate.opened_on_exit();
  ASSERT_TRUE(gate.wait_reached()) << "the drain never reached its second row";
  EXPECT_EQ(deliver_to_agent("owl", "sender", "while you drain"), DeliveryResult::Live);
  agent.record.wait_for_messages(2);
  gate.open();
  agent.record.wait_for_messages(kRows + 1);
  platform::sleep_ms(200);
  agent.stop();
  std::vector<std::size_t> live_at;
  std::set<std::string> spooled;
  for (std::size_t i = 0; i < agent.record.messages.size(); ++i) {
    const auto& [m, source] = agent.record.messages[i];
    if (source == MessageSource::Live) {
      live_at.push_back(i);
      EXPECT_EQ(m.body, "while you drain");
    } else {
      spooled.insert(m.body);
    }
  }
  // Shown once, after the first row and before the second.
  EXPECT_EQ(live_at, std::vector<std::size_t>{1});
  EXPECT_EQ(spooled.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(agent.record.messages.size(), static_cast<std::size_t>(kRows + 1));
}

// A stop ends a drain between two rows: what was handed on is marked, the
// rest waits with the marker, and the next drain hands on exactly the rest.
TEST(Owlery, AStopEndsADrainBetweenRowsAndNothingIsHandedOnTwice) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  {
    auto db = spool_open(perch);
    ASSERT_TRUE(run_batch(db.value(), "BEGIN").ok());
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(execute(db.value(), "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                      "VALUES ('a', ?1, 0, 0, 0)", {std::int64_t{i}}).ok());
    }
    ASSERT_TRUE(run_batch(db.value(), "COMMIT").ok());
  }
  std::atomic<bool> stop{false};
  std::set<std::int64_t> ids;
  std::size_t handed = 0;
  auto first = spool_drain(perch, [&](const SpoolRow& row) {
    ids.insert(row.id);
    ++handed;
    if (handed == 100) stop = true;
    return true;
  }, nullptr, &stop);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 100u);
  EXPECT_EQ(undelivered(perch), 200);
  EXPECT_TRUE(fs::exists(marker_file(perch)));
  auto rest = spool_drain(perch, [&](const SpoolRow& row) {
    ids.insert(row.id);
    ++handed;
    return true;
  });
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(handed, 300u);
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(undelivered(perch), 0);
}

// A thread that cannot start (a process or thread limit) never ends the
// listener: that connection is reset, so its sender spools the message, and
// the next one is served. A listener that cannot start its drain thread
// fails with its row removed.
TEST(Owlery, AThreadThatCannotStartRefusesOneConnectionNotTheListener) {
  testing::ScopedHome home;
  NoThreads no_threads;
  {
    ListenerSeams seams;
    seams.env = &no_threads;
    ServedAgent agent(options_for("owl"), seams);
    {
      no_threads.failing = true;
      const DeliveryResult refused = deliver_to_agent("owl", "a", "spooled");
      no_threads.failing = false;
      // Under Wine a reset sometimes reaches the peer as an orderly end (see
      // Delivery.APeerThatDidNotTakeTheFrameGetsItInTheSpool): judged natively.
      if (!testing::under_wine()) {
        EXPECT_EQ(refused, DeliveryResult::Spooled);
      }
    }
    EXPECT_EQ(deliver_to_agent("owl", "a", "live"), DeliveryResult::Live);
    agent.stop();
    EXPECT_EQ(agent.result.end, ListenerEnd::Stopped);
    ASSERT_EQ(agent.record.problems.size(), 1u);
    EXPECT_NE(agent.record.problems[0].find("cannot start a thread"), std::string::npos) << agent.record.problems[0];
    // The refused connection was never read: only the second message came live.
    std::vector<std::string> live;
    for (const auto& [m, source] : agent.record.messages) {
      if (source == MessageSource::Live) live.push_back(m.body);
    }
    EXPECT_EQ(live, std::vector<std::string>{"live"});
  }
  no_threads.failing = true;
  ListenerSeams seams;
  seams.env = &no_threads;
  Record record;
  StopSource stop;
  const ListenerResult r = run_listener(options_for("owl"), seams, record.events(), stop);
  EXPECT_EQ(r.end, ListenerEnd::Failed);
  EXPECT_NE(r.detail.find("drain thread"), std::string::npos) << r.detail;
  EXPECT_FALSE(registry_address("owl", owlery_dir()));
}

// A spool that can never be read (a folder in its place) is one problem
// line, not one every check.
TEST(Owlery, ADrainErrorThatRepeatsIsToldOnce) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(platform::create_directories(spool_file(perch)).ok());
  platform::write_marker(marker_file(perch));
  ListenerOptions o = options_for("owl");
  o.spool_check_ms = 20;
  ServedAgent agent(o);
  platform::sleep_ms(1000);
  agent.stop();
  EXPECT_EQ(agent.record.problems.size(), 1u);
}

// A connection open longer than the busy wait (a long drain) still gives
// each statement the whole wait: a writer's short lock is waited out, not
// failed at once.
TEST(Owlery, AStatementLateInALongConnectionWaitsOutAShortLock) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, "a", "one").ok());
  auto db = spool_open(perch);
  ASSERT_TRUE(db.ok());
  // Past the 5000 ms that the open may wait in all.
  platform::sleep_ms(5200);
  auto writer = spool_open(perch);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(run_batch(writer.value(), "BEGIN IMMEDIATE").ok());
  std::thread release([&] {
    platform::sleep_ms(300);
    (void)run_batch(writer.value(), "COMMIT");
  });
  const StoreStatus marked = execute(db.value(), "UPDATE messages SET delivered = 1 WHERE delivered = 0", {});
  release.join();
  EXPECT_TRUE(marked.ok()) << marked.error().message;
}

TEST(Owlery, DrainRacingEnqueuesLosesNothing) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 150; ++i) EXPECT_TRUE(spool_enqueue(perch, "s", std::to_string(i)).ok());
    done = true;
  });
  std::multiset<std::string> seen;
  auto take = [&](const SpoolRow& row) {
    seen.insert(row.body);
    return true;
  };
  while (!done) {
    if (fs::exists(marker_file(perch))) {
      EXPECT_TRUE(spool_drain(perch, take).ok());
    }
    platform::sleep_ms(1);
  }
  writer.join();
  // Quiet now: the marker tells the truth, and one more drain, only where
  // the marker says so (as a listener does), takes the rest.
  EXPECT_EQ(fs::exists(marker_file(perch)), undelivered(perch) > 0);
  if (fs::exists(marker_file(perch))) {
    EXPECT_TRUE(spool_drain(perch, take).ok());
  }
  EXPECT_EQ(seen.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(seen.count(std::to_string(i)), 1u) << i;
  EXPECT_FALSE(fs::exists(marker_file(perch)));
}

// ---- registration ----

TEST(Owlery, ListeningRefusesWhatItMustNotTake) {
  {
    SCOPED_TRACE("a refused id writes nothing");
    testing::ScopedHome home;
    Record record;
    StopSource stop;
    stop.request();
    EXPECT_EQ(run_listener(options_for("owl:1"), record.events(), stop).end, ListenerEnd::RefusedId);
    EXPECT_TRUE(fs::is_empty(home.path()));
  }
  // Rows of live processes, listening at their address or not: the Reach tests.
  {
    SCOPED_TRACE("a row whose process is gone is replaced, and removed at the end");
    testing::ScopedHome home;
    ASSERT_TRUE(registry_register("owl", "127.0.0.1:9", 0, owlery_dir()).ok());
    ServedAgent agent(options_for("owl"));
    EXPECT_EQ(registry_address("owl", owlery_dir()), std::optional<std::string>(agent.address()));
    EXPECT_EQ(registry_pid("owl", owlery_dir()), std::optional<std::uint32_t>(platform::current_pid()));
    agent.stop();
    EXPECT_EQ(agent.result.end, ListenerEnd::Stopped);
    EXPECT_FALSE(registry_address("owl", owlery_dir()));
  }
  {
    SCOPED_TRACE("a row taken over meanwhile is left to its new owner");
    testing::ScopedHome home;
    ServedAgent agent(options_for("owl"));
    ASSERT_TRUE(registry_register("owl", "127.0.0.1:7", 4242, owlery_dir()).ok());
    agent.stop();
    EXPECT_EQ(registry_address("owl", owlery_dir()), std::optional<std::string>("127.0.0.1:7"));
  }
}

// ---- the program, as a user runs it ----

fs::path owlery_program() {
  return testing::self_path().parent_path() / (platform::windows_file_names() ? "owlery.exe" : "owlery");
}

// An `owlery` child whose output goes to files.
struct ProgramRun {
  testing::TempDir dir;
  std::optional<platform::ChildProcess> child;

  explicit ProgramRun(const std::vector<std::string>& args, const fs::path& stdin_file = {})
      : json(std::search(args.begin(), args.end(), kJsonFormat.begin(), kJsonFormat.end()) != args.end()) {
    platform::ChildStreams streams;
    streams.stdin_file = stdin_file;
    streams.stdout_file = dir.path() / "out";
    streams.stderr_file = dir.path() / "err";
    auto started = platform::ChildProcess::start(platform::path_to_utf8(owlery_program()), args, streams);
    EXPECT_TRUE(started.ok()) << started.error().describe();
    if (started) child.emplace(std::move(started).value());
  }
  ~ProgramRun() {
    if (child) child->terminate_and_wait();
    if (json) testing::keep_json_lines("owlery", out() + err());
  }
  static inline const std::vector<std::string> kJsonFormat = {"--format", "json"};
  const bool json;  // its lines are JSON documents
  std::string out() const { return fs::exists(dir.path() / "out") ? testing::read_text(dir.path() / "out") : ""; }
  std::string err() const { return fs::exists(dir.path() / "err") ? testing::read_text(dir.path() / "err") : ""; }
  // The JSON lines printed so far.
  std::vector<EventJson> events() const {
    std::vector<EventJson> lines;
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);) {
      EventJson j = EventJson::parse(line, nullptr, false);
      if (!j.is_discarded()) lines.push_back(j);
    }
    return lines;
  }
  // Waits until `count` events are out (or 20 s pass).
  std::vector<EventJson> wait_for_events(std::size_t count) const {
    const auto until = platform::Deadline::after_ms(20000);
    std::vector<EventJson> lines = events();
    while (lines.size() < count && !until.expired()) {
      platform::sleep_ms(20);
      lines = events();
    }
    return lines;
  }
  int exit_code() {
    auto code = child->wait_until(platform::Deadline::after_ms(20000));
    return code && code.value() ? *code.value() : -1;
  }
};

// The whole road: the render delivers live to a listener; with the listener
// killed, it spools (the stale row removed); a new listener prints that from
// the spool and the marker is gone.
TEST(Owlery, TheRenderReachesTheListenerLiveOrThroughTheSpool) {
  testing::ScopedHome home;
  const std::string agent = "render-owl";
  const fs::path perch = perch_path_in(owlery_path_in(home.path()), agent).value();
  {
    ProgramRun listener({"listen", "--agent", agent, "--format", "json"});
    auto events = listener.wait_for_events(1);
    ASSERT_EQ(events.size(), 1u) << listener.err();
    EXPECT_EQ(events[0]["event"], "listening");
    EXPECT_EQ(events[0]["agent"], agent);
    EXPECT_EQ(events[0]["pid"], listener.child->pid());
    EXPECT_EQ(registry_address(agent, owlery_dir()), std::optional<std::string>(events[0]["address"]));

    EXPECT_EQ(render_sync_prompt(agent, [] { return true; }), RenderOutcome::Delivered);
    events = listener.wait_for_events(2);
    ASSERT_EQ(events.size(), 2u) << listener.out();
    EXPECT_EQ(events[1]["source"], "live");
    EXPECT_EQ(events[1]["from"], kSyncPromptSender);
    EXPECT_EQ(events[1]["body"].get<std::string>().size(), 1341u);
    EXPECT_EQ(events[1]["body"], sync_prompt_envelope());
    EXPECT_FALSE(fs::exists(spool_file(perch)));
    // Killed: no clean-up of its own.
  }
  EXPECT_EQ(render_sync_prompt(agent, [] { return true; }), RenderOutcome::Delivered);
  EXPECT_FALSE(registry_address(agent, owlery_dir())) << "the stale row stayed";
  EXPECT_EQ(undelivered(perch), 1);
  EXPECT_TRUE(fs::exists(marker_file(perch)));

  ProgramRun again({"listen", "--agent", agent, "--format", "json"});
  auto events = again.wait_for_events(2);
  ASSERT_EQ(events.size(), 2u) << again.out() << again.err();
  EXPECT_EQ(events[1]["source"], "spool");
  EXPECT_EQ(events[1]["body"], sync_prompt_envelope());
  EXPECT_TRUE(events[1]["spool_id"].is_number_integer());
  // Marked once printed, a moment after the line.
  const auto until = platform::Deadline::after_ms(20000);
  while (undelivered(perch) != 0 && !until.expired()) platform::sleep_ms(10);
  EXPECT_EQ(undelivered(perch), 0);
  EXPECT_FALSE(fs::exists(marker_file(perch)));
}

// Text that is not UTF-8 reads the same whichever way it came: each such
// byte one U+FFFD, and the reader told how many (JSON "replaced_bytes").
TEST(Owlery, TextThatIsNotUtf8IsHandedOnAlikeLiveAndFromTheSpool) {
  testing::ScopedHome home;
  const std::string from = "a\xFF" "b", body = "caf\xC3 ok\x80";
  const ReceivedMessage expected{"a\uFFFDb", "caf\uFFFD ok\uFFFD", 3};
  {
    ServedAgent agent(options_for("owl"));
    const std::string text = "__REPLY_TO__:" + from + "\n" + body + "\n";
    EXPECT_EQ(send_raw(agent.address(), frame(static_cast<std::uint32_t>(text.size()), text)),
              platform::PeerEnd::Closed);
    agent.stop();
    ASSERT_EQ(agent.record.messages.size(), 1u);
    EXPECT_EQ(agent.record.messages[0].first, expected);
  }
  ASSERT_TRUE(spool_enqueue(perch_dir("owl").value(), from, body).ok());
  ProgramRun drained({"drain", "--agent", "owl", "--format", "json"});
  EXPECT_EQ(drained.exit_code(), 0) << drained.err();
  const EventJson line = EventJson::parse(drained.out());
  EXPECT_EQ(line["from"], expected.from_id);
  EXPECT_EQ(line["body"], expected.body);
  EXPECT_EQ(line["replaced_bytes"], 3);
  ASSERT_TRUE(spool_enqueue(perch_dir("owl").value(), from, body).ok());
  ProgramRun text({"drain", "--agent", "owl"});
  EXPECT_EQ(text.exit_code(), 0) << text.err();
  EXPECT_EQ(text.out(), "message from a\uFFFDb (spool #2, 12 bytes, 3 not UTF-8 shown as U+FFFD):\ncaf\uFFFD ok\uFFFD\n\n");
}

// send and drain print their outcome and exit as documented.
TEST(Owlery, SendAndDrainAsCommands) {
  testing::ScopedHome home;
  ProgramRun sent({"send", "--agent", "owl", "--from", "me", "--body", "hello there"});
  EXPECT_EQ(sent.exit_code(), 0) << sent.err();
  EXPECT_EQ(sent.out(), "spooled\n");
  ProgramRun refused({"send", "--agent", "a/b", "--body", "x"});
  EXPECT_EQ(refused.exit_code(), 2);
  EXPECT_EQ(refused.out(), "");
  ProgramRun drained({"drain", "--agent", "owl"});
  EXPECT_EQ(drained.exit_code(), 0) << drained.err();
  EXPECT_EQ(drained.out(), "message from me (spool #1, 11 bytes):\nhello there\n\n");
  ProgramRun again({"drain", "--agent", "owl", "--format", "json"});
  EXPECT_EQ(again.exit_code(), 0);
  EXPECT_EQ(again.out(), "");
  ProgramRun usage({"listen"});
  EXPECT_EQ(usage.exit_code(), 2);
  EXPECT_NE(usage.err().find("usage: owlery listen"), std::string::npos) << usage.err();
}

// The printed message, streamed a piece at a time, is byte for byte what a
// JSON library writes for it, whatever the body holds, and the text block
// shows the same body escaped.
TEST(Owlery, APrintedMessageIsItsJsonWhateverItHolds) {
  testing::ScopedHome home;
  std::string body = "quote \" backslash \\ slash / del \x7f caf\xC3\xA9 ";
  for (char c = 1; c < 0x20; ++c) body += c;
  body += std::string(200 * 1024, 'x');  // past one written piece
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, "sender \"one\"", body).ok());
  ASSERT_TRUE(spool_enqueue(perch, "", "").ok());
  ProgramRun json({"drain", "--agent", "owl", "--format", "json"});
  ASSERT_EQ(json.exit_code(), 0) << json.err();
  EventJson first = EventJson::object();
  first["event"] = "message";
  first["source"] = "spool";
  first["from"] = "sender \"one\"";
  first["body"] = body;
  first["spool_id"] = 1;
  EventJson second = EventJson::object();
  second["event"] = "message";
  second["source"] = "spool";
  second["from"] = "";
  second["body"] = "";
  second["spool_id"] = 2;
  // nlohmann::json orders members by name; the program writes them in its
  // own order, so the lines are compared as parsed, and their escapes as text.
  std::vector<EventJson> events = json.events();
  ASSERT_EQ(events.size(), 2u);
  // Both rows name the one spool they came from, by its random identity.
  ASSERT_TRUE(events[0].contains("spool") && events[1].contains("spool"));
  EXPECT_EQ(events[0]["spool"], events[1]["spool"]);
  EXPECT_EQ(events[0]["spool"].get<std::string>().size(), 32u);
  events[0].erase("spool");
  events[1].erase("spool");
  EXPECT_EQ(events[0], first);
  EXPECT_EQ(events[1], second);
  const std::string out = json.out();
  EXPECT_NE(out.find(EventJson(body).dump()), std::string::npos) << "the body's escapes differ from the library's";
}

TEST(Owlery, CommandLine) {
  using owlery_program::parse_args;
  auto listen = parse_args({"listen", "--agent", "owl", "--address", "127.0.0.1:0", "--format", "json"});
  ASSERT_TRUE(listen.options) << listen.error;
  EXPECT_EQ(listen.options->command, owlery_program::Command::Listen);
  EXPECT_TRUE(listen.options->json);
  EXPECT_EQ(listen.options->address, std::optional<std::string>("127.0.0.1:0"));
  auto send = parse_args({"send", "--agent", "owl", "--from", "me", "--body-file", "b.txt"});
  ASSERT_TRUE(send.options) << send.error;
  EXPECT_EQ(send.options->from, "me");
  EXPECT_EQ(send.options->body_file, std::optional<std::string>("b.txt"));
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"fly"}, {"listen"}, {"listen", "--agent"}, {"listen", "--agent", "a", "--body", "x"},
           {"drain", "--agent", "a", "--address", "127.0.0.1:1"}, {"send", "--agent", "a", "--format", "json"},
           {"send", "--agent", "a", "--body", "x", "--body-file", "y"}, {"listen", "--agent", "a", "--format", "xml"}}) {
    EXPECT_FALSE(parse_args(bad).options) << (bad.empty() ? "(nothing)" : bad[0]);
  }
}

// The command lines users type first, on each of the three programs as a
// user runs them: --help and --version answer on standard output with 0; a
// wrong command line says why in one line, then the usage, on standard
// error, with the program's refusal status.
TEST(Owlery, EveryProgramAnswersHelpVersionAndAWrongCommandLine) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // standard output begins with this ("": is empty)
    std::string err_starts;  // standard error begins with this ("": is empty)
  };
  const std::string version = std::string(kVersion) + "\n";
  const std::vector<Case> cases = {
      {"owlery", {"--help"}, 0, "usage: owlery listen --agent ID", ""},
      {"owlery", {"-h"}, 0, "usage: owlery listen --agent ID", ""},
      {"owlery", {"listen", "--help"}, 0, "usage: owlery listen --agent ID", ""},
      {"owlery", {"send", "-h"}, 0, "usage: owlery send --agent ID", ""},
      {"owlery", {"drain", "--agent", "owl", "--help"}, 0, "usage: owlery drain --agent ID", ""},
      {"owlery", {"--version"}, 0, version, ""},
      {"owlery", {}, 2, "", "owlery: no command\nusage: owlery listen"},
      {"owlery", {"fly"}, 2, "", "owlery: unknown command: fly\nusage: owlery listen"},
      {"owlery", {"listen", "--agent", "owl", "--version"}, 2, "", "owlery: unexpected argument: --version\n"},
      {"owlery", {"send", "--agent", "a", "--body", "x", "--body-file", "y"}, 2, "",
       "owlery: --body and --body-file exclude each other\n"},
      {"sync_prompt_doctor", {"--help"}, 0, "usage: sync_prompt_doctor [--agent ID]", ""},
      {"sync_prompt_doctor", {"-h"}, 0, "usage: sync_prompt_doctor [--agent ID]", ""},
      {"sync_prompt_doctor", {"--version"}, 0, version, ""},
      {"sync_prompt_doctor", {"--bogus"}, 2, "", "unexpected argument: --bogus\nusage: sync_prompt_doctor"},
      {"sync_prompt_render", {"--help"}, 0, "Usage: ", ""},
      {"sync_prompt_render", {"--version"}, 0, version, ""},
      {"sync_prompt_render", {"--bogus"}, 101, "", "error: Unrecognized option: 'bogus'\n"},
  };
  for (const Case& c : cases) {
    std::string line = c.program;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    testing::TempDir dir;
    platform::ChildStreams streams;
    streams.stdout_file = dir.path() / "out";
    streams.stderr_file = dir.path() / "err";
    const fs::path exe =
        testing::self_path().parent_path() / (std::string(c.program) + (platform::windows_file_names() ? ".exe" : ""));
    auto child = platform::ChildProcess::start(platform::path_to_utf8(exe), c.args, streams);
    ASSERT_TRUE(child.ok()) << child.error().describe();
    const auto code = child.value().wait_until(platform::Deadline::after_ms(60000));
    if (!code.ok() || !code.value()) {
      child.value().terminate_and_wait();  // none is left running
      FAIL() << "did not end";
    }
    EXPECT_EQ(*code.value(), c.status);
    const std::string out = testing::read_text(dir.path() / "out");
    const std::string err = testing::read_text(dir.path() / "err");
    if (c.out_starts.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.substr(0, c.out_starts.size()), c.out_starts) << out;
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.substr(0, c.err_starts.size()), c.err_starts) << err;
    }
  }
}

// What cannot be acted on faithfully is refused up front with 2, nothing
// written: an id with no perch (too long, not Unicode: a Windows argument
// with an unpaired surrogate arrives so), and a message a frame would change.
TEST(Owlery, RefusesUpFrontWhatItCannotDeliverFaithfully) {
  const std::string too_long(256, 'a');
  const std::string no_unicode = "a\xED\xA0\x80" "b";  // the lone surrogate U+D800, as the command line gives it
  const std::vector<std::vector<std::string>> cases = {
      {"listen", "--agent", too_long},
      {"drain", "--agent", too_long},
      {"send", "--agent", too_long, "--body", "x"},
      {"send", "--agent", no_unicode, "--body", "x"},
      {"listen", "--agent", no_unicode},
      {"send", "--agent", "owl", "--from", "two\nlines", "--body", "x"},
      {"send", "--agent", "owl", "--body", "__REPLY_TO__:someone\nelse"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[2].substr(0, 20) + " " + (args.size() > 4 ? args[4] : ""));
    testing::ScopedHome home;
    EXPECT_EQ(owlery_program::run(args), 2);
    EXPECT_TRUE(fs::is_empty(home.path()));
  }
  // As a user's shell starts it: the argument reaches the program as the
  // OS gives it (on Windows a UTF-16 command line with the unpaired
  // surrogate itself, on POSIX the raw bytes).
  std::vector<std::string> not_unicode = {no_unicode};
  if (!platform::windows_file_names()) not_unicode.push_back("a\xFF" "b");  // no UTF-16 form to give
  for (const std::string& bad : not_unicode) {
    SCOPED_TRACE(escape_invalid_utf8(bad));
    testing::ScopedHome home;
    ProgramRun sent({"send", "--agent", bad, "--body", "x"});
    EXPECT_EQ(sent.exit_code(), 2) << sent.err();
    EXPECT_NE(sent.err().find("not valid Unicode"), std::string::npos) << sent.err();
    EXPECT_TRUE(fs::is_empty(home.path()));
  }
  // 255 bytes is still a name; with a sender, a body may begin with the marker.
  EXPECT_FALSE(agent_id_refused(std::string(255, 'a')));
  EXPECT_FALSE(unframeable("me", "__REPLY_TO__:x\nbody"));
}

// A message that went on is never reported as lost because its report could
// not be written: a script that retries on "lost" would send it twice.
TEST(Owlery, SendWhoseReportCannotBeWrittenIsNotLost) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testing::ScopedHome home;
  platform::ChildStreams streams;
  streams.stdout_file = "/dev/full";
  auto child = platform::ChildProcess::start(platform::path_to_utf8(owlery_program()),
                                             {"send", "--agent", "owl", "--body", "hi"}, streams);
  ASSERT_TRUE(child.ok());
  auto code = child.value().wait_until(platform::Deadline::after_ms(20000));
  ASSERT_TRUE(code.ok() && code.value());
  EXPECT_EQ(*code.value(), owlery_program::kExitReportUnwritten);
  EXPECT_TRUE(fs::exists(spool_file(perch_path_in(owlery_path_in(home.path()), "owl").value())));
}

// SIGTERM and SIGINT: the listener stops, removes its row (only while it is
// still its own) and exits 0. Windows has no signals to send a console
// program here; its console control handler is checked in-process below.
TEST(Owlery, StopSignalsEndTheListenerCleanly) {
  if (platform::windows_file_names()) GTEST_SKIP() << "POSIX signals";
  using Stop = platform::ChildProcess::Stop;
  const std::vector<std::pair<Stop, const char*>> stops = {
      {Stop::Interrupt, "SIGINT"}, {Stop::Terminate, "SIGTERM"}, {Stop::Hangup, "SIGHUP"}};
  for (const auto& [how, name] : stops) {
    for (const bool taken_over : {false, true}) {
      SCOPED_TRACE(std::string(name) + (taken_over ? ", row taken over" : ""));
      testing::ScopedHome home;
      ProgramRun listener({"listen", "--agent", "owl", "--format", "json"});
      ASSERT_EQ(listener.wait_for_events(1).size(), 1u) << listener.err();
      if (taken_over) {
        ASSERT_TRUE(registry_register("owl", "127.0.0.1:7", 4242, owlery_dir()).ok());
      }
      ASSERT_TRUE(listener.child->request_stop(how).ok());
      EXPECT_EQ(listener.exit_code(), 0) << listener.err();
      EXPECT_EQ(registry_address("owl", owlery_dir()),
                taken_over ? std::optional<std::string>("127.0.0.1:7") : std::nullopt);
    }
  }
}

// One drain at a time per perch, across processes: a second drain waits
// for the first within its wait and then finds nothing left, or leaves the
// rows to it and says so; a listener beside `owlery drain` never prints a
// row the command printed; and a drain that dies holding the spool (its
// marker removed, its rows not marked) leaves nothing undelivered for good:
// the listener drains once the lock is let go.
TEST(Owlery, OneDrainAtATimePerPerch) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(spool_enqueue(perch, "s", body).ok());
  {
    SCOPED_TRACE("two drains in this process");
    std::size_t second_rows = 99;
    std::optional<StoreError> second_error;
    std::size_t first_rows = 0;
    auto first = spool_drain(perch, [&](const SpoolRow& row) {
      if (row.body == "one") {
        auto refused = spool_drain(perch, [](const SpoolRow&) { return true; }, nullptr, nullptr, 0);
        if (!refused) second_error = refused.error();
      }
      ++first_rows;
      return true;
    });
    ASSERT_TRUE(first.ok()) << first.error().describe();
    EXPECT_EQ(first_rows, 3u);
    ASSERT_TRUE(second_error.has_value()) << "a second drain ran beside the first";
    EXPECT_EQ(second_error->kind, StoreError::Kind::Draining);
    EXPECT_NE(second_error->describe().find("(pid " + std::to_string(platform::current_pid()) + ") is draining"),
              std::string::npos)
        << second_error->describe();
    second_rows = spool_drain(perch, [](const SpoolRow&) { return true; }).value();
    EXPECT_EQ(second_rows, 0u);
  }
  {
    SCOPED_TRACE("a drain that dies holding the spool");
    ASSERT_TRUE(spool_enqueue(perch, "s", "four").ok());
    auto held = platform::FileLock::acquire(drain_lock_file(perch), long_wait());
    ASSERT_TRUE(held.ok() && held.value());
    fs::remove(marker_file(perch));  // as its drain does before it reads
    ServedAgent agent(options_for("owl"));
    platform::sleep_ms(300);
    EXPECT_TRUE(agent.record.messages.empty()) << "a row was printed beside another drain";
    held.value().reset();  // its holder dies
    ASSERT_TRUE(agent.record.wait_for_messages(1));
    EXPECT_EQ(agent.record.messages[0].first.body, "four");
    agent.stop();  // its drain ends, the row marked
    EXPECT_EQ(undelivered(perch), 0);
  }
  {
    SCOPED_TRACE("owlery drain beside a listener");
    constexpr int kRows = 200;
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(spool_enqueue(perch, "s", "row " + std::to_string(i)).ok());
    // The listener's first drain is held at its first row until the command
    // has started and waited a while.
    DrainGate gate(1);
    ServedAgent agent(options_for("owl"), gate.seams());
    const auto opener = gate.opened_on_exit();
    ASSERT_TRUE(gate.wait_reached());
    ProgramRun command({"drain", "--agent", "owl", "--format", "json"});
    platform::sleep_ms(500);
    gate.open();
    ASSERT_TRUE(agent.record.wait_for_messages(kRows));
    // It waited for the listener's drain and found nothing, or (on a machine
    // too slow for its 5 s) left the rows to it, saying so.
    const int code = command.exit_code();
    EXPECT_TRUE(code == 0 || (code == 1 && command.err().find("is draining this spool") != std::string::npos))
        << code << ": " << command.err();
    agent.stop();
    std::multiset<std::string> printed;
    for (const auto& [m, source] : agent.record.messages) printed.insert(m.body);
    for (const EventJson& e : command.events()) printed.insert(e["body"].get<std::string>());
    EXPECT_EQ(printed.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(std::set<std::string>(printed.begin(), printed.end()).size(), printed.size()) << "a row printed twice";
    EXPECT_EQ(undelivered(perch), 0);
  }
}

#ifndef _WIN32
// owlery listen --ack as an agent drives it: each message line carries its
// token (and a spool row its spool's identity); a row is marked and a live
// sender told `live` only once the token came back on standard input; an
// unknown token is reported and ignored; the input's end stops the
// listener. Standard input is a FIFO the test writes to.
TEST(Owlery, ListenWithAckDeliversOnlyWhatWasAcknowledged) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(spool_enqueue(perch, "s", "row " + std::to_string(i)).ok());
  testing::TempDir fifo_dir;
  const fs::path fifo = fifo_dir.path() / "acks";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing while the child opens its end, so
  // that neither open waits for the other.
  const int both = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(both, 0);
  ProgramRun listener({"listen", "--agent", "owl", "--format", "json", "--ack"}, fifo);
  const int acks = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ::close(both);
  ASSERT_GE(acks, 0);
  ScopeExit closed([&] { ::close(acks); });
  auto acknowledge = [&](const std::string& token) {
    const std::string line = token + "\n";
    ASSERT_EQ(::write(acks, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Read on an ordinary connection: the listener writes meanwhile.
  auto waiting = [&] {
    auto db = Database::open(spool_file(perch));
    auto n = db ? query_int64(db.value(), "SELECT COUNT(*) FROM messages WHERE delivered = 0", {})
                : Result<std::optional<std::int64_t>, StoreError>(StoreError{});
    return n && n.value() ? *n.value() : std::int64_t{-1};
  };

  std::vector<EventJson> events = listener.wait_for_events(4);
  ASSERT_EQ(events.size(), 4u) << listener.err();
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(events[i]["spool_id"], i);
    EXPECT_EQ(events[i]["spool"], events[1]["spool"]);
    EXPECT_TRUE(events[i]["ack"].is_string());
  }
  acknowledge(events[1]["ack"]);
  acknowledge(events[2]["ack"]);
  platform::sleep_ms(100);  // a pause cannot make this fail, only miss a fault
  EXPECT_EQ(waiting(), 3) << "marked before all of its batch was acknowledged";

  DeliveryResult told = DeliveryResult::Lost;
  std::thread sender([&] { told = deliver_to_agent("owl", "me", "live one"); });
  events = listener.wait_for_events(5);
  ASSERT_EQ(events.size(), 5u) << listener.err();
  EXPECT_EQ(events[4]["source"], "live");
  EXPECT_FALSE(events[4].contains("spool"));
  acknowledge(events[4]["ack"]);
  sender.join();
  acknowledge(events[3]["ack"]);
  acknowledge("not-a-token");
  const auto until = platform::Deadline::after_ms(20000);
  while ((waiting() != 0 || listener.err().find("no message in flight") == std::string::npos) && !until.expired()) {
    platform::sleep_ms(10);
  }
  EXPECT_EQ(waiting(), 0);
  if (told == DeliveryResult::Spooled) {
    // Acknowledged past the sender's wait: right, on a machine too loaded.
    EXPECT_NE(listener.err().find("came after its message was given up on"), std::string::npos) << listener.err();
    std::printf("note: the live acknowledgement came too late on a loaded machine\n");
  } else {
    EXPECT_EQ(told, DeliveryResult::Live);
  }
  ::close(acks);
  closed.cancel();
  auto status = listener.child->wait_until(platform::Deadline::after_ms(20000));
  ASSERT_TRUE(status.ok() && status.value());
  EXPECT_EQ(*status.value(), 1);
  const std::string err = listener.err();
  EXPECT_NE(err.find("{\"event\":\"problem\",\"message\":\"standard input ended"), std::string::npos) << err;
  EXPECT_NE(err.find("names no message in flight (ignored): \\\"not-a-token\\\""), std::string::npos) << err;
  EXPECT_FALSE(registry_row("owl", owlery_dir())) << "its row went with it";
}
#endif  // a FIFO for standard input is POSIX

// Senders that write their frame and close at once, while the listener is
// held (paused here with SIGSTOP; busy or backlogged in life), are gone before it can ask
// whose they were. By default each is refused as such and counted, the
// first at once and the rest in a line a second later; with
// --take-unidentified each is taken and marked as not identified. A sender
// that waits for the agent's end is identified and live either way.
#ifndef _WIN32
TEST(Owlery, PlainSendersAreRefusedTruthfullyOrTakenAsUnidentified) {
  constexpr int kPlain = 3;
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "--take-unidentified" : "by default");
    testing::ScopedHome home;
    std::vector<std::string> args = {"listen", "--agent", "owl", "--format", "json"};
    if (take) args.push_back("--take-unidentified");
    ProgramRun listener(args);
    const std::vector<EventJson> ready = listener.wait_for_events(1);
    ASSERT_EQ(ready.size(), 1u) << listener.err();
    const std::string address = ready[0]["address"];
    const auto pid = static_cast<pid_t>(listener.child->pid());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (int i = 0; i < kPlain; ++i) {
      auto plain = platform::TcpConnection::connect(*platform::parse_socket_address(address), long_wait());
      ASSERT_TRUE(plain.ok());
      const std::string text = "__REPLY_TO__:plain\nmessage " + std::to_string(i) + "\n";
      ASSERT_TRUE(plain.value().send_all(frame(static_cast<std::uint32_t>(text.size()), text), long_wait()).ok());
    }  // each closed at once: no shutdown, no read
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_EQ(deliver_to_agent("owl", "me", "identified"), DeliveryResult::Live);
    const std::vector<EventJson> events = listener.wait_for_events(1 + (take ? kPlain : 0) + 1);
    std::size_t unidentified = 0, identified = 0;
    for (const EventJson& e : events) {
      if (e["event"] != "message") continue;
      if (e.contains("identified")) {
        EXPECT_EQ(e["identified"], false);
        EXPECT_EQ(e["from"], "plain");
        ++unidentified;
      } else {
        EXPECT_EQ(e["body"], "identified");
        ++identified;
      }
    }
    EXPECT_EQ(identified, 1u);
    EXPECT_EQ(unidentified, take ? std::size_t{kPlain} : 0u);
    if (take) continue;
    // Every refusal is counted in the JSON lines on standard error, under
    // its true reason: the first alone, the rest together once a second.
    const auto until = platform::Deadline::after_ms(20000);
    std::size_t counted = 0;
    std::string err;
    for (;;) {
      err = listener.err();
      counted = 0;
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) {
        const EventJson e = EventJson::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << "not a JSON line: " << line;
        if (e["event"] != "refused") continue;
        EXPECT_EQ(e["reason"], "its sender closed before it could be identified");
        counted += e["count"].get<std::size_t>();
      }
      if (counted >= kPlain || until.expired()) break;
      platform::sleep_ms(20);
    }
    EXPECT_EQ(counted, std::size_t{kPlain}) << err;
  }
}
#endif  // pausing a process is a POSIX signal

// A stop ends a drain with its own status only while rows are left: one
// that came when nothing was left to print cut nothing short.
TEST(Owlery, ADrainEndsAsStoppedOnlyWhileRowsAreLeft) {
  testing::ScopedHome home;
  platform::install_stop_handler();
  ScopeExit cleared([] { platform::clear_stop_request(); });
  platform::process_stop().request();  // before the drain: it hands on no row
  const std::vector<std::string> drain = {"drain", "--agent", "owl"};
  EXPECT_EQ(owlery_program::run(drain), 0) << "no spool";
  ASSERT_TRUE(spool_enqueue(perch_dir("owl").value(), "a", "left").ok());
  EXPECT_EQ(owlery_program::run(drain), owlery_program::kExitDrainStopped) << "one row left";
}

// The Windows console control events (on POSIX, the signals) set the stop
// flag; a close event holds the process until the clean-up is done.
TEST(Owlery, ConsoleEventsRequestAStop) {
  platform::install_stop_handler();
  platform::clear_stop_request();
  EXPECT_FALSE(platform::stop_requested_flag());
  EXPECT_TRUE(platform::handle_stop_event(platform::StopEvent::Interrupt));
  EXPECT_TRUE(platform::stop_requested_flag());
  platform::clear_stop_request();
  std::atomic<bool> returned{false};
  std::thread closing([&] {
    EXPECT_TRUE(platform::handle_stop_event(platform::StopEvent::Close));
    returned = true;
  });
  const auto until = platform::Deadline::after_ms(5000);
  while (!platform::stop_requested_flag() && !until.expired()) platform::sleep_ms(1);
  EXPECT_TRUE(platform::stop_requested_flag());
  platform::sleep_ms(100);
  EXPECT_FALSE(returned) << "a close returned before the clean-up";
  platform::stop_handled();
  closing.join();
  EXPECT_TRUE(returned);
  platform::clear_stop_request();
}

}  // namespace
}  // namespace qor
