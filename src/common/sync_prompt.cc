#include "common/sync_prompt.h"

#include <charconv>
#include <vector>

#include "common/owlery.h"
#include "common/perch_path.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/timestamp.h"

namespace qor {

namespace {

constexpr std::string_view kEnvelopeHead = "<qor-psyche-sync-prompt>\n  <instructions>\n";
constexpr std::string_view kEnvelopeTail = "\n  </instructions>\n</qor-psyche-sync-prompt>";
// 15 lines, 1,255 bytes: the dashes are U+2014, quotes and apostrophes ASCII.
constexpr std::string_view kInstructions = R"ENV(Render an AskUserQuestion offering cross-machine Psyche context sync via a private GitHub repo (`qor-agent-storage`).

Before invoking AskUserQuestion, write one short pre-question line, e.g. "Cross-machine Psyche context sync via a private GitHub repo is available."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Enable now" — On selection: run /psyche-sync-setup to configure the private GitHub repo and enable sync.

  2. "No, never" — On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly ("OK, won't ask again.") and continue with the user's prior intent. (The decline is recorded automatically by the sync state machine.)

  3. "Remind me in 12h" — On selection: defer the offer. Acknowledge briefly ("OK, I'll ask again later.") and continue. (The 12h cooldown is recorded automatically by the sync state machine.)

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking) as "Remind me in 12h", and explicit refusals (no / never) as "No, never".

After completing the user's choice, return control to whatever the user was working on before this prompt.)ENV";

constexpr std::uint32_t kProbeWaitMs = 500;
constexpr int kConnectTimeoutMs = 2000;
constexpr std::string_view kReplyToMarker = "__REPLY_TO__:";

}  // namespace

// ---- decision, envelope, record ----

bool sync_prompt_due(const SyncSettings& settings, std::string_view now_text, bool gh_ok) {
  if (!gh_ok) return false;
  switch (settings.state) {
    case SyncState::Unset: return true;
    case SyncState::RemindLater:
      // std::string_view compares with char_traits<char>, which orders bytes
      // as unsigned char: plain bytewise order, a proper prefix first.
      return !settings.remind_after_ts || now_text >= std::string_view(*settings.remind_after_ts);
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing: return false;
  }
  return false;
}

std::string sync_prompt_envelope() {
  std::string envelope;
  envelope.reserve(kEnvelopeHead.size() + kInstructions.size() + kEnvelopeTail.size());
  envelope += kEnvelopeHead;
  envelope += kInstructions;
  envelope += kEnvelopeTail;
  return envelope;
}

SyncSettings sync_prompt_record(const SyncSettings& settings, std::string_view now_text) {
  SyncSettings updated = settings;
  updated.last_prompted_ts = std::string(now_text);
  return updated;
}

// ---- gh probe and clock ----

bool gh_available() {
  auto child = platform::ChildProcess::start("gh", {"--version"}, platform::StdinMode::Null);
  if (!child) return false;
  // One fixed wait, not a poll: a gh slower than this counts as unavailable.
  platform::sleep_ms(kProbeWaitMs);
  auto status = child->try_wait();
  if (status.ok() && status.value()) return *status.value() == 0;
  child->terminate_and_wait();  // still running, or the query failed
  return false;
}

std::string now_timestamp() { return format_utc_timestamp(platform::wall_clock_now().seconds); }

// ---- delivery ----

namespace {

bool parse_decimal(std::string_view text, std::size_t max_digits, std::uint32_t max_value, std::uint32_t& out) {
  if (text.empty() || text.size() > max_digits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max_value) return false;
  out = value;
  return true;
}

// Dotted decimal, four parts, no leading zeros.
bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    std::string_view digits = text.substr(0, dot);
    std::uint32_t value = 0;
    if (!parse_decimal(digits, 3, 255, value) || (digits.size() > 1 && digits[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

// Hexadecimal groups separated by ':' (an IPv4 tail allowed when `allow_v4`),
// appended to `groups`.
bool parse_v6_groups(std::string_view text, bool allow_v4, std::vector<std::uint16_t>& groups) {
  if (text.empty()) return true;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4 && group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!parse_ipv4(group, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    std::uint32_t value = 0;
    for (char c : group) {
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    if (text.empty()) return false;  // a trailing single ':'
  }
}

bool parse_ipv6(std::string_view text, std::uint8_t* out) {
  std::vector<std::uint16_t> head, tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_v6_groups(text, true, head) || head.size() != 8) return false;
  } else {
    std::string_view before = text.substr(0, gap), after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return false;
    if (!parse_v6_groups(before, false, head) || !parse_v6_groups(after, true, tail)) return false;
    if (head.size() + tail.size() > 7) return false;
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  for (int g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<std::uint8_t>(head[static_cast<std::size_t>(g)] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(head[static_cast<std::size_t>(g)] & 0xff);
  }
  return true;
}

}  // namespace

std::optional<platform::SocketAddress> parse_socket_address(std::string_view text) {
  platform::SocketAddress address;
  std::uint32_t port = 0;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    if (std::size_t zone = host.find('%'); zone != std::string_view::npos) {
      std::uint32_t scope = 0;
      if (!parse_decimal(host.substr(zone + 1), 10, 0xFFFFFFFFu, scope)) return std::nullopt;
      address.scope_id = scope;
      host = host.substr(0, zone);
    }
    if (!parse_ipv6(host, address.ip.data())) return std::nullopt;
    if (!parse_decimal(text.substr(close + 2), 5, 65535, port)) return std::nullopt;
    address.is_v6 = true;
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(text.substr(0, colon), address.ip.data())) return std::nullopt;
    if (!parse_decimal(text.substr(colon + 1), 5, 65535, port)) return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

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

IoStatus write_reply_frame(platform::TcpConnection& connection, std::string_view from_id, std::string_view body) {
  std::optional<std::string> text = reply_frame_text(from_id, body);
  if (!text) return IoError{0, "reply frame of 4 GiB or more cannot be sent"};
  const auto n = static_cast<std::uint32_t>(text->size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (auto st = connection.send_all(std::string_view(header, 4)); !st) return st;
  return connection.send_all(*text);
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

namespace {

// Tries the live connection; true when the frame was written completely.
bool deliver_live(std::string_view agent_id, std::string_view from_id, std::string_view body,
                  const std::filesystem::path& owlery) {
  std::optional<std::string> address = registry_address(agent_id, owlery);
  if (!address) return false;
  std::optional<platform::SocketAddress> socket_address = parse_socket_address(*address);
  if (!socket_address) return false;  // not a literal address: the row stays
  auto connection = platform::TcpConnection::connect(*socket_address, kConnectTimeoutMs);
  if (!connection) {
    // Not listening. A row whose process is gone is stale; it is removed only
    // while it still names that process, so an agent that registered again in
    // the meantime keeps its row.
    std::optional<std::uint32_t> pid = registry_pid(agent_id, owlery);
    if (pid && !process_alive(*pid)) (void)registry_remove_stale(agent_id, *pid, owlery);
    return false;
  }
  // The connection closes at the end of this scope, whatever the write did.
  return write_reply_frame(connection.value(), from_id, body).ok();
}

}  // namespace

void deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body) {
  const std::filesystem::path owlery = owlery_dir();
  if (deliver_live(agent_id, from_id, body, owlery)) return;
  auto perch = perch_dir(agent_id);
  if (!perch) return;
  (void)spool_enqueue(perch.value(), from_id, body);
}

// ---- render ----

std::string_view to_string(RenderOutcome outcome) {
  return outcome == RenderOutcome::Delivered ? "Delivered" : "NotDelivered";
}

RenderOutcome render_sync_prompt(std::string_view agent_id) {
  const SyncSettings settings = load_sync_settings();
  const std::string now_text = now_timestamp();  // one reading serves the decision and the record
  const bool gh_ok = gh_available();
  if (!sync_prompt_due(settings, now_text, gh_ok)) return RenderOutcome::NotDelivered;
  deliver_to_agent(agent_id, kSyncPromptSender, sync_prompt_envelope());
  (void)save_sync_settings(sync_prompt_record(settings, now_text));
  return RenderOutcome::Delivered;
}

}  // namespace qor
