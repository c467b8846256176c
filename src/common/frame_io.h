// Writing and reading reply-to frames on a connection: the two sides of
// frame.h over the platform's TCP. Internal to the library.
#pragma once

#include <functional>

#include <qor/frame.h>
#include <qor/stop.h>

#include "common/platform/net.h"

namespace qor {

// Writes one reply-to frame: the header completely, then the text completely,
// all of it before the deadline. A text of 4 GiB or more is refused before
// anything is written.
IoStatus write_reply_frame(platform::TcpConnection& connection, std::string_view from_id, std::string_view body,
                           const platform::Deadline& deadline);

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

}  // namespace qor
