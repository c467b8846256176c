// The sync prompt: whether it is due, its envelope, the gh probe and the
// clock, and the render that ties them to the delivery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/error.h>
#include <qor/delivery.h>
#include <qor/registry.h>
#include <qor/sync_settings.h>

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

// How long the render's probe gives gh to answer.
inline constexpr int kGhProbeWaitMs = 500;

// Starts "gh --version" (found through the absolute PATH entries only, all
// three standard streams on the null device), sleeps kGhProbeWaitMs once,
// then: ended with 0 is true; anything else is false, and a child still
// running is terminated and waited for. Never fails.
bool gh_available();

// What "gh --version", started as the probe starts it, did when waited for
// up to `wait_ms`, so that slow, hung, failing and missing can be told apart.
struct GhCheck {
  std::optional<std::string> path;  // where the search found gh; nothing: not found
  std::optional<std::string> start_error;
  std::optional<int> exit_code;  // nothing: did not end within the wait
  std::int64_t elapsed_ms = 0;
  int waited_ms = 0;
  // What the probe would say: ended with 0 within kGhProbeWaitMs.
  bool available() const;
  bool hung() const { return path && !start_error && !exit_code; }
  std::string describe() const;
};
GhCheck check_gh(int wait_ms);

// The current UTC time as "YYYY-MM-DDThh:mm:ssZ", truncated to the second.
std::string now_timestamp();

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
