#include "common/sync_prompt.h"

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
// Long enough for any real body on loopback; a peer that stops reading
// cannot hold a delivery longer than this.
constexpr int kFrameWriteTimeoutMs = 10000;
// How long an agent may take to end its side after the frame.
constexpr int kPeerEndWaitMs = 2000;
constexpr std::string_view kReplyToMarker = "__REPLY_TO__:";

}  // namespace

// ---- decision, envelope, record ----

DueDecision sync_prompt_decision(const SyncSettings& settings, std::string_view now_text, bool gh_ok) {
  const std::string state = "the state is " + std::string(sync_state_name(settings.state));
  DueDecision decision;
  switch (settings.state) {
    case SyncState::Unset:
      decision = {true, state};
      break;
    case SyncState::RemindLater:
      if (!settings.remind_after_ts) {
        decision = {true, state + " without a time"};
      } else if (now_text >= std::string_view(*settings.remind_after_ts)) {
        // std::string_view compares with char_traits<char>, which orders bytes
        // as unsigned char: plain bytewise order, a proper prefix first.
        decision = {true, state + " until " + *settings.remind_after_ts + ", reached (now " + std::string(now_text) + ")"};
      } else {
        return {false, state + " until " + *settings.remind_after_ts + ", not reached (now " + std::string(now_text) + ")"};
      }
      break;
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing: return {false, state};
  }
  if (!gh_ok) return {false, state + ", but gh is not available"};
  decision.reason += ", and gh is available";
  return decision;
}

bool sync_prompt_due(const SyncSettings& settings, std::string_view now_text, bool gh_ok) {
  return sync_prompt_decision(settings, now_text, gh_ok).due;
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
  platform::sleep_until(platform::Deadline::after_ms(kProbeWaitMs));
  auto status = child->try_wait();
  if (status.ok() && status.value()) return *status.value() == 0;
  child->terminate_and_wait();  // still running, or the query failed
  return false;
}

std::string now_timestamp() { return format_utc_timestamp(platform::wall_clock_now().seconds); }

// ---- delivery ----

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

IoStatus write_reply_frame(platform::TcpConnection& connection, std::string_view from_id, std::string_view body,
                           const platform::Deadline& deadline) {
  std::optional<std::string> text = reply_frame_text(from_id, body);
  if (!text) return IoError{0, "reply frame of 4 GiB or more cannot be sent"};
  const auto n = static_cast<std::uint32_t>(text->size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (auto st = connection.send_all(std::string_view(header, 4), deadline); !st) return st;
  return connection.send_all(*text, deadline);
}

bool process_alive(std::uint32_t pid) { return platform::process_alive(pid); }

namespace {

// Sends the frame and learns whether the agent took it. After the frame our
// side is shut down for sending, which the agent reads as the end of stream
// that a close gives; then we wait for the agent's own end. Only an orderly
// end counts as taken. A reset (the agent closed with our bytes unread) or any
// error means it did not take the frame; so does no end within the wait: an
// agent that listens but never accepts, or accepts and never reads, leaves
// the frame in the kernel's buffers, where it is lost when the agent goes.
// Such a message also goes to the spool, so an agent that was only slow and
// reads both sees it twice: a duplicate is better than a loss.
bool send_frame_and_confirm(platform::TcpConnection& connection, std::string_view from_id, std::string_view body) {
  if (!write_reply_frame(connection, from_id, body, platform::Deadline::after_ms(kFrameWriteTimeoutMs))) return false;
  if (!connection.shutdown_send()) return false;
  return connection.wait_for_peer_end(platform::Deadline::after_ms(kPeerEndWaitMs)) == platform::PeerEnd::Closed;
}

// Tries the agent's live connection; true when the agent took the frame. On
// the way, removes the agent's registry row when nothing listens at its
// address and its process is gone.
bool deliver_live_or_drop_stale_row(std::string_view agent_id, std::string_view from_id, std::string_view body,
                                    const std::filesystem::path& owlery) {
  std::optional<std::string> address = registry_address(agent_id, owlery);
  if (!address) return false;
  std::optional<platform::SocketAddress> socket_address = platform::parse_socket_address(*address);
  if (!socket_address) return false;  // not a literal address: the row stays
  auto connection = platform::TcpConnection::connect(*socket_address, platform::Deadline::after_ms(kConnectTimeoutMs));
  if (!connection) {
    // Not listening. A row whose process is gone is stale; it is removed only
    // while it still names that process, so an agent that registered again in
    // the meantime keeps its row.
    std::optional<std::uint32_t> pid = registry_pid(agent_id, owlery);
    if (pid && !process_alive(*pid)) (void)registry_remove_stale(agent_id, *pid, owlery);
    return false;
  }
  // The connection closes at the end of this scope, whatever happened.
  return send_frame_and_confirm(connection.value(), from_id, body);
}

}  // namespace

DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body) {
  const std::filesystem::path owlery = owlery_dir();
  if (deliver_live_or_drop_stale_row(agent_id, from_id, body, owlery)) return DeliveryResult::Live;
  auto perch = perch_dir(agent_id);
  if (!perch) return DeliveryResult::Lost;
  if (!spool_enqueue(perch.value(), from_id, body)) return DeliveryResult::Lost;
  return DeliveryResult::Spooled;
}

// ---- render ----

std::string_view to_string(RenderOutcome outcome) {
  return outcome == RenderOutcome::Delivered ? "Delivered" : "NotDelivered";
}

RenderOutcome render_sync_prompt(std::string_view agent_id, const std::function<bool()>& gh_probe) {
  const SyncSettings settings = load_sync_settings();
  const std::string now_text = now_timestamp();  // one reading serves the decision and the record
  const bool gh_ok = gh_probe();
  if (!sync_prompt_due(settings, now_text, gh_ok)) return RenderOutcome::NotDelivered;
  // A prompt that reached nobody is not recorded: the next render offers it again.
  if (deliver_to_agent(agent_id, kSyncPromptSender, sync_prompt_envelope()) == DeliveryResult::Lost) {
    return RenderOutcome::NotDelivered;
  }
  (void)save_sync_settings(sync_prompt_record(settings, now_text));
  return RenderOutcome::Delivered;
}

RenderOutcome render_sync_prompt(std::string_view agent_id) { return render_sync_prompt(agent_id, gh_available); }

}  // namespace qor
