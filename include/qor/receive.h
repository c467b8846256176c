// The agent's side of the owlery: reading reply-to frames off a live
// connection, and serving an agent's address (register, take live messages,
// drain the spool when messages land there, unregister on the way out).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>
#include <qor/platform/net.h>
#include <qor/registry.h>
#include <qor/spool.h>

namespace qor {

// A message as the agent receives it.
struct ReceivedMessage {
  std::string from_id;  // empty: the frame had no reply-to line
  std::string body;
  bool operator==(const ReceivedMessage&) const = default;
};

// The inverse of reply_frame_text: "__REPLY_TO__:" from "\n" body "\n" gives
// that sender and body; any other text is body "\n" with an empty sender.
// Refused, with the reason, when the text does not end in "\n" or is not
// UTF-8.
Result<ReceivedMessage, std::string> parse_reply_frame_text(std::string_view text);

// The largest frame text a listener takes by default.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 64u * 1024 * 1024;
// How long a connection may take to bring its next complete frame.
inline constexpr int kFrameWaitMs = 10000;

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
};

struct FramesRead {
  FramesEnd end = FramesEnd::PeerEnded;
  std::string detail;  // what went wrong, for one line of a log
  std::size_t messages = 0;
};

// Reads frames (4 bytes big-endian length, then the text) until the peer's
// end of stream and hands each to `on_message`, which returns false when it
// could not pass the message on. Each frame must be complete within
// `frame_wait_ms` of the end of the one before (or of the start); `abandon`,
// checked at least every 100 ms, ends the reading at once.
FramesRead read_reply_frames(platform::TcpConnection& connection, std::uint32_t max_frame_bytes, int frame_wait_ms,
                             const std::atomic<bool>& abandon,
                             const std::function<bool(ReceivedMessage)>& on_message);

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
  int spool_check_ms = 250;      // how often the marker is looked for
  int stop_grace_ms = 2000;      // how long connections in progress may go on after a stop
  std::size_t max_connections = 256;  // more at once are closed at once
};

// How serving ended.
enum class ServeEnd {
  Stopped,     // `stop` was set; our registry row is gone (unless another took it over)
  RefusedId,   // the perch rules refuse the id: nothing was written
  Taken,       // a live process holds the id's row: nothing was changed
  Failed,      // the address cannot be bound, or the registry or the spool written
};

struct ServeResult {
  ServeEnd end = ServeEnd::Stopped;
  std::string detail;  // one line: why it did not serve
};

// Serves agent `options.agent_id` in the current home until `stop` is set:
// binds the address, registers the row (unless a live process holds it),
// says `listening`, drains the spool, then takes live connections (each on a
// thread of its own) and drains the spool whenever its marker appears. On
// stop: no more connections, those in progress get stop_grace_ms, and the
// row is removed while it still holds our pid.
ServeResult serve_agent(const ServeOptions& options, const AgentEvents& events, const std::atomic<bool>& stop);

// Drains the agent's spool (see spool_drain) into events.message. The
// rows handed on, or the error.
Result<std::size_t, StoreError> drain_agent_spool(std::string_view agent_id, const AgentEvents& events);

}  // namespace qor
