#include <qor/sync_prompt.h>

#include <chrono>
#include <set>

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include <qor/platform/fs.h>
#include <qor/platform/process.h>
#include <qor/platform/system.h>
#include <qor/registry.h>
#include <qor/spool.h>
#include <qor/timestamp.h>

#include "common/platform/socket_owner.h"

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
  auto status = child->try_wait();
  if (status.ok() && status.value()) return *status.value() == 0;
  child->terminate_and_wait();  // still running, or the query failed
  return false;
}

bool GhCheck::available() const { return exit_code && *exit_code == 0 && elapsed_ms <= kGhProbeWaitMs; }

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

GhCheck check_gh(int wait_ms) {
  GhCheck check;
  check.waited_ms = wait_ms;
  const std::optional<std::filesystem::path> found = platform::find_program("gh");
  if (!found) return check;
  check.path = platform::path_to_utf8(*found);
  const auto start = std::chrono::steady_clock::now();
  auto child = start_gh(*check.path);
  if (!child) {
    check.start_error = child.error().describe();
    return check;
  }
  auto ended = child.value().wait_until(platform::Deadline::after_ms(wait_ms));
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

std::optional<std::string> unframeable(std::string_view from_id, std::string_view body) {
  if (from_id.find('\n') != std::string_view::npos) return std::string("the sender holds a line feed");
  if (from_id.empty() && body.substr(0, kReplyToMarker.size()) == kReplyToMarker) {
    return "with no sender, the body may not begin with \"" + std::string(kReplyToMarker) + "\"";
  }
  return std::nullopt;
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

// What trying the agent's live address gave.
enum class LiveAttempt {
  Taken,         // the agent took the frame
  NotTaken,      // connected, but the agent did not take it
  NotListening,  // no connection could be made
  WrongHolder,   // the port is not held by the registered agent of our user: nothing sent
  Unknown,       // not tried (a plan without connecting)
};

// Whether the socket listening at the agent's address may be given the
// message: held by our user, and by the registered process where the OS can
// tell. Anyone else who holds the port (another user's process that took
// it after the agent went, or another process of ours) gets nothing.
std::optional<std::string> wrong_holder(const platform::SocketAddress& address, std::optional<std::uint32_t> pid) {
  const platform::ListenerCheck check = platform::check_listener(address, pid);
  if (check.holder == platform::ListenerHolder::Expected) return std::nullopt;
  return check.detail;
}

// The places a delivery reads and acts on. The rules of a delivery are
// written once, in run_delivery; deliver_to_agent runs them on the real home,
// plan_delivery on a read-only view that records what would happen.
class DeliverySteps {
 public:
  virtual ~DeliverySteps() = default;
  virtual std::optional<RegistryRow> registry_row() = 0;
  virtual LiveAttempt try_live(const platform::SocketAddress& address, std::optional<std::uint32_t> pid) = 0;
  virtual bool alive(std::uint32_t pid) = 0;
  virtual void remove_stale_row(std::uint32_t pid) = 0;
  virtual Result<std::filesystem::path, InvalidAgentId> perch() = 0;
  virtual bool spool(const std::filesystem::path& perch) = 0;  // true when stored
};

DeliveryResult run_delivery(DeliverySteps& steps) {
  // Live first, when the registry names an address that can be dialled; a
  // row whose address is not a literal socket address stays as it is.
  const std::optional<RegistryRow> row = steps.registry_row();
  if (row && row->address) {
    if (std::optional<platform::SocketAddress> target = platform::parse_socket_address(*row->address)) {
      switch (steps.try_live(*target, row->pid)) {
        case LiveAttempt::Taken: return DeliveryResult::Live;
        case LiveAttempt::NotListening:
          // A row whose process is gone is stale. It is removed only while
          // it still names that process, so that an agent that registered
          // again in the meantime keeps its row.
          if (row->pid && !steps.alive(*row->pid)) steps.remove_stale_row(*row->pid);
          break;
        case LiveAttempt::NotTaken:
        case LiveAttempt::WrongHolder:
        case LiveAttempt::Unknown: break;
      }
    }
  }
  // Otherwise the spool, when the id has a perch.
  auto perch = steps.perch();
  if (!perch) return DeliveryResult::Lost;
  return steps.spool(perch.value()) ? DeliveryResult::Spooled : DeliveryResult::Lost;
}

// The real thing: reads and writes the current home.
class RealSteps final : public DeliverySteps {
 public:
  RealSteps(std::string_view agent_id, std::string_view from_id, std::string_view body)
      : id_(agent_id), from_(from_id), body_(body), owlery_(owlery_dir()) {}
  std::optional<RegistryRow> registry_row() override { return qor::registry_row(id_, owlery_); }
  LiveAttempt try_live(const platform::SocketAddress& address, std::optional<std::uint32_t> pid) override {
    auto connection = platform::TcpConnection::connect(address, platform::Deadline::after_ms(kLiveConnectTimeoutMs));
    if (!connection) return LiveAttempt::NotListening;
    // Connected, nothing written yet: who holds the port decides.
    if (wrong_holder(address, pid)) return LiveAttempt::WrongHolder;
    // The connection closes at the end of this scope, whatever happened.
    return send_frame_and_confirm(connection.value(), from_, body_) ? LiveAttempt::Taken : LiveAttempt::NotTaken;
  }
  bool alive(std::uint32_t pid) override { return process_alive(pid); }
  void remove_stale_row(std::uint32_t pid) override { (void)registry_remove_stale(id_, pid, owlery_); }
  Result<std::filesystem::path, InvalidAgentId> perch() override { return perch_dir(id_); }
  bool spool(const std::filesystem::path& perch) override { return spool_enqueue(perch, from_, body_).ok(); }

 private:
  std::string_view id_, from_, body_;
  std::filesystem::path owlery_;
};

// The plan: reads without changing anything, and records what it would do.
class PlanSteps final : public DeliverySteps {
 public:
  PlanSteps(DeliveryPlan& plan, std::optional<RegistryRow> row, bool try_connect)
      : plan_(plan), row_(std::move(row)), try_connect_(try_connect) {}
  std::optional<RegistryRow> registry_row() override { return row_; }
  LiveAttempt try_live(const platform::SocketAddress& address, std::optional<std::uint32_t> pid) override {
    plan_.literal_address = true;
    if (!try_connect_) {
      // Who holds the port is read from the OS's table, without dialling:
      // a port held by anyone but the registered agent is not tried.
      const platform::ListenerCheck check = platform::check_listener(address, pid);
      if (check.holder == platform::ListenerHolder::OtherUser ||
          check.holder == platform::ListenerHolder::OtherProcess) {
        plan_.not_live = check.detail;
        return LiveAttempt::WrongHolder;
      }
      plan_.live_if_accepted = true;
      return LiveAttempt::Unknown;
    }
    // Accepted counts as taken: a listener that accepts reads its frames.
    auto connection = platform::TcpConnection::connect(address, platform::Deadline::after_ms(kLiveConnectTimeoutMs));
    if (connection) {
      plan_.connect = DeliveryPlan::Connect::Accepted;
      if (std::optional<std::string> why = wrong_holder(address, pid)) {
        plan_.not_live = *why;
        return LiveAttempt::WrongHolder;
      }
      return LiveAttempt::Taken;
    }  // closed here, nothing sent
    plan_.connect = DeliveryPlan::Connect::Failed;
    plan_.connect_error = connection.error().describe();
    return LiveAttempt::NotListening;
  }
  bool alive(std::uint32_t pid) override { return process_alive(pid); }
  void remove_stale_row(std::uint32_t /*pid*/) override { plan_.removes_stale_row = true; }
  Result<std::filesystem::path, InvalidAgentId> perch() override {
    auto perch = perch_path_in(plan_.owlery, plan_.agent_id);
    if (perch) {
      plan_.perch = perch.value();
    } else {
      plan_.refused = perch.error().describe();
    }
    return perch;
  }
  bool spool(const std::filesystem::path& perch) override {
    plan_.spool_obstacle = spool_obstacle(perch);
    return !plan_.spool_obstacle;
  }

 private:
  DeliveryPlan& plan_;
  std::optional<RegistryRow> row_;
  bool try_connect_;
};

}  // namespace

DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body) {
  RealSteps steps(agent_id, from_id, body);
  return run_delivery(steps);
}

DeliveryPlan plan_delivery(std::string_view agent_id, bool try_connect) {
  DeliveryPlan plan;
  plan.agent_id = std::string(agent_id);
  plan.owlery = owlery_path_in(qor_home_path());
  auto registry = Database::open_untouched(registry_file(plan.owlery));
  std::optional<RegistryRow> row;
  if (!registry) {
    plan.registry_note = registry.error().describe();
  } else if (!registry.value()) {
    plan.registry_note = "no registry";
  } else {
    row = registry_row_in(*registry.value(), agent_id);
    if (!row) plan.registry_note = "no row for this id";
  }
  plan.row = row;
  if (row && row->pid) plan.process_alive = process_alive(*row->pid);
  PlanSteps steps(plan, std::move(row), try_connect);
  plan.result = run_delivery(steps);
  return plan;
}

std::string DeliveryPlan::describe() const {
  const std::string address = row && row->address ? *row->address : std::string();
  std::string fallback;
  switch (result) {
    case DeliveryResult::Live: return "would be delivered live to " + address;
    case DeliveryResult::Spooled:
      fallback = "spooled into " + platform::path_to_utf8(spool_file(*perch));
      if (removes_stale_row) fallback += ", and the agent's stale registry row removed";
      break;
    case DeliveryResult::Lost: fallback = "reach nobody: " + (perch ? spool_obstacle.value_or("") : refused); break;
  }
  if (!not_live.empty()) fallback += " (not live to " + address + ": " + not_live + ")";
  if (live_if_accepted) return "would be delivered live to " + address + " if it accepts, else " + fallback;
  return "would " + (result == DeliveryResult::Spooled ? "be " + fallback : fallback);
}

std::vector<std::string> agents_known_in(const std::filesystem::path& owlery) {
  std::set<std::string> ids;
  auto registry = Database::open_untouched(registry_file(owlery));
  if (registry && registry.value()) {
    for (std::string& id : registry_ids_in(*registry.value())) ids.insert(std::move(id));
  }
  for (std::string& id : perch_ids_in(owlery)) ids.insert(std::move(id));
  return {ids.begin(), ids.end()};
}

std::string_view to_string(DeliveryResult result) {
  switch (result) {
    case DeliveryResult::Live: return "live";
    case DeliveryResult::Spooled: return "spooled";
    case DeliveryResult::Lost: return "nobody";
  }
  return "nobody";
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
