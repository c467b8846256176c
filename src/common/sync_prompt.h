// The sync prompt: whether it is due, its envelope, the gh probe and the
// clock, delivery of a message to an agent, and the render that ties them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/platform/net.h"
#include "common/sync_settings.h"

namespace qor {

// The sender id under which the prompt is delivered.
inline constexpr std::string_view kSyncPromptSender = "psyche-sync-prompt";

// ---- decision, envelope, record (pure) ----

// True when the prompt is to be offered: only with gh, and only for Unset, or
// RemindLater whose remind_after_ts is absent or not after `now_text` (plain
// unsigned bytewise order; equal counts as due).
bool sync_prompt_due(const SyncSettings& settings, std::string_view now_text, bool gh_ok);

// The same decision with its reason in words, e.g. "the state is declined",
// "remind-later until 2026-12-17T08:00:00Z, not reached (now ...)", "gh is not
// available". A state that is never due is named before a missing gh.
struct DueDecision {
  bool due = false;
  std::string reason;
};
DueDecision sync_prompt_decision(const SyncSettings& settings, std::string_view now_text, bool gh_ok);

// The fixed 1,341-byte envelope: head, instructions, tail.
std::string sync_prompt_envelope();

// `settings` with last_prompted_ts set to `now_text`.
SyncSettings sync_prompt_record(const SyncSettings& settings, std::string_view now_text);

// ---- gh probe and clock ----

// Starts "gh --version" (found through the absolute PATH entries only, all
// three standard streams on the null device), sleeps 500 ms once, then: ended
// with 0 is true; anything else is false, and a child still running is
// terminated and waited for. Never fails.
bool gh_available();

// The current UTC time as "YYYY-MM-DDThh:mm:ssZ", truncated to the second.
std::string now_timestamp();

// ---- delivery ----

// The reply-to frame: N as 4 bytes big-endian, then the frame text
// ("__REPLY_TO__:" from_id "\n" body "\n", or body "\n" for an empty sender).
// Nothing when the frame text is 4 GiB or longer.
std::optional<std::string> reply_frame_text(std::string_view from_id, std::string_view body);

// Writes one reply-to frame: the header completely, then the text completely,
// all of it before the deadline. A text of 4 GiB or more is refused before
// anything is written.
IoStatus write_reply_frame(platform::TcpConnection& connection, std::string_view from_id, std::string_view body,
                           const platform::Deadline& deadline);

// True when a process with this id exists.
bool process_alive(std::uint32_t pid);

// Where a message went.
enum class DeliveryResult {
  Live,     // the agent took the frame on its live connection
  Spooled,  // committed to the agent's spool
  Lost,     // neither: the id was refused or the spool could not be written
};

// Hands a message to an agent: live over its registered address (the frame
// written within 10 s, then our side half-closed and the agent's end awaited
// for up to 2 s), else into its spool. Only an orderly end from the agent
// counts as live; a reset, or no end within the wait (an agent that hangs),
// sends the message to the spool as well.
// Removes the registry row of an agent whose process is gone. Every failure
// is absorbed into the result, except the fatal ones of the home, the owlery
// and the clock.
DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body);

// ---- render ----

enum class RenderOutcome { Delivered, NotDelivered };

// "Delivered" or "NotDelivered".
std::string_view to_string(RenderOutcome outcome);

// Loads the settings, reads the clock once, probes gh, decides; when due,
// delivers the envelope under kSyncPromptSender. When the message reached the
// agent or its spool, records the time and saves (a failed save is ignored)
// and returns Delivered; a message that reached nobody gives NotDelivered and
// saves nothing.
RenderOutcome render_sync_prompt(std::string_view agent_id);

// The same with the gh probe given: the render's logic without a child
// process racing the probe's 500 ms.
RenderOutcome render_sync_prompt(std::string_view agent_id, const std::function<bool()>& gh_probe);

}  // namespace qor
