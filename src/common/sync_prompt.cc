/*
 * Decides whether an agent should be offered the sync prompt and, when it should, delivers the
 * envelope and records when. A render passes the loaded settings, one clock reading and the gh
 * probe's answer to the decision; only a due prompt is delivered, and only a delivery that was not
 * lost is saved. The decision, envelope and record functions touch no file, process or clock, so
 * they can be run on made-up inputs. A second, slower gh check reports why gh does or does not
 * count as available, measured against the same budget as the probe.
 */
#include <qor/sync_prompt.h>

#include <chrono>
#include <set>

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/registry_store.h"
#include "common/spool_store.h"
#include <qor/timestamp.h>

#include "common/platform/socket_owner.h"

namespace qor {

namespace {

// The head ends with a line break and the tail starts with one, so the instructions between them
// carry none at either end.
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

}  // namespace

// ---- decision, envelope, record ----

DueDecision sync_prompt_decision(const SyncSettings& settings, std::string_view now_text, bool gh_ok) {
  // Each outcome extends this text, so the reason starts with the state, whichever branch decides.
  const std::string state = "the state is " + std::string(sync_state_name(settings.state));
  DueDecision decision;
  switch (settings.state) {
    case SyncState::Unset:
      decision = {true, state};
      break;
    case SyncState::RemindLater:
      // The stored time is any string the settings reader accepted; it is not parsed here. Byte
      // order equals time order only while both texts have the fixed-width UTC form:
      // "2026-12-17T08:00:00Z" sorts after "2026-12-17T07:59:59Z".
      if (!settings.remind_after_ts) {
        decision = {true, state + " without a time"};
      } else if (now_text >= std::string_view(*settings.remind_after_ts)) {
        // std::string_view compares with char_traits<char>, which orders bytes
        // as unsigned char: plain bytewise order, a proper prefix first.
        decision = {true, state + " until " + *settings.remind_after_ts + ", reached (now " + std::string(now_text) + ")"};
      } else {
        // Returns at once, past the gh test below, so a time not yet reached is the reason given
        // even when gh is missing too.
        return {false, state + " until " + *settings.remind_after_ts + ", not reached (now " + std::string(now_text) + ")"};
      }
      break;
    case SyncState::Enabled:
    case SyncState::Declined:
    case SyncState::Failing: return {false, state};
  }
  // Only states that are otherwise due get here, so gh can turn a yes into a no but never the
  // reverse.
  if (!gh_ok) return {false, state + ", but gh is not available"};
  decision.reason += ", and gh is available";
  return decision;
}

// Delegates, so the plain answer cannot drift from the explained one.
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

// Changes a copy and leaves the state alone. The decision does not look at last_prompted_ts, so
// recording a prompt does not by itself stop the next one.
SyncSettings sync_prompt_record(const SyncSettings& settings, std::string_view now_text) {
  SyncSettings updated = settings;
  updated.last_prompted_ts = std::string(now_text);
  return updated;
}

// ---- gh probe and clock ----

namespace {
// "gh --version" as the probe and the check start it.
Result<platform::ChildProcess, IoError> start_gh(std::string_view program) {
  return platform::ChildProcess::start(program, {"--version"}, platform::StdinMode::Null);
}
}  // namespace

bool gh_available() {
  auto child = start_gh("gh");
  if (!child) return false;
  // One fixed wait, not a poll: a gh slower than this counts as unavailable.
  platform::sleep_until(platform::Deadline::after_ms(kGhProbeWaitMs));
  // Two layers: the query may fail, and a successful one holds no exit code while the child is
  // still running.
  auto status = child->try_wait();
  if (status.ok() && status.value()) return *status.value() == 0;
  child->terminate_and_wait();  // still running, or the query failed
  return false;
}

// Exit code 0 alone is not enough: a gh that answers after 700 ms under a longer wait has its code
// recorded, yet counts as unavailable because the probe would have given up at 500 ms.
bool GhCheck::available() const { return exit_code && *exit_code == 0 && elapsed_ms <= kGhProbeWaitMs; }

// Tests the fields in the order check_gh fills them, so the first gap names the step that stopped,
// and the exit code is read only once it is known to be there.
std::string GhCheck::describe() const {
  const std::string unavailable = ": the render counts gh as unavailable";
  if (!path) return "not found on PATH (absolute entries only)" + unavailable;
  if (start_error) return "could not be started: " + *start_error + unavailable;
  if (!exit_code) return "no answer within " + std::to_string(waited_ms) + " ms (hung)" + unavailable;
  const std::string text =
      "answered in " + std::to_string(elapsed_ms) + " ms with exit code " + std::to_string(*exit_code);
  const std::string budget = " the " + std::to_string(kGhProbeWaitMs) + " ms budget";
  if (*exit_code != 0) return text + unavailable;
  if (elapsed_ms > kGhProbeWaitMs) return text + ": over" + budget + ", so the render counts gh as unavailable";
  return text + ": within" + budget + ", so gh is available";
}

// Each early return leaves the later fields unset, which is what describe() relies on.
GhCheck check_gh(int wait_ms) {
  GhCheck check;
  check.waited_ms = wait_ms;
  const std::optional<std::filesystem::path> found = platform::find_program("gh");
  if (!found) return check;
  check.path = platform::path_to_utf8(*found);
  const auto start = std::chrono::steady_clock::now();
  // Starts the path just found, not the bare name, so the program reported is the one that ran.
  auto child = start_gh(*check.path);
  if (!child) {
    check.start_error = child.error().describe();
    return check;
  }
  auto ended = child.value().wait_until(platform::Deadline::after_ms(wait_ms));
  // Taken before a hung child is terminated, so the clean-up does not count; the time to start the
  // process does.
  check.elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ended && ended.value()) {
    check.exit_code = *ended.value();
  } else {
    child.value().terminate_and_wait();
  }
  return check;
}

std::string now_timestamp() { return format_utc_timestamp(platform::wall_clock_now().seconds); }

// ---- render ----

std::string_view to_string(RenderOutcome outcome) {
  return outcome == RenderOutcome::Delivered ? "Delivered" : "NotDelivered";
}

// The probe runs before the state is looked at, so even a declined state pays for it.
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
