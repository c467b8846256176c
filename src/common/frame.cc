// The reply-to frame, written and read in one place.
#include "common/frame_io.h"

#include <algorithm>
#include <optional>

#include <qor/utf8.h>

namespace qor {

std::string frame_header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

std::uint32_t frame_length(const unsigned char header[4]) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

// ---- writing ----

std::optional<std::string> reply_frame_text(std::string_view from_id, std::string_view body) {
  std::string text;
  if (!from_id.empty()) {
    text.reserve(kReplyToMarker.size() + from_id.size() + body.size() + 2);
    text += kReplyToMarker;
    text += from_id;
    text += '\n';
  }
  text += body;
  text += '\n';
  if (text.size() > 0xFFFFFFFFu) return std::nullopt;
  return text;
}

std::optional<std::string> unframeable(std::string_view from_id, std::string_view body) {
  if (from_id.find('\n') != std::string_view::npos) return std::string("the sender holds a line feed");
  if (from_id.empty() && body.substr(0, kReplyToMarker.size()) == kReplyToMarker) {
    return "with no sender, the body may not begin with \"" + std::string(kReplyToMarker) + "\"";
  }
  return std::nullopt;
}

IoStatus write_reply_frame(platform::TcpConnection& connection, std::string_view from_id, std::string_view body,
                           const platform::Deadline& deadline) {
  // The header and the text in one buffer, sent at once: one send, and one
  // segment for a small frame, instead of a 4-byte one before it.
  const std::size_t text_size = (from_id.empty() ? 0 : kReplyToMarker.size() + from_id.size() + 1) + body.size() + 1;
  if (text_size > 0xFFFFFFFFu) return IoError{0, "reply frame of 4 GiB or more cannot be sent"};
  std::string frame = frame_header(static_cast<std::uint32_t>(text_size));
  frame.reserve(4 + text_size);
  if (!from_id.empty()) {
    frame += kReplyToMarker;
    frame += from_id;
    frame += '\n';
  }
  frame += body;
  frame += '\n';
  return connection.send_all(frame, deadline);
}

// ---- reading ----

namespace {
// How much of a frame's text is read (and its memory touched) at a time.
constexpr std::size_t kReadChunkBytes = 1 << 20;

// How many bytes of `text` are not part of valid UTF-8. Valid text, the
// usual case, is looked at in one pass.
std::size_t invalid_utf8_bytes(std::string_view text) {
  if (utf8_valid(text)) return 0;
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    invalid += n == 0 ? 1 : 0;
    i += n == 0 ? 1 : n;
  }
  return invalid;
}

// Replaces each of the `invalid` bytes of `text` that are not part of valid
// UTF-8 (invalid_utf8_bytes) with U+FFFD; returns how many were.
std::size_t make_utf8(std::string& text, std::size_t invalid) {
  if (invalid > 0) text = replace_invalid_utf8(text);
  return invalid;
}
std::size_t make_utf8(std::string& text) { return make_utf8(text, invalid_utf8_bytes(text)); }

// The frame text taken apart in its own buffer: the body keeps the text's
// memory (no second copy of a large message).
// `invalid`: invalid_utf8_bytes(text).
Result<ReceivedMessage, std::string> parse_owned_frame_text(std::string&& text, std::size_t invalid) {
  if (text.empty() || text.back() != '\n') return std::string("the frame text does not end in a line feed");
  ReceivedMessage message;
  // U+FFFD holds no line feed: where the sender line ends stays where it was.
  message.replaced_bytes = make_utf8(text, invalid);
  text.pop_back();
  if (std::string_view(text).substr(0, kReplyToMarker.size()) == kReplyToMarker) {
    const std::size_t line_end = text.find('\n');
    if (line_end == std::string::npos) return std::string("the reply-to line has no body after it");
    message.from_id = text.substr(kReplyToMarker.size(), line_end - kReplyToMarker.size());
    text.erase(0, line_end + 1);
  }
  message.body = std::move(text);
  return message;
}

}  // namespace

Result<ReceivedMessage, std::string> parse_reply_frame_text(std::string_view text) {
  return parse_owned_frame_text(std::string(text), invalid_utf8_bytes(text));
}

bool FrameBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  const std::size_t now = held + bytes;
  std::size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

void FrameBudget::give_back(std::size_t bytes) { held_ -= bytes; }

namespace {

// Reads exactly `size` bytes into `out` before `deadline`; a request of
// `abandon` ends the wait at once. `got` says how many came, so that an end
// of stream between frames can be told from one inside a frame.
enum class ReadExact { Done, Ended, TimedOut, Failed, Abandoned };
ReadExact read_exact(platform::TcpConnection& connection, char* out, std::size_t size,
                     const platform::Deadline& deadline, const StopSource& abandon, std::size_t& got,
                     std::string& detail) {
  got = 0;
  while (got < size) {
    auto n = connection.receive_some(out + got, size - got, deadline, &abandon);
    if (!n) {
      detail = n.error().describe();
      return ReadExact::Failed;
    }
    if (!n.value()) return abandon.requested() ? ReadExact::Abandoned : ReadExact::TimedOut;
    if (*n.value() == 0) return ReadExact::Ended;
    got += *n.value();
  }
  return ReadExact::Done;
}

}  // namespace

namespace {

// A frame's share of the budget: its whole length, taken before its text is
// read and given back however the frame ends. Only the memory is made room
// for at once; the pages are touched as the bytes arrive.
class BudgetShare {
 public:
  BudgetShare(FrameBudget& budget, std::size_t bytes)
      : budget_(budget), taken_(budget.take(bytes)), held_(taken_ ? bytes : 0) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { budget_.give_back(held_); }
  bool taken() const { return taken_; }

 private:
  FrameBudget& budget_;
  const bool taken_;
  const std::size_t held_;
};

}  // namespace

FramesRead read_reply_frames(platform::TcpConnection& connection, std::uint32_t max_frame_bytes, int frame_wait_ms,
                             const StopSource& abandon,
                             const std::function<bool(ReceivedMessage)>& on_message, FrameBudget& budget) {
  FramesRead read;
  auto ended = [&](FramesEnd end, std::string detail) {
    read.end = end;
    read.detail = std::move(detail);
    return read;
  };
  for (;;) {
    const platform::Deadline deadline = platform::Deadline::after_ms(frame_wait_ms);
    unsigned char header[4];
    std::size_t got = 0;
    std::string detail;
    switch (read_exact(connection, reinterpret_cast<char*>(header), 4, deadline, abandon, got, detail)) {
      case ReadExact::Done: break;
      case ReadExact::Ended:
        if (got == 0) return ended(FramesEnd::PeerEnded, "");
        return ended(FramesEnd::CutShort, "the stream ended inside a frame's length");
      case ReadExact::TimedOut:
        return ended(FramesEnd::TimedOut, "no complete frame within " + std::to_string(frame_wait_ms) + " ms");
      case ReadExact::Failed: return ended(FramesEnd::Failed, detail);
      case ReadExact::Abandoned: return ended(FramesEnd::Abandoned, "stopped");
    }
    const std::uint32_t length = frame_length(header);
    if (length > max_frame_bytes) {
      return ended(FramesEnd::TooLarge, "a frame of " + std::to_string(length) + " bytes, over the limit of " +
                                            std::to_string(max_frame_bytes));
    }
    // The frame's length comes out of the budget of all connections before
    // its text is read: frames that would pass it are refused, not queued.
    BudgetShare share(budget, length);
    if (!share.taken()) {
      return ended(FramesEnd::OverBudget, "a frame of " + std::to_string(length) +
                                              " bytes would pass the memory budget of " +
                                              std::to_string(budget.limit()) + " bytes of the frames being read");
    }
    // Room for the whole text at once (no copies as it grows); the pages
    // are written, so held, only as the bytes arrive, a chunk at a time.
    std::string text;
    text.reserve(length);
    ReadExact text_read = ReadExact::Done;
    while (text.size() < length && text_read == ReadExact::Done) {
      const std::size_t before = text.size();
      const std::size_t chunk = std::min<std::size_t>(length - before, kReadChunkBytes);
      text.resize(before + chunk);  // within the room made: no allocation
      text_read = read_exact(connection, text.data() + before, chunk, deadline, abandon, got, detail);
      text.resize(before + got);
    }
    switch (text_read) {
      case ReadExact::Done: break;
      case ReadExact::Ended:
        return ended(FramesEnd::CutShort, "the stream ended after " + std::to_string(text.size()) +
                                              " of a frame's " + std::to_string(length) + " bytes");
      case ReadExact::TimedOut:
        return ended(FramesEnd::TimedOut, "no complete frame within " + std::to_string(frame_wait_ms) + " ms");
      case ReadExact::Failed: return ended(FramesEnd::Failed, detail);
      case ReadExact::Abandoned: return ended(FramesEnd::Abandoned, "stopped");
    }
    // Bytes that are not UTF-8 are handed on replaced, in a second buffer:
    // that one takes its size from the budget too (three bytes for each
    // replaced one), so that the copies of many such frames at once stay
    // within it as well.
    const std::size_t invalid = invalid_utf8_bytes(text);
    std::optional<BudgetShare> replaced_share;
    if (invalid > 0) {
      const std::size_t replaced_size = text.size() + 2 * invalid;
      replaced_share.emplace(budget, replaced_size);
      if (!replaced_share->taken()) {
        return ended(FramesEnd::OverBudget, "a frame of " + std::to_string(length) + " bytes, " +
                                                std::to_string(replaced_size) +
                                                " once its bytes that are not UTF-8 are replaced, would pass the memory "
                                                "budget of " + std::to_string(budget.limit()) +
                                                " bytes of the frames being read");
      }
    }
    auto message = parse_owned_frame_text(std::move(text), invalid);
    if (!message) return ended(FramesEnd::NotText, message.error());
    if (!on_message(std::move(message).value())) return ended(FramesEnd::Refused, "the message could not be passed on");
    ++read.messages;
  }
}

ReceivedMessage received_message(std::string from_id, std::string body) {
  ReceivedMessage message{std::move(from_id), std::move(body)};
  message.replaced_bytes = make_utf8(message.from_id) + make_utf8(message.body);
  return message;
}

}  // namespace qor
