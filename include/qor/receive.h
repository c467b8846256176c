// The agent's side of the owlery: reading reply-to frames off a live
// connection, and serving an agent's address (register, take live messages,
// drain the spool when messages land there, unregister on the way out).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>
#include <qor/platform/net.h>
#include <qor/registry.h>
#include <qor/spool.h>
#include <qor/stop.h>

namespace qor {

// A message as the agent receives it, live or from the spool alike: always
// UTF-8. Each byte of the sender and the body that was not part of valid
// UTF-8 is handed on as U+FFFD and counted in `replaced_bytes`, so that the
// same message reads the same on both paths and its reader can tell.
struct ReceivedMessage {
  std::string from_id;  // empty: the frame had no reply-to line
  std::string body;
  std::size_t replaced_bytes = 0;
  bool operator==(const ReceivedMessage&) const = default;
};

// The inverse of reply_frame_text: "__REPLY_TO__:" from "\n" body "\n" gives
// that sender and body; any other text is body "\n" with an empty sender.
// Bytes that are not UTF-8 are replaced (see ReceivedMessage). Refused, with
// the reason, when the text does not end in "\n".
Result<ReceivedMessage, std::string> parse_reply_frame_text(std::string_view text);

// The largest frame text a listener takes by default.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 64u * 1024 * 1024;
// How long a connection may take to bring its next complete frame.
inline constexpr int kFrameWaitMs = 10000;

// The memory that the frames being read on all of a listener's connections
// may hold together. A frame takes its length from here before its text is
// read and gives it back once the message was handed on; a frame that would
// pass the budget is refused. Thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t bytes) : limit_(bytes) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Takes `bytes`; false, taking nothing, when that would pass the budget.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(); }
  std::size_t peak() const { return peak_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

// What a listener's frames may hold together by default: four frames of the
// largest size at once.
inline constexpr std::size_t kDefaultFrameBudgetBytes = 256u * 1024 * 1024;

// How reading a connection's frames ended.
enum class FramesEnd {
  PeerEnded,  // an end of stream between frames: every frame was taken
  TooLarge,   // a length over the limit
  CutShort,   // the stream ended inside a frame
  NotText,    // a frame text that does not parse (see parse_reply_frame_text)
  TimedOut,   // no complete frame within the wait
  Failed,     // a socket error
  Abandoned,  // `abandon` was set
  Refused,    // on_message refused a message (it could not be passed on)
  OverBudget, // the frame's text would pass the memory budget
};

struct FramesRead {
  FramesEnd end = FramesEnd::PeerEnded;
  std::string detail;  // what went wrong, for one line of a log
  std::size_t messages = 0;
};

// Reads frames (4 bytes big-endian length, then the text) until the peer's
// end of stream and hands each to `on_message`, which returns false when it
// could not pass the message on. Each frame must be complete within
// `frame_wait_ms` of the end of the one before (or of the start); a request
// of `abandon` ends the reading at once. Each frame takes its length from
// `budget` while it is read and handed on.
FramesRead read_reply_frames(platform::TcpConnection& connection, std::uint32_t max_frame_bytes, int frame_wait_ms,
                             const StopSource& abandon,
                             const std::function<bool(ReceivedMessage)>& on_message, FrameBudget& budget);

// Where a message the agent received came from.
enum class MessageSource { Live, Spool };

// What serving an agent tells its owner. The calls come from several
// threads, never two at a time. `message` returns false when it could not
// pass the message on (its output failed): a live message is then refused
// (the sender keeps it for the spool), a spool row stays undelivered.
struct AgentEvents {
  std::function<void(const std::string& address, std::uint32_t pid)> listening;
  std::function<bool(const ReceivedMessage& message, MessageSource source, std::optional<std::int64_t> spool_id)>
      message;
  std::function<void(const std::string& line)> problem;  // one line, for standard error
};

struct ServeOptions {
  std::string agent_id;
  std::optional<platform::SocketAddress> address;  // nothing: 127.0.0.1, a port the system chooses
  std::uint32_t max_frame_bytes = kDefaultMaxFrameBytes;
  int frame_wait_ms = kFrameWaitMs;
  int spool_check_ms = 250;      // how often the marker is looked for where the OS gives no notice of it
  int stop_grace_ms = 2000;      // how long connections in progress may go on after a stop
  std::size_t max_connections = 256;  // more at once are closed at once
  // What the frames being read on all connections may hold together; a
  // frame that would pass it has its connection reset (its sender spools it).
  std::size_t frame_budget_bytes = kDefaultFrameBudgetBytes;
  // Watches the budget (tests); nothing: a budget of the listener's own.
  FrameBudget* budget = nullptr;
};

// How serving ended.
enum class ServeEnd {
  Stopped,     // `stop` was set; our registry row is gone (unless another took it over)
  RefusedId,   // the perch rules refuse the id: nothing was written
  RefusedAddress,  // not a loopback address: nothing was bound or written
  Taken,       // a live process holds the id's row: nothing was changed
  Failed,      // the address cannot be bound, or the registry or the spool written
};

struct ServeResult {
  ServeEnd end = ServeEnd::Stopped;
  std::string detail;  // one line: why it did not serve
};

// Serves agent `options.agent_id` in the current home until `stop` is
// requested:
// binds the address (loopback only), registers the row (unless a live
// process listens at the row's address), says `listening`, drains the spool,
// then takes live connections (each on a thread of its own) and drains the
// spool whenever its marker appears. Only connections of this process's user
// are read: another user's, or one whose owner the OS cannot tell, is reset
// unread, with a line to `problem` at most once a second. On
// stop: no more connections, those in progress get stop_grace_ms, and the
// row is removed while it still holds our pid.
ServeResult serve_agent(const ServeOptions& options, const AgentEvents& events, const StopSource& stop);

// Drains the agent's spool (see spool_drain) into events.message, with
// `memory` (when given) of the rows handed on and not yet marked. The rows
// handed on, or the error.
// `stop`, when set, ends it between two rows (see spool_drain).
Result<std::size_t, StoreError> drain_agent_spool(std::string_view agent_id, const AgentEvents& events,
                                                  DrainMemory* memory = nullptr,
                                                  const std::atomic<bool>* stop = nullptr);

}  // namespace qor
