#include <qor/listener.h>

#include "common/listener_internal.h"

#include "common/frame_io.h"
#include "common/acknowledgements.h"
#include "common/spool_drain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/custody.h"
#include "common/registry_store.h"
#include "common/spool_store.h"
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include <qor/utf8.h>

#include "common/platform/dir_watch.h"
#include "common/platform/socket_owner.h"
#include "common/platform/os_env.h"
#include "common/platform/stop_wait.h"
#include "common/notification.h"
#include "common/scope_exit.h"

namespace qor {

namespace {
// How long the accepting waits when nothing happens (it wakes at once for a
// connection or the stop), and how long after an accept error.
constexpr int kIdleAcceptMs = 60000;
constexpr int kAcceptRetryMs = 10;
// How long the stop limit's watch sleeps when nothing happens (the stop, or
// the end of listening, wakes it at once).
constexpr int kStopWatchIdleMs = 60000;

// The connections a listener refused, reported without flooding the agent's
// error stream: the first at once, then at most one line a second, which
// counts those refused since the last line by reason. Thread-safe.
class Refusals {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Refusals(const AgentEvents& events) : events_(events) {}

  // One connection refused, for `reason` ("its sender closed before it
  // could be identified"). When this one is the first to wait for the next
  // report, the time it is due is returned: the caller then reports it
  // (report_if_due) once that time has come, or at the stop.
  std::optional<Clock::time_point> add(const std::string& reason) {
    std::lock_guard hold(mutex_);
    const auto now = Clock::now();
    if (!last_report_ || now - *last_report_ >= kInterval) {
      report_pending();  // what was counted before, whose reporter has not woken yet, goes first
      last_report_ = now;
      if (events_.refused) {
        events_.refused(reason, 1);
      } else {
        events_.problem("refused a connection: " + reason);
      }
      return std::nullopt;
    }
    const bool first = pending_.empty();
    for (auto& [r, n] : pending_) {
      if (r == reason) {
        ++n;
        return std::nullopt;
      }
    }
    pending_.emplace_back(reason, 1);
    if (!first) return std::nullopt;
    return *last_report_ + kInterval;
  }

  // Reports the counted refusals when they are due (`force`: now, as the
  // listener stops).
  void report_if_due(bool force = false) {
    std::lock_guard hold(mutex_);
    if (pending_.empty() || !last_report_ || (!force && Clock::now() < *last_report_ + kInterval)) return;
    last_report_ = Clock::now();
    report_pending();
  }

 private:
  static constexpr std::chrono::milliseconds kInterval{1000};

  void report_pending() {
    if (pending_.empty()) return;
    if (events_.refused) {
      for (const auto& [reason, n] : pending_) events_.refused(reason, n);
      pending_.clear();
      return;
    }
    std::size_t total = 0;
    std::string kinds;
    for (const auto& [reason, n] : pending_) {
      total += n;
      kinds += (kinds.empty() ? "" : "; ") + std::to_string(n) + ": " + reason;
    }
    pending_.clear();
    events_.problem("refused " + std::to_string(total) + " more connection" + (total == 1 ? "" : "s") +
                    " since the last report. " + kinds);
  }

  const AgentEvents& events_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_report_;
  std::vector<std::pair<std::string, std::size_t>> pending_;  // in the order the reasons first came
};

// Why a connection whose peer is not ours is refused, in words.
std::string refusal_reason(const platform::PeerCheck& peer) {
  switch (peer.owner) {
    case platform::PeerOwner::Other: return "it came from " + peer.detail;
    case platform::PeerOwner::Gone: return peer.detail;
    case platform::PeerOwner::Ours:
    case platform::PeerOwner::Unknown: break;
  }
  return "its owner cannot be told (" + peer.detail + ")";
}

// The connections being read, each on a thread of its own.
class Connections {
 public:
  Connections(const ListenerOptions& options, const AgentEvents& events, FrameBudget& budget, platform::Env& env)
      : options_(options), events_(events), budget_(budget), env_(env), refusals_(events) {}
  ~Connections() { stop_and_join(); }

  // Serves one accepted connection on a thread of its own, or refuses it
  // when too many are open.
  void add(platform::TcpConnection connection) {
    reap();
    if (workers_.size() >= options_.max_connections) {
      connection.close_with_reset();
      refuse("too many connections were open at once (" + std::to_string(workers_.size()) + ")", false);
      return;
    }
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    // Held here too, so that a thread that cannot start leaves us the
    // connection to reset: closed in order, the sender would count its
    // frame as taken.
    auto held = std::make_shared<platform::TcpConnection>(std::move(connection));
    try {
      w->thread = env_.start_thread([this, w, held] {
        try {
          read_connection(*held);
        } catch (const std::exception& e) {  // no exception ends the listener
          held->close_with_reset();
          events_.problem(std::string("connection closed: ") + e.what());
        }
        {
          std::lock_guard hold(done_mutex_);
          w->done = true;
        }
        done_changed_.notify_all();
      });
    } catch (const std::exception& e) {
      held->close_with_reset();
      refuse(std::string("cannot start a thread for it (") + e.what() + ")", false);
      return;
    }
    workers_.push_back(std::move(worker));
  }

  // Lets the connections in progress go on for the grace time, then ends
  // those that are left, and waits for every thread.
  void stop_and_join() {
    stopping_.request();  // a refusal waiting for its report makes it now
    {
      std::unique_lock hold(done_mutex_);
      done_changed_.wait_for(hold, std::chrono::milliseconds(options_.stop_grace_ms), [this] {
        return std::all_of(workers_.begin(), workers_.end(), [](auto& w) { return w->done.load(); });
      });
    }
    abandon_.request();
    if (options_.acknowledgements) AckAccess::interrupt(*options_.acknowledgements);
    for (auto& w : workers_) w->thread.join();
    workers_.clear();
    refusals_.report_if_due(true);
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Counts a refusal. On a connection's own thread (`may_wait`), the one
  // that is first to wait for the next report waits for it (the stop ends
  // the wait) and makes it; the accepting thread never waits: what it
  // counted goes with the next report, at the stop at the latest.
  void refuse(const std::string& reason, bool may_wait = true) {
    const std::optional<Refusals::Clock::time_point> due = refusals_.add(reason);
    if (!due || !may_wait) return;
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(*due - Refusals::Clock::now()).count();
    (void)platform::wait_for_stop(stopping_, platform::Deadline::after_ms(wait_ms));
    refusals_.report_if_due(stopping_.requested());
  }

  void read_connection(platform::TcpConnection& connection) {
    // Who is at the other end is asked first, before a byte is read: a
    // sender that closes right after its frame is gone from the OS's table
    // soon after, and then cannot be told from another user's.
    const platform::PeerCheck peer = platform::check_peer(connection, env_);
    const bool identified = peer.owner == platform::PeerOwner::Ours;
    if (!identified && !(peer.owner == platform::PeerOwner::Gone && options_.take_unidentified)) {
      connection.close_with_reset();
      refuse(refusal_reason(peer));
      return;
    }
    std::optional<std::string> not_acknowledged;
    FramesRead read = read_reply_frames(
        connection, options_.max_frame_bytes, options_.frame_wait_ms, abandon_,
        [&](ReceivedMessage message) {
          message.sender_identified = identified;
          if (!options_.acknowledgements) return events_.message(message, MessageSource::Live, MessageTag{});
          not_acknowledged = hand_on_acknowledged(message);
          return !not_acknowledged;
        },
        budget_);
    if (not_acknowledged) {
      // Reset, so that its sender spools it: never lost, at worst seen twice.
      connection.close_with_reset();
      refuse(*not_acknowledged);
      return;
    }
    if (read.end == FramesEnd::PeerEnded) {
      // Our end, in order, after the sender's: it counts the frames as taken.
      (void)connection.shutdown_send();
      return;
    }
    events_.problem("connection closed: " + read.detail);
    // Whatever was not taken must not look taken to the sender.
    connection.close_with_reset();
  }

  // A live frame with acknowledgements: handed on with a token, and taken
  // only once the agent acknowledged it within kLiveAckWaitMs of its
  // arrival, so that the reset that says otherwise reaches its sender
  // within its wait. Why it was not taken, when it was not.
  std::optional<std::string> hand_on_acknowledged(const ReceivedMessage& message) {
    Acknowledgements& acks = *options_.acknowledgements;
    const platform::Deadline deadline = platform::Deadline::after_ms(kLiveAckWaitMs);
    const std::optional<std::string> token = AckAccess::open(acks, deadline, &abandon_.flag());
    if (!token) {
      if (acks.closed()) return "the agent's acknowledgements ended";
      return "no room among the messages waiting for their acknowledgement within " +
             std::to_string(kLiveAckWaitMs) + " ms (its sender spools it)";
    }
    MessageTag tag;
    tag.ack = *token;
    if (!events_.message(message, MessageSource::Live, tag)) {
      AckAccess::give_up(acks, *token);
      return "the message could not be passed on";
    }
    switch (AckAccess::wait(acks, *token, deadline, &abandon_.flag())) {
      case AckAccess::Waited::Acknowledged: return std::nullopt;
      case AckAccess::Waited::Closed: AckAccess::give_up(acks, *token); return "the agent's acknowledgements ended";
      case AckAccess::Waited::Stopped: AckAccess::give_up(acks, *token); return "stopped before it was acknowledged";
      case AckAccess::Waited::TimedOut: break;
    }
    AckAccess::give_up(acks, *token);
    // Not taken. The sender is kept waiting past its own wait for our end
    // (kPeerEndWaitMs from before the frame came), so that it spools the
    // message whatever becomes of the reset that follows: under Wine a reset
    // can reach the peer as an orderly end. The agent's end cuts this short.
    (void)AckAccess::wait_closed(acks, platform::Deadline::after_ms(kPeerEndWaitMs + kSenderGiveUpMarginMs - kLiveAckWaitMs),
                                 &abandon_.flag());
    return "not acknowledged within " + std::to_string(kLiveAckWaitMs) + " ms (its sender spools it)";
  }

  // How long past the sender's wait a frame not acknowledged is held.
  static constexpr int kSenderGiveUpMarginMs = 500;

  const ListenerOptions& options_;
  const AgentEvents& events_;
  FrameBudget& budget_;
  platform::Env& env_;
  Refusals refusals_;
  // Ends the reads of the connections left after the grace time.
  StopSource abandon_;
  StopSource stopping_;
  std::mutex done_mutex_;
  std::condition_variable done_changed_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace

namespace {
Result<std::size_t, StoreError> drain_agent_spool_settled(std::string_view agent_id, const AgentEvents& events,
                                                          DrainMemory* memory, const std::atomic<bool>* stop,
                                                          int lock_wait_ms, const DrainSettle* settle);
}  // namespace

Result<std::size_t, StoreError> drain_agent_spool(std::string_view agent_id, const AgentEvents& events,
                                                  const std::atomic<bool>* stop, int lock_wait_ms) {
  return drain_agent_spool_settled(agent_id, events, nullptr, stop, lock_wait_ms, nullptr);
}

namespace {
Result<std::size_t, StoreError> drain_agent_spool_settled(std::string_view agent_id, const AgentEvents& events,
                                                          DrainMemory* memory, const std::atomic<bool>* stop,
                                                          int lock_wait_ms, const DrainSettle* settle) {
  if (!events.message) throw FatalError("drain_agent_spool", "no message handler was given");
  const std::filesystem::path owlery = owlery_path_in(qor_home_path());
  auto perch = perch_path_in(owlery, agent_id);
  if (!perch) {
    StoreError e;
    e.kind = StoreError::Kind::RefusedId;
    e.message = perch.error().describe();
    return e;
  }
  // Rows another user could have written are never handed on as the user's.
  const StoreCustody custody = perch_custody(owlery, perch.value(), true, PerchUse::Drain);
  if (events.problem) {
    for (const std::string& line : custody.made_private) events.problem(line);
  }
  if (custody.untrusted) {
    StoreError e;
    e.kind = StoreError::Kind::Untrusted;
    e.message = "the spool is not read, not the user's own: " + *custody.untrusted;
    return e;
  }
  if (custody.unusable) {
    StoreError e;
    e.kind = StoreError::Kind::NotAFile;
    e.message = "the spool is not read: " + *custody.unusable;
    return e;
  }
  // Read where the perch was judged, by its descriptor.
  return spool_drain_settled(
      custody.folder.value_or(perch.value()),
      [&](const SpoolRow& row) {
        // The spool holds what the sender gave: the same replacement as live.
        MessageTag tag;
        tag.spool_id = row.id;
        tag.spool = row.spool;
        return events.message(received_message(row.from_id, row.body), MessageSource::Spool, tag);
      },
      memory, stop, lock_wait_ms, settle);
}
}  // namespace

namespace {

// When the listener drains its spool: whenever the marker appears, except
// that a drain that failed, or found no spool, is not repeated until the
// marker or the spool changes; rows handed on and not yet marked are marked
// on a back-off. A problem is reported once per reason, again only after a
// drain went well.
// Another process's drain of the same spool (`owlery drain`) is left to
// finish: the listener tries again at the check interval until it has the
// spool, and then drains whether or not the marker is there, since that
// drain removed the marker and may have died before its last row. A drain
// lock taken since our last drain (its file changed) means the same.
class DrainSchedule {
 public:
  DrainSchedule(const std::filesystem::path& perch, int check_ms)
      : marker_(marker_file(perch)), spool_(spool_file(perch)), lock_(drain_lock_file(perch)), check_ms_(check_ms),
        backoff_ms_(check_ms) {}

  // When to look again without a notice: at the retry of rows not yet
  // marked or of a failed drain; else, while the folder is watched, only
  // now and then (a notice may be lost), and without a watch at the check
  // interval.
  platform::Deadline next_look(bool watching) const {
    if (!memory.empty() || failing_ || other_drain_) return retry_;
    return platform::Deadline::after_ms(watching ? kWatchedLookMs : check_ms_);
  }

  bool due() const {
    if (!memory.empty() && retry_.expired()) return true;
    if (other_drain_) return retry_.expired();
    // A lock file that changed means another drain ran (and may have died
    // midway); one that went (its perch being removed) means nothing.
    if (const auto lock_time = time_of(lock_); lock_time && lock_time != lock_seen_) return true;
    if (!platform::path_exists(marker_)) return false;
    return !quiet_ || *quiet_ != state() || (failing_ && retry_.expired());
  }

  // Runs one drain through `drain` and learns from it.
  void run(const std::function<Result<std::size_t, StoreError>(DrainMemory*)>& drain, const AgentEvents& events) {
    std::optional<std::string> problem;
    other_drain_ = false;
    try {
      auto drained = drain(&memory);
      if (!drained && drained.error().kind == StoreError::Kind::Draining) {
        other_drain_ = true;
      } else if (!drained) {
        problem = "cannot drain the spool: " + drained.error().describe();
      }
    } catch (const FatalError& e) {  // the home went away meanwhile
      problem = std::string("cannot drain the spool: ") + e.what();
    }
    lock_seen_ = time_of(lock_);
    if (other_drain_) {
      retry_ = platform::Deadline::after_ms(check_ms_);
      return;
    }
    failing_ = problem.has_value();
    if (problem) {
      if (problem != reported_) events.problem(*problem);
      reported_ = problem;
      backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
      retry_ = platform::Deadline::after_ms(backoff_ms_);
      quiet_ = state();
      return;
    }
    reported_.reset();
    backoff_ms_ = check_ms_;
    retry_ = platform::Deadline::after_ms(backoff_ms_);
    // A marker without a spool has nothing behind it: left, and not looked
    // at again until it or the spool changes.
    quiet_ = platform::path_exists(spool_) ? std::nullopt : std::optional<State>(state());
  }

  DrainMemory memory;

 private:
  static constexpr int kMaxBackoffMs = 8000;
  static constexpr int kWatchedLookMs = 60000;
  struct State {
    std::optional<std::filesystem::file_time_type> marker_time;
    bool spool_there = false;
    bool operator==(const State&) const = default;
  };
  static std::optional<std::filesystem::file_time_type> time_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(file, ec);
    return ec ? std::nullopt : std::optional<std::filesystem::file_time_type>(time);
  }
  State state() const { return {time_of(marker_), platform::path_exists(spool_)}; }

  const std::filesystem::path marker_, spool_, lock_;
  std::optional<std::filesystem::file_time_type> lock_seen_;
  bool other_drain_ = false;
  const int check_ms_;
  int backoff_ms_;
  platform::Deadline retry_ = platform::Deadline::after_ms(0);
  std::optional<State> quiet_;
  std::optional<std::string> reported_;
  bool failing_ = false;
};

}  // namespace

namespace {

// The owner's events, one call at a time, from whichever thread.
AgentEvents serialized(const AgentEvents& events, std::mutex& mutex) {
  AgentEvents one_at_a_time;
  // The owner may leave `listening` and `problem` unset: they are then not told.
  one_at_a_time.listening = [&events, &mutex](const std::string& address, std::uint32_t pid) {
    std::lock_guard hold(mutex);
    if (events.listening) events.listening(address, pid);
  };
  one_at_a_time.message = [&events, &mutex](const ReceivedMessage& message, MessageSource source,
                                            const MessageTag& tag) {
    std::lock_guard hold(mutex);
    return events.message(message, source, tag);
  };
  one_at_a_time.problem = [&events, &mutex](const std::string& line) {
    std::lock_guard hold(mutex);
    if (events.problem) events.problem(line);
  };
  if (events.refused) {
    one_at_a_time.refused = [&events, &mutex](const std::string& reason, std::size_t count) {
      std::lock_guard hold(mutex);
      events.refused(reason, count);
    };
  }
  return one_at_a_time;
}

// The listener's drains of its spool, on a thread of their own beside the
// accepting, so that a long one never keeps a sender waiting past its 2 s
// (it would spool a message we then also take live). The thread waits for
// go() before its first drain, so that the ready line comes first.
class Drainer {
 public:
  Drainer(const ListenerOptions& options, const ListenerSeams& seams, const std::filesystem::path& perch,
          const AgentEvents& events, const StopSource& stop, platform::Env& env)
      : options_(options), seams_(seams), perch_(perch), events_(events), stop_(stop), env_(env),
        schedule_(perch, options.spool_check_ms) {}
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  ~Drainer() { stop_and_join(); }

  // Starts the thread; why it could not, when it could not.
  std::optional<std::string> start() {
    try {
      thread_ = env_.start_thread([this] { run(); });
    } catch (const std::exception& e) {
      return std::string("cannot start the drain thread: ") + e.what();
    }
    return std::nullopt;
  }

  // Lets the first drain begin.
  void go() { ready_.notify(); }

  // Ends the drains (a drain in progress between two rows, once the
  // listener's stop is requested) and joins the thread.
  void stop_and_join() {
    stop_draining_.request();
    if (options_.acknowledgements) AckAccess::interrupt(*options_.acknowledgements);
    go();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    ready_.wait();  // go() comes on every way out of the listening
    try {
      // The perch is watched from before the first drain, so that a marker
      // written during it is noticed; where the OS gives no notice, the
      // marker is looked for at the check interval.
      std::optional<platform::DirWatch> watch = watch_perch();
      drain();
      while (!stop_draining_.requested()) {
        const platform::Deadline next = schedule_.next_look(watch.has_value());
        const platform::DirWatch::Woke woke =
            watch ? watch->wait(next, stop_draining_)
                  : (platform::wait_for_stop(stop_draining_, next) ? platform::DirWatch::Woke::Stopped
                                                                   : platform::DirWatch::Woke::TimedOut);
        if (woke == platform::DirWatch::Woke::Stopped) break;
        // A watch that ended is made again only after a timed look, so that
        // one failing at once can never spin.
        if (woke == platform::DirWatch::Woke::Lost) {
          watch.reset();
        } else if (!watch) {
          watch = watch_perch();
        }
        // Once no acknowledgement can come, nothing can be delivered: a
        // drain would only hand rows on to take them back, again and again.
        if (options_.acknowledgements && options_.acknowledgements->closed()) continue;
        if (schedule_.due()) drain();
      }
    } catch (const std::exception& e) {  // no exception ends the listener: drains stop, live goes on
      events_.problem(std::string("the spool is no longer drained: ") + e.what());
    }
  }

  // A watch of the perch, or nothing where there are no notices. The perch
  // is made for the first one, so that a listener whose first sender has
  // not come yet is told too; a perch removed later is not made again
  // (nothing is made where nothing waits): until it comes back, the marker
  // is looked for at the check interval.
  std::optional<platform::DirWatch> watch_perch() {
    if (!perch_made_) (void)platform::create_directories(perch_);
    perch_made_ = true;
    if (!platform::path_exists(perch_)) return std::nullopt;
    return env_.watch_folder(perch_);
  }
  bool perch_made_ = false;

  void drain() {
    // Each row goes through before_spool_row first, outside the lock that
    // keeps the owner's events one at a time; with acknowledgements it is
    // handed on with a token, once a slot among those in flight is free.
    Acknowledgements* acks = options_.acknowledgements;
    std::vector<std::pair<std::int64_t, std::string>> handed;  // the batch's rows and their tokens
    AgentEvents events = events_;
    events.message = [this, acks, &handed](const ReceivedMessage& message, MessageSource source,
                                           const MessageTag& tag) {
      if (seams_.before_spool_row) seams_.before_spool_row();
      if (!acks) return events_.message(message, source, tag);
      const std::optional<std::string> token = slot(*acks);
      if (!token) return false;
      MessageTag with_token = tag;
      with_token.ack = *token;
      if (!events_.message(message, source, with_token)) {
        AckAccess::give_up(*acks, *token);
        return false;
      }
      handed.emplace_back(tag.spool_id.value_or(0), *token);
      return true;
    };
    // With acknowledgements a batch is marked once its rows were
    // acknowledged, and takes at most half of the slots in flight: the
    // other half stays for live messages, so that a backlog never holds a
    // live sender past its wait.
    DrainSettle settle;
    if (acks) {
      settle.batch_rows = static_cast<std::int64_t>(std::max<std::size_t>(acks->max_in_flight() / 2, 1));
      settle.settle = [this, acks, &handed](std::int64_t after, std::int64_t last) {
        return settle_batch(*acks, handed, after, last);
      };
    }
    // A stop ends a drain between two rows, so that it never waits for a
    // long backlog: what was printed is marked.
    schedule_.run(
        [&](DrainMemory* memory) {
          return drain_agent_spool_settled(options_.agent_id, events, memory, &stop_.flag(), 0,
                                           acks ? &settle : nullptr);
        },
        events_);
  }

  // A slot for a spool row among the messages in flight, waited for until
  // the stop or the end of the acknowledgements; a wait past
  // kSlowAgentReportMs is told once.
  std::optional<std::string> slot(Acknowledgements& acks) {
    bool told = false;
    for (;;) {
      if (auto token = AckAccess::open(acks, platform::Deadline::after_ms(kSlowAgentReportMs), &stop_.flag())) {
        return token;
      }
      if (acks.closed() || stop_.requested()) return std::nullopt;
      if (!told) events_.problem(slow_agent_line());
      told = true;
    }
  }

  // Waits for the acknowledgements of the batch's rows, in order: the
  // highest id up to which all came (`last` when every one did). Those that
  // did not come by the stop or the end of the acknowledgements are given up:
  // their rows stay undelivered for the next listener.
  std::int64_t settle_batch(Acknowledgements& acks, std::vector<std::pair<std::int64_t, std::string>>& handed,
                            std::int64_t after, std::int64_t last) {
    std::int64_t settled = after;
    bool all = true;
    for (const auto& [id, token] : handed) {
      bool told = false;
      while (all) {
        const AckAccess::Waited waited =
            AckAccess::wait(acks, token, platform::Deadline::after_ms(kSlowAgentReportMs), &stop_.flag());
        if (waited == AckAccess::Waited::Acknowledged) break;
        if (waited != AckAccess::Waited::TimedOut) {
          all = false;
          break;
        }
        if (!told) events_.problem(slow_agent_line());
        told = true;
      }
      if (!all) {
        AckAccess::give_up(acks, token);
        continue;
      }
      settled = id;
    }
    handed.clear();
    return all ? last : settled;
  }

  static std::string slow_agent_line() {
    return "no acknowledgement for " + std::to_string(kSlowAgentReportMs / 1000) +
           " s: the spool's drain waits for the agent (live messages go on)";
  }

  // How long the drain waits for an acknowledgement before it says so.
  static constexpr int kSlowAgentReportMs = 60000;

  const ListenerOptions& options_;
  const ListenerSeams& seams_;
  const std::filesystem::path perch_;
  const AgentEvents& events_;
  const StopSource& stop_;
  platform::Env& env_;
  DrainSchedule schedule_;
  Notification ready_;
  StopSource stop_draining_;
  std::thread thread_;
};

// Listens as one agent, in the steps run_listener names.
class Listener {
 public:
  Listener(const ListenerOptions& options, const ListenerSeams& seams, const AgentEvents& owner_events,
           const StopSource& stop)
      : options_(options), seams_(seams), owner_events_(owner_events), stop_(stop),
        env_(seams.env ? *seams.env : platform::Env::standard()), events_(serialized(owner_events, events_mutex_)) {}

  // The id first: a refused one writes nothing at all.
  std::optional<ListenerResult> check_id() const {
    if (std::optional<std::string> refused = agent_id_refused(options_.agent_id)) {
      return ListenerResult{ListenerEnd::RefusedId, *refused};
    }
    return std::nullopt;
  }

  // The address: a literal loopback one, or 127.0.0.1 on a port the system
  // chooses.
  std::optional<ListenerResult> bind() {
    platform::SocketAddress want;
    if (options_.address) {
      const std::optional<platform::SocketAddress> parsed = platform::parse_socket_address(*options_.address);
      if (!parsed) return ListenerResult{ListenerEnd::RefusedAddress, "not a literal address IP:PORT: " + *options_.address};
      // An agent takes messages from its own user's processes on this
      // machine only: never on an address that other machines reach.
      if (!platform::is_loopback(*parsed)) {
        return ListenerResult{ListenerEnd::RefusedAddress,
                           "not a loopback address (127.0.0.0/8 or ::1): " + platform::to_string(*parsed)};
      }
      want = *parsed;
    } else {
      want.ip[0] = 127;
      want.ip[3] = 1;
    }
    auto bound = platform::TcpListener::bind(want);
    if (!bound) return ListenerResult{ListenerEnd::Failed, bound.error().describe()};
    socket_.emplace(std::move(bound).value());
    address_ = platform::to_string(socket_->address());
    return std::nullopt;
  }

  // The registry row, written only where the registry is the user's own, and
  // only where no live process holds the id.
  std::optional<ListenerResult> claim_row() {
    // An owner that cannot take messages gets no row.
    if (!owner_events_.message) return ListenerResult{ListenerEnd::Failed, "no message handler was given"};
    owlery_ = owlery_dir();
    const StoreCustody registry = registry_custody(owlery_, true);
    for (const std::string& line : registry.made_private) events_.problem(line);
    if (registry.untrusted) {
      return ListenerResult{ListenerEnd::Failed, "cannot register: the registry is not the user's own: " + *registry.untrusted};
    }
    if (registry.unusable) return ListenerResult{ListenerEnd::Failed, "cannot register: " + *registry.unusable};
    auto claimed = registry_claim(options_.agent_id, address_, pid_, registry.folder.value_or(owlery_));
    if (!claimed) return ListenerResult{ListenerEnd::Failed, "cannot register: " + claimed.error().describe()};
    if (claimed.value()) {
      const RegistryRow& other = *claimed.value();
      return ListenerResult{ListenerEnd::Taken, "agent " + options_.agent_id + " is already listening at " +
                                              other.address.value_or("?") + " (pid " +
                                              (other.pid ? std::to_string(*other.pid) : std::string("?")) + ")"};
    }
    // An idle connection to the registry for as long as we listen: each
    // sender's lookup then is not the registry's last connection, whose close
    // would checkpoint its log and delete the log and its index, only for the
    // next sender to make them again. It holds no transaction, so it stands
    // in nobody's way.
    if (auto idle = registry_open(owlery_)) idle_registry_.emplace(std::move(idle).value());
    return std::nullopt;
  }

  // Removes our row while it still holds our pid: an agent that registered
  // meanwhile keeps its row.
  StoreStatus remove_row() { return registry_remove_stale(options_.agent_id, pid_, owlery_); }

  // The ready line, once the drain thread runs (a listener that cannot drain
  // never says it is ready), and before the first drain.
  void announce(Drainer& drainer) {
    ScopeExit go([&] { drainer.go(); });
    events_.listening(address_, pid_);
  }

  // Takes connections, each on a thread of its own, until the stop; then
  // takes no more (senders that still connect are refused and use the
  // spool) and gives those in progress their grace time.
  void accept_until_stopped() {
    FrameBudget own_budget(options_.frame_budget_bytes);
    Connections connections(options_, events_, seams_.budget ? *seams_.budget : own_budget, env_);
    // Once the stop comes: no more connections, and the row goes at once,
    // so that a restarted agent can listen under the id while the
    // connections in progress get their grace time; the waits for
    // acknowledgements look at the stop.
    ScopeExit stopped([&] {
      socket_.reset();
      if (auto st = remove_row(); !st) events_.problem("cannot remove the registry row: " + st.error().describe());
      row_removed_ = true;
      if (options_.acknowledgements) AckAccess::interrupt(*options_.acknowledgements);
    });
    while (!stop_.requested()) {
      // One wait that a connection or the stop ends.
      const platform::Deadline wait = platform::Deadline::after_ms(kIdleAcceptMs);
      auto accepted = socket_->accept(wait, &stop_);
      if (accepted) {
        connections.add(std::move(accepted).value());
      } else if (!wait.expired() && !stop_.requested()) {
        // An error other than the wait's end (no descriptors left): not a busy loop.
        (void)platform::wait_for_stop(stop_, platform::Deadline::after_ms(kAcceptRetryMs));
      }
    }
  }  // the row removed, then the connections' grace time, then their threads joined

  // A stop that cannot finish (an owner whose events never return) still
  // ends in bounded time: once stop_limit_ms has passed after the stop, the
  // row goes and stop_overdue is called. Nothing to watch without a limit.
  std::optional<std::string> start_stop_limit() {
    if (options_.stop_limit_ms <= 0) return std::nullopt;
    try {
      stop_watch_ = env_.start_thread([this] {
        while (!platform::wait_for_either(stop_, finished_, platform::Deadline::after_ms(kStopWatchIdleMs))) {
        }
        if (finished_.requested()) return;
        if (platform::wait_for_stop(finished_, platform::Deadline::after_ms(options_.stop_limit_ms))) return;
        (void)remove_row();
        if (options_.stop_overdue) options_.stop_overdue();
      });
    } catch (const std::exception& e) {
      return std::string("cannot start the stop limit's watch: ") + e.what();
    }
    return std::nullopt;
  }

  // Ends the stop limit's watch: listening is over.
  void end_stop_limit() {
    finished_.request();
    if (stop_watch_.joinable()) stop_watch_.join();
  }

  // The row goes as we leave; a failure to remove it is told.
  ListenerResult leave() {
    if (!row_removed_) {
      if (auto st = remove_row(); !st) events_.problem("cannot remove the registry row: " + st.error().describe());
    }
    return {ListenerEnd::Stopped, ""};
  }

  const AgentEvents& events() const { return events_; }
  platform::Env& env() const { return env_; }
  const std::filesystem::path& owlery() const { return owlery_; }

 private:
  const ListenerOptions& options_;
  const ListenerSeams& seams_;
  const AgentEvents& owner_events_;
  const StopSource& stop_;
  platform::Env& env_;
  std::mutex events_mutex_;
  const AgentEvents events_;
  std::filesystem::path owlery_;  // known once the row is claimed
  const std::uint32_t pid_ = platform::current_pid();
  std::optional<platform::TcpListener> socket_;
  std::string address_;
  std::optional<Database> idle_registry_;
  bool row_removed_ = false;
  StopSource finished_;
  std::thread stop_watch_;
};

}  // namespace

ListenerResult run_listener(const ListenerOptions& options, const AgentEvents& owner_events, const StopSource& stop) {
  return run_listener(options, ListenerSeams{}, owner_events, stop);
}

ListenerResult run_listener(const ListenerOptions& options, const ListenerSeams& seams, const AgentEvents& owner_events,
                            const StopSource& stop) {
  Listener listener(options, seams, owner_events, stop);
  if (auto refused = listener.check_id()) return *refused;
  if (auto refused = listener.bind()) return *refused;
  if (auto refused = listener.claim_row()) return *refused;
  // From here on the row is ours: it goes when we do, however we leave.
  ScopeExit leave_row([&] { (void)listener.remove_row(); });
  if (auto failed = listener.start_stop_limit()) return {ListenerEnd::Failed, *failed};
  ScopeExit end_stop_limit([&] { listener.end_stop_limit(); });
  {
    const std::filesystem::path perch = perch_path_in(listener.owlery(), options.agent_id).value();
    Drainer drainer(options, seams, perch, listener.events(), stop, listener.env());
    if (auto failed = drainer.start()) return {ListenerEnd::Failed, *failed};
    listener.announce(drainer);
    listener.accept_until_stopped();
  }  // the drains end and their thread is joined, however this block is left
  leave_row.cancel();
  return listener.leave();
}

}  // namespace qor
