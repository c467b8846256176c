// The agent's side of the owlery, the listener: it listens at the agent's
// address (registers, takes live messages, drains the spool when messages
// land there, unregisters on the way out), and drains a spool on request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>
#include <qor/registry.h>
#include <qor/frame.h>
#include <qor/spool.h>
#include <qor/stop.h>

namespace qor {

// Where a message the agent received came from.
enum class MessageSource { Live, Spool };

// Which message a handler is given: what tells a copy of it apart, and the
// token that acknowledges it.
struct MessageTag {
  // A spool row: its id, and the identity of its spool (a random id kept in
  // the spool, so that a spool made anew, whose ids start at 1 again, is told
  // apart; empty where the spool could not be written to keep one). The
  // pair names one message for good.
  std::optional<std::int64_t> spool_id;
  std::string spool;
  // With acknowledgements (ListenerOptions::acknowledgements): what the
  // owner hands to Acknowledgements::acknowledge once the agent handled the
  // message. Empty without them.
  std::string ack;
};

// What the listener tells its owner. The calls come from several
// threads, never two at a time. `message` returns false when it could not
// pass the message on (its output failed): a live message is then refused
// (the sender keeps it for the spool), a spool row stays undelivered.
// `message` is required; the others may be left unset. `refused` counts
// the connections refused for one reason (count 1 at the first, then the
// ones since the last report, at most once a second); unset, each report
// goes to `problem` as a line of text.
struct AgentEvents {
  std::function<void(const std::string& address, std::uint32_t pid)> listening;
  std::function<bool(const ReceivedMessage& message, MessageSource source, const MessageTag& tag)> message;
  std::function<void(const std::string& line)> problem;  // one line, for standard error
  std::function<void(const std::string& reason, std::size_t count)> refused;
};

// At most this many messages are handed on and not yet acknowledged at once.
inline constexpr std::size_t kDefaultMaxUnacknowledged = 64;
// How long a live frame waits for its acknowledgement: within the sender's
// 2 s wait for our end (kPeerEndWaitMs), with room for the reset to reach it.
inline constexpr int kLiveAckWaitMs = 1500;

// Acknowledgements from the agent. A listener given them counts a message
// as delivered only once the agent acknowledged it: a spool row is marked
// then, a live sender gets its orderly end then; what is not acknowledged
// in time (a live frame within kLiveAckWaitMs) is reset, so that its sender
// spools it, and a spool row stays undelivered for the next listener.
// Thread-safe: the owner acknowledges from any thread.
class Acknowledgements {
 public:
  explicit Acknowledgements(std::size_t max_in_flight = kDefaultMaxUnacknowledged);
  ~Acknowledgements();
  Acknowledgements(const Acknowledgements&) = delete;
  Acknowledgements& operator=(const Acknowledgements&) = delete;

  // What an acknowledgement did.
  enum class Outcome {
    Taken,    // its message is delivered
    TooLate,  // its message was given up on (a live one: its sender spooled it, so it comes again)
    Unknown,  // no message of this listener has that token, or it was acknowledged already
  };
  // The agent handled the message whose tag carried `token`.
  Outcome acknowledge(std::string_view token);
  // No acknowledgement can come any more (the agent's input ended): every
  // message waiting for one is given up on, and none is handed on after.
  void close();
  bool closed() const;
  std::size_t max_in_flight() const;

 private:
  friend struct AckAccess;
  struct State;
  std::unique_ptr<State> state_;
};

struct ListenerOptions {
  std::string agent_id;
  // A literal loopback address "IP:PORT" ("[::1]:PORT"); port 0 lets the
  // system choose. Nothing: 127.0.0.1 on a port the system chooses.
  std::optional<std::string> address;
  std::uint32_t max_frame_bytes = kDefaultMaxFrameBytes;
  int frame_wait_ms = kFrameWaitMs;
  int spool_check_ms = 250;      // how often the marker is looked for where the OS gives no notice of it
  int stop_grace_ms = kPeerEndWaitMs;  // how long connections in progress may go on after a stop
  std::size_t max_connections = 256;  // more at once are closed at once
  // What the frames being read on all connections may hold together; a
  // frame that would pass it has its connection reset (its sender spools it).
  std::size_t frame_budget_bytes = kDefaultFrameBudgetBytes;
  // Takes the frames of a sender whose socket closed before it could be
  // identified (one that writes its frame and closes at once), marked as
  // not identified, instead of refusing them: for a machine where only the
  // user delivers. Off: such a connection is reset unread and counted.
  bool take_unidentified = false;
  // Acknowledgements from the agent (see Acknowledgements); nothing: a
  // message is delivered once `message` returned true.
  Acknowledgements* acknowledgements = nullptr;
  // How long a stop may take: once this long has passed after the stop was
  // requested, the registry row is removed (while it holds our pid) and
  // `stop_overdue` is called, on a thread of the listener's, so that a
  // program can end although an event it was handed never returns (standard
  // output blocked for good). 0: no limit.
  int stop_limit_ms = 0;
  std::function<void()> stop_overdue;
};

// How listening ended.
enum class ListenerEnd {
  Stopped,     // `stop` was set; our registry row is gone (unless another took it over)
  RefusedId,   // the perch rules refuse the id: nothing was written
  RefusedAddress,  // not a loopback address: nothing was bound or written
  Taken,       // a live process holds the id's row: nothing was changed
  Failed,      // the address cannot be bound, or the registry or the spool written
};

struct ListenerResult {
  ListenerEnd end = ListenerEnd::Stopped;
  std::string detail;  // one line: why it did not listen
};

// Listens as agent `options.agent_id` in the current home until `stop` is
// requested, in these steps: checks the id; binds the address (loopback
// only); claims the registry row (unless a live process listens at the
// row's address); starts the drain thread; says `listening`; then drains the
// spool (now and whenever its marker appears) beside taking live connections
// (each on a thread of its own) until the stop; leaves (the row goes). Only connections of this process's user
// are read: the OS is asked who owns the peer's socket first thing on the
// connection's own thread, before a byte is read. Another user's, one whose
// sender closed before it could be asked about (unless take_unidentified),
// or one whose owner the OS cannot tell, is reset unread and counted: the
// first refusal is reported at once, the rest at most once a second, in one
// line that counts them by reason. On
// stop: no more connections, those in progress get stop_grace_ms, and the
// row is removed while it still holds our pid.
ListenerResult run_listener(const ListenerOptions& options, const AgentEvents& events, const StopSource& stop);

// Drains the agent's spool into events.message, as `owlery drain` does:
// every undelivered row in id order, each marked delivered once handed on,
// under the perch's drain lock (waiting up to `lock_wait_ms` for another
// drain to end), and only where the perch is the user's own. The rows
// handed on, or the error. `stop`, when set, ends it between two rows.
Result<std::size_t, StoreError> drain_agent_spool(std::string_view agent_id, const AgentEvents& events,
                                                  const std::atomic<bool>* stop = nullptr,
                                                  int lock_wait_ms = kDrainLockWaitMs);

}  // namespace qor
