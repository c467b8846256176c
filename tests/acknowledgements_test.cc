// A listener with acknowledgements: a message is delivered once the agent
// said it handled it. A live sender is told so only then; a spool row is
// marked only then; what is not acknowledged stays for the next listener,
// or goes to the spool through its sender.
#include <qor/delivery.h>
#include <qor/listener.h>
#include <qor/perch_path.h>
#include "common/spool_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/platform/system.h"
#include "common/sqlite_db.h"
#include "test_support.h"

namespace qor {
namespace {

// One message as the agent was handed it.
struct Handed {
  ReceivedMessage message;
  MessageSource source;
  MessageTag tag;
};

// An agent served in this process whose acknowledgements the test gives
// (or, with `ack_at_once`, the agent gives as each message comes).
class AckingAgent {
 public:
  AckingAgent(std::string id, std::size_t max_in_flight, bool ack_at_once)
      : acks(max_in_flight), ack_at_once_(ack_at_once) {
    ListenerOptions options = testing::options_for(id);
    options.acknowledgements = &acks;
    AgentEvents events;
    events.listening = [this](const std::string& a, std::uint32_t) {
      std::lock_guard hold(mutex_);
      address_ = a;
      changed_.notify_all();
    };
    events.message = [this](const ReceivedMessage& m, MessageSource source, const MessageTag& tag) {
      std::lock_guard hold(mutex_);
      handed_.push_back({m, source, tag});
      changed_.notify_all();
      // Acknowledged from another thread, as a real agent's input would:
      // the listener waits for it outside this call.
      if (ack_at_once_) {
        ackers_.emplace_back([this, token = tag.ack] {
          const Acknowledgements::Outcome outcome = acks.acknowledge(token);
          std::lock_guard hold_outcomes(mutex_);
          outcomes_.push_back(outcome);
        });
      }
      return true;
    };
    events_ = events;
    thread_ = std::thread([this, options] { (void)run_listener(options, events_, stop_); });
    wait_until([this] { return !address_.empty(); });
  }
  ~AckingAgent() { stop(); }

  void stop() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : ackers_) t.join();
    ackers_.clear();
  }
  // Waits (20 s at most) until `done` holds, asked under the lock.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), done);
  }
  bool wait_for_handed(std::size_t n) {
    return wait_until([&] { return handed_.size() >= n; });
  }
  std::vector<Handed> handed() {
    std::lock_guard hold(mutex_);
    return handed_;
  }
  // What the agent's own acknowledgements (ack_at_once) came to.
  std::vector<Acknowledgements::Outcome> outcomes() {
    std::lock_guard hold(mutex_);
    return outcomes_;
  }

  Acknowledgements acks;

 private:
  const bool ack_at_once_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string address_;
  std::vector<Handed> handed_;
  std::vector<std::thread> ackers_;
  std::vector<Acknowledgements::Outcome> outcomes_;
  AgentEvents events_;
  StopSource stop_;
  std::thread thread_;
};

// The rows not yet delivered (none without a spool; -1 for one that cannot
// be read), read on an ordinary connection: the listener writes meanwhile.
std::int64_t waiting_rows(const std::string& id) {
  const std::filesystem::path spool = spool_file(perch_dir(id).value());
  if (!std::filesystem::exists(spool)) return 0;
  auto db = Database::open(spool);
  if (!db) return -1;
  auto n = query_int64(db.value(), "SELECT COUNT(*) FROM messages WHERE delivered = 0", {});
  return n && n.value() ? *n.value() : -1;
}

// Waits (20 s at most) until the spool has `n` rows waiting: the marking
// comes after the last row was handed on, with nothing to tell us.
bool rows_waiting_become(const std::string& id, std::int64_t n) {
  const auto until = platform::Deadline::after_ms(20000);
  while (waiting_rows(id) != n && !until.expired()) platform::sleep_ms(10);
  return waiting_rows(id) == n;
}

// A live sender is told `live` only once the agent acknowledged; a frame the
// agent never acknowledges is reset, so that its sender spools it: handed
// to the agent once, and kept in the spool for the next listener.
TEST(Acknowledgements, ALiveSenderIsToldLiveOnlyOnceAcknowledged) {
  struct Case {
    const char* name;
    bool ack_at_once;
    DeliveryResult told;
    std::int64_t rows_left;
  };
  for (const Case& c : {Case{"never acknowledged", false, DeliveryResult::Spooled, 1},
                        Case{"acknowledged", true, DeliveryResult::Live, 0}}) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    AckingAgent agent("owl", kDefaultMaxUnacknowledged, c.ack_at_once);
    const DeliveryResult told = deliver_to_agent("owl", "me", "hello");
    if (c.ack_at_once && told == DeliveryResult::Spooled) {
      // The acknowledgement came, but past the 1.5 s it may take: right, and
      // only a machine too loaded to run the test does that.
      agent.stop();
      ASSERT_FALSE(agent.outcomes().empty());
      ASSERT_EQ(agent.outcomes().front(), Acknowledgements::Outcome::TooLate);
      GTEST_SKIP() << "skipped: too loaded (the acknowledgement took over " << kLiveAckWaitMs << " ms)";
    }
    EXPECT_EQ(told, c.told);
    ASSERT_TRUE(agent.wait_for_handed(1));
    const Handed first = agent.handed()[0];
    EXPECT_EQ(first.source, MessageSource::Live);
    EXPECT_FALSE(first.tag.ack.empty());
    EXPECT_EQ(first.message.body, "hello");
    if (!c.ack_at_once) {
      // Too late now: its sender spooled it, and the agent is told so. The
      // copy comes from the spool (to this listener, or to the next one
      // had this one stopped), and stays there until acknowledged.
      EXPECT_EQ(agent.acks.acknowledge(first.tag.ack), Acknowledgements::Outcome::TooLate);
      ASSERT_TRUE(agent.wait_for_handed(2));
      EXPECT_EQ(agent.handed()[1].source, MessageSource::Spool);
      EXPECT_EQ(agent.handed()[1].message.body, "hello");
    }
    agent.stop();
    EXPECT_EQ(waiting_rows("owl"), c.rows_left);
    if (c.ack_at_once) {
      EXPECT_EQ(agent.handed().size(), 1u) << "acknowledged live: no copy";
    }
  }
}

// At most half of max_in_flight spool rows are handed on without their
// acknowledgement (the other half is kept for live messages), and a row is marked only once acknowledged (a batch at a
// time, up to the first row not acknowledged): a listener that stops hands
// the rest to the next one, which gets exactly those.
TEST(Acknowledgements, OnlyAcknowledgedSpoolRowsAreMarked) {
  testing::ScopedHome home;
  const std::filesystem::path perch = perch_dir("owl").value();
  constexpr std::size_t kRows = 20, kBatch = 4;  // 8 in flight at most: half of them for spool rows
  for (std::size_t i = 1; i <= kRows; ++i) ASSERT_TRUE(spool_enqueue(perch, "s", "row " + std::to_string(i)).ok());
  std::string spool;
  {
    AckingAgent agent("owl", 2 * kBatch, false);
    ASSERT_TRUE(agent.wait_for_handed(kBatch));
    // A pause cannot make this fail, only miss a fault: no more come
    // unacknowledged, and nothing is marked.
    platform::sleep_ms(200);
    std::vector<Handed> handed = agent.handed();
    EXPECT_EQ(handed.size(), kBatch);
    EXPECT_EQ(waiting_rows("owl"), static_cast<std::int64_t>(kRows));
    for (std::size_t i = 0; i < kBatch; ++i) {
      EXPECT_EQ(agent.acks.acknowledge(handed[i].tag.ack), Acknowledgements::Outcome::Taken);
    }
    EXPECT_EQ(agent.acks.acknowledge(handed[0].tag.ack), Acknowledgements::Outcome::Unknown) << "twice";
    EXPECT_EQ(agent.acks.acknowledge("not-a-token"), Acknowledgements::Outcome::Unknown);
    ASSERT_TRUE(agent.wait_for_handed(2 * kBatch));
    EXPECT_EQ(waiting_rows("owl"), static_cast<std::int64_t>(kRows - kBatch)) << "marked before the next batch";
    handed = agent.handed();
    spool = handed[0].tag.spool;
    EXPECT_EQ(spool.size(), 32u);
    std::set<std::string> tokens;
    for (const Handed& h : handed) {
      EXPECT_EQ(h.source, MessageSource::Spool);
      EXPECT_EQ(h.tag.spool, spool);
      tokens.insert(h.tag.ack);
    }
    EXPECT_EQ(tokens.size(), handed.size()) << "a token for each";
    // Two more acknowledged, then a stop: those two are marked too.
    agent.acks.acknowledge(handed[kBatch].tag.ack);
    agent.acks.acknowledge(handed[kBatch + 1].tag.ack);
    agent.stop();
  }
  EXPECT_EQ(waiting_rows("owl"), static_cast<std::int64_t>(kRows - kBatch - 2));
  AckingAgent next("owl", 2 * kBatch, true);
  ASSERT_TRUE(next.wait_for_handed(kRows - kBatch - 2));
  EXPECT_TRUE(rows_waiting_become("owl", 0));
  next.stop();
  const std::vector<Handed> rest = next.handed();
  ASSERT_EQ(rest.size(), kRows - kBatch - 2);
  EXPECT_EQ(rest.front().message.body, "row " + std::to_string(kBatch + 3));
  EXPECT_EQ(rest.front().tag.spool, spool) << "the same spool, the same identity";
  EXPECT_EQ(waiting_rows("owl"), 0);
}

// The end of the acknowledgements (the agent's input closed) gives up every
// message waiting for one at once: a live sender is reset and spools. (One
// that is not acknowledged in time is instead held past its sender's wait:
// the first test.)
TEST(Acknowledgements, ClosedAcknowledgementsGiveUpAtOnce) {
  testing::ScopedHome home;
  AckingAgent agent("owl", kDefaultMaxUnacknowledged, false);
  std::thread closer([&] {
    agent.wait_for_handed(1);
    agent.acks.close();
  });
  const DeliveryResult told = deliver_to_agent("owl", "me", "hello");
  closer.join();
  EXPECT_TRUE(agent.acks.closed());
  agent.stop();
  // The agent is gone, so the frame is reset at once. Under Wine a reset
  // sometimes reaches the peer as an orderly end (see
  // Delivery.APeerThatDidNotTakeTheFrameGetsItInTheSpool): judged natively.
  if (!platform::windows_file_names()) {
    EXPECT_EQ(told, DeliveryResult::Spooled);
    EXPECT_EQ(waiting_rows("owl"), 1);
  }
}

}  // namespace
}  // namespace qor
