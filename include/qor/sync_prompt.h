// The sync prompt: whether it is due, its envelope, the gh probe and the
// clock, delivery of a message to an agent, and the render that ties them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/error.h>
#include <qor/platform/net.h>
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

// ---- delivery ----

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

// How long a delivery waits for a connection to the agent's address.
inline constexpr int kLiveConnectTimeoutMs = 2000;

// Hands a message to an agent: live over its registered address (the frame
// written within 10 s, then our side half-closed and the agent's end awaited
// for up to 2 s), else into its spool. Live only to the registered agent:
// after connecting and before writing, the socket listening there must be
// held by this process's user, and by the row's pid where the OS can tell;
// any other holder gets nothing, and the message is spooled (the row stays). Only an orderly end from the agent
// counts as live; a reset, or no end within the wait (an agent that hangs),
// sends the message to the spool as well.
// Removes the registry row of an agent whose process is gone. Every failure
// is absorbed into the result, except the fatal ones of the home, the owlery
// and the clock.
DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body);

// What deliver_to_agent would do for an agent in the current home, and why,
// found without writing anything: the home, the owlery and the perch are not
// created, stores are opened so that no file changes, nothing is sent and no
// registry row is removed. The plan runs the very steps of deliver_to_agent
// over that read-only view, so their rules never differ. What a plan cannot
// know without writing stays open: whether an address that accepts takes the
// frame, whether directories it would create can be created, and what a
// registry whose log waits for recovery holds (registry_note says so).
struct DeliveryPlan {
  std::string agent_id;
  std::filesystem::path owlery;

  // The agent's registry row; nothing when there is none or the registry
  // cannot be read (registry_note says which).
  std::optional<RegistryRow> row;
  std::string registry_note;
  bool literal_address = false;  // the row's address is a socket address the delivery dials

  enum class Connect { NotTried, Accepted, Failed };
  Connect connect = Connect::NotTried;  // with try_connect, what a connection attempt did
  std::string connect_error;
  std::optional<bool> process_alive;  // whether the row's pid names a process
  // Why a port that listens is not given the message: it is not held by
  // the registered agent of this user, e.g. "port held by another user's
  // process", "held by pid N, not the registered pid M". Empty otherwise.
  std::string not_live;
  bool removes_stale_row = false;     // nothing listens and the process is gone

  // The perch, or why the id has none; and what would stop the spool there.
  std::optional<std::filesystem::path> perch;
  std::string refused;
  std::optional<std::string> spool_obstacle;

  // Where the message would go. Live needs a connection that was tried and
  // accepted; with a literal address not tried (live_if_accepted), `result`
  // is where it goes when that address does not take it.
  DeliveryResult result = DeliveryResult::Lost;
  bool live_if_accepted = false;

  // The plan in words: "would be delivered live to ...", "would be spooled
  // into ...", "would reach nobody: ...".
  std::string describe() const;
};

// Plans a delivery to `agent_id` in the current home. With `try_connect`, a
// literal address is dialled (within kLiveConnectTimeoutMs) and closed at
// once, nothing sent. Throws FatalError when no home can be resolved.
DeliveryPlan plan_delivery(std::string_view agent_id, bool try_connect);

// "live", "spooled" or "nobody".
std::string_view to_string(DeliveryResult result);

// Every agent id an owlery knows of, in order: the registry's rows and the
// perches there (nested ones included). Read without changing anything.
std::vector<std::string> agents_known_in(const std::filesystem::path& owlery);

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
