// The reply-to frame, both its sides: what a sender writes (4 bytes of
// length, big-endian, then "__REPLY_TO__:" sender "\n" body "\n", or body
// "\n" with no sender) and what a listener reads back, with the limits and
// the waits the two sides agree on. Writing and reading it on a connection
// is the library's own (frame_io.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>

namespace qor {

// The line that names the sender.
inline constexpr std::string_view kReplyToMarker = "__REPLY_TO__:";

// How long a frame may take: a sender writes it, and a listener must have
// it complete, within this of the one before (or of the start).
inline constexpr int kFrameWaitMs = 10000;
// How long a sender waits for the agent's end after its frame, and how long
// a stopping listener lets the connections in progress go on: the same 2 s,
// so that a message in flight at a stop is either taken or spooled.
inline constexpr int kPeerEndWaitMs = 2000;

// The 4-byte length before a frame's text, and back.
std::string frame_header(std::uint32_t length);
std::uint32_t frame_length(const unsigned char header[4]);

// The reply-to frame: N as 4 bytes big-endian, then the frame text
// ("__REPLY_TO__:" from_id "\n" body "\n", or body "\n" for an empty sender).
// Nothing when the frame text is 4 GiB or longer.
std::optional<std::string> reply_frame_text(std::string_view from_id, std::string_view body);

// Why a message would not arrive as it was sent: a sender holding a line
// feed (it would end the reply-to line early), or, with no sender, a body
// that begins with the reply-to marker (it would be read as a sender line).
// The spool keeps both faithfully; a live frame cannot. Nothing when the
// frame carries it as it is.
std::optional<std::string> unframeable(std::string_view from_id, std::string_view body);

// A message as the agent receives it, live or from the spool alike: always
// UTF-8. Each byte of the sender and the body that was not part of valid
// UTF-8 is handed on as U+FFFD and counted in `replaced_bytes`, so that the
// same message reads the same on both paths and its reader can tell.
struct ReceivedMessage {
  std::string from_id;  // empty: the frame had no reply-to line
  std::string body;
  std::size_t replaced_bytes = 0;
  // False for a live frame whose sender had closed its socket before the
  // listener could ask the OS whose it was: it may be another user's. Such
  // frames are taken only where the listener was told to take them
  // (ListenerOptions::take_unidentified); spool rows are always identified.
  bool sender_identified = true;
  bool operator==(const ReceivedMessage&) const = default;
};

// The inverse of reply_frame_text: "__REPLY_TO__:" from "\n" body "\n" gives
// that sender and body; any other text is body "\n" with an empty sender.
// Bytes that are not UTF-8 are replaced (see ReceivedMessage). Refused, with
// the reason, when the text does not end in "\n".
Result<ReceivedMessage, std::string> parse_reply_frame_text(std::string_view text);

// The largest frame text a listener takes by default.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 64u * 1024 * 1024;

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

// A message as handed on from a sender's own text (a spool row): each byte
// that is not UTF-8 replaced and counted, as a live frame's.
ReceivedMessage received_message(std::string from_id, std::string body);


}  // namespace qor
