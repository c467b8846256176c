// The agent's side of the owlery, the listener: it listens at the agent's
// address (registers, takes live messages, drains the spool when messages
// land there, unregisters on the way out), and drains a spool on request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>
#include <qor/registry.h>
#include <qor/frame.h>
#include <qor/spool.h>
#include <qor/stop.h>

namespace qor {

namespace platform {
class Env;  // the OS primitives the library goes through; the library's own
}  // namespace platform

// Where a message the agent received came from.
enum class MessageSource { Live, Spool };

// What the listener tells its owner. The calls come from several
// threads, never two at a time. `message` returns false when it could not
// pass the message on (its output failed): a live message is then refused
// (the sender keeps it for the spool), a spool row stays undelivered.
// `message` is required; `listening` and `problem` may be left unset.
struct AgentEvents {
  std::function<void(const std::string& address, std::uint32_t pid)> listening;
  std::function<bool(const ReceivedMessage& message, MessageSource source, std::optional<std::int64_t> spool_id)>
      message;
  std::function<void(const std::string& line)> problem;  // one line, for standard error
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
  // Watches the budget (tests); nothing: a budget of the listener's own.
  FrameBudget* budget = nullptr;
  // Takes the frames of a sender whose socket closed before it could be
  // identified (one that writes its frame and closes at once), marked as
  // not identified, instead of refusing them: for a machine where only the
  // user delivers. Off: such a connection is reset unread and counted.
  bool take_unidentified = false;
  // How long a stop may take: once this long has passed after the stop was
  // requested, the registry row is removed (while it holds our pid) and
  // `stop_overdue` is called, on a thread of the listener's, so that a
  // program can end although an event it was handed never returns (standard
  // output blocked for good). 0: no limit.
  int stop_limit_ms = 0;
  std::function<void()> stop_overdue;
  // Called before each spool row is handed on, outside the lock that keeps
  // the events one at a time (a test holds a drain between two rows with it).
  std::function<void()> before_spool_row;
  // The OS the listener goes through (threads, folder notices, the socket
  // table); nothing: the OS itself. Tests hand in one that fails.
  platform::Env* env = nullptr;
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

// Drains the agent's spool (see spool_drain) into events.message, with
// `memory` (when given) of the rows handed on and not yet marked. The rows
// handed on, or the error.
// `stop`, when set, ends it between two rows; `lock_wait_ms` is how long it
// waits for another drain of the spool to end (see spool_drain).
Result<std::size_t, StoreError> drain_agent_spool(std::string_view agent_id, const AgentEvents& events,
                                                  DrainMemory* memory = nullptr,
                                                  const std::atomic<bool>* stop = nullptr,
                                                  int lock_wait_ms = kDrainLockWaitMs);

}  // namespace qor
