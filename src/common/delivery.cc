// Delivery to an agent, and its read-only plan: the rules written once, in
// run_delivery, over the steps of the real home or of a view that only
// records.
#include <qor/delivery.h>

#include "common/delivery_internal.h"

#include "common/frame_io.h"

#include <chrono>
#include <set>

#include "common/custody.h"
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include "common/registry_store.h"
#include "common/spool_store.h"

#include "common/platform/socket_owner.h"

namespace qor {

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
  if (!write_reply_frame(connection, from_id, body, platform::Deadline::after_ms(kFrameWaitMs))) return false;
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
std::optional<std::string> wrong_holder(const platform::SocketAddress& address, std::optional<std::uint32_t> pid,
                                        platform::Env& env) {
  const platform::ListenerCheck check = platform::check_listener(address, pid, env);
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
        case LiveAttempt::WrongHolder:
          // A row whose process is gone is stale, also when another process
          // now listens at its address. It is removed only while it still
          // names that process, so that an agent that registered again in
          // the meantime keeps its row.
          if (row->pid && !steps.alive(*row->pid)) steps.remove_stale_row(*row->pid);
          break;
        case LiveAttempt::NotTaken:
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
  RealSteps(std::string_view agent_id, std::string_view from_id, std::string_view body,
            std::vector<std::string>* notes, platform::Env& env)
      : id_(agent_id), from_(from_id), body_(body), owlery_(owlery_dir()), notes_(notes), env_(env) {}
  std::optional<RegistryRow> registry_row() override { return qor::registry_row(id_, owlery_); }
  LiveAttempt try_live(const platform::SocketAddress& address, std::optional<std::uint32_t> pid) override {
    // A frame the listener would refuse for its size goes to the spool at
    // once: a live frame is held whole in the listener's memory, a spool
    // row is not bound by that.
    const std::size_t text_bytes =
        (from_.empty() ? 0 : kReplyToMarker.size() + from_.size() + 1) + body_.size() + 1;
    if (text_bytes > kDefaultMaxFrameBytes) return LiveAttempt::NotTaken;
    auto connection = platform::TcpConnection::connect(address, platform::Deadline::after_ms(kLiveConnectTimeoutMs));
    if (!connection) return LiveAttempt::NotListening;
    // Connected, nothing written yet: who holds the port decides.
    if (wrong_holder(address, pid, env_)) return LiveAttempt::WrongHolder;
    // The connection closes at the end of this scope, whatever happened.
    return send_frame_and_confirm(connection.value(), from_, body_) ? LiveAttempt::Taken : LiveAttempt::NotTaken;
  }
  bool alive(std::uint32_t pid) override { return process_alive(pid); }
  void remove_stale_row(std::uint32_t pid) override {
    if (trusted(registry_custody(owlery_, true), "the stale registry row is not removed")) {
      (void)registry_remove_stale(id_, pid, owlery_);
    }
  }
  Result<std::filesystem::path, InvalidAgentId> perch() override { return perch_dir(id_); }
  bool spool(const std::filesystem::path& perch) override {
    // Never into a spool another user could read back or could have written.
    const StoreCustody custody = perch_custody(owlery_, perch, true, PerchUse::Send);
    if (!trusted(custody, "the message is not spooled")) return false;
    // Where the perch was judged, by its descriptor: the spool is written
    // there (a perch not made yet is made private from its first byte).
    const StoreStatus stored = spool_enqueue(custody.folder.value_or(perch), from_, body_);
    if (!stored && notes_) notes_->push_back("the message is not spooled: " + stored.error().describe());
    return stored.ok();
  }

 private:
  // Passes on what was made private, and what is refused and why.
  bool trusted(const StoreCustody& custody, const char* refused) {
    if (notes_) {
      notes_->insert(notes_->end(), custody.made_private.begin(), custody.made_private.end());
      // The marker stops nothing: the message is spooled all the same, and
      // a listener finds it at its next look rather than at once.
      for (const std::string& note : custody.notes) notes_->push_back("the marker is not written: " + note);
      if (custody.untrusted) notes_->push_back(std::string(refused) + ", not the user's own: " + *custody.untrusted);
      if (custody.unusable) notes_->push_back(std::string(refused) + ": " + *custody.unusable);
    }
    return custody.trusted() && !custody.unusable;
  }

  std::string_view id_, from_, body_;
  std::filesystem::path owlery_;
  std::vector<std::string>* notes_;
  platform::Env& env_;
};

// The plan: reads without changing anything, and records what it would do.
class PlanSteps final : public DeliverySteps {
 public:
  PlanSteps(DeliveryPlan& plan, std::optional<RegistryRow> row, bool try_connect, platform::Env& env)
      : plan_(plan), row_(std::move(row)), try_connect_(try_connect), env_(env) {}
  std::optional<RegistryRow> registry_row() override { return row_; }
  LiveAttempt try_live(const platform::SocketAddress& address, std::optional<std::uint32_t> pid) override {
    plan_.literal_address = true;
    if (!try_connect_) {
      // Who holds the port is read from the OS's table, without dialling:
      // a port held by anyone but the registered agent is not tried.
      const platform::ListenerCheck check = platform::check_listener(address, pid, env_);
      if (check.holder == platform::ListenerHolder::None) {
        plan_.not_live = check.detail;
        return LiveAttempt::NotListening;
      }
      if (check.holder == platform::ListenerHolder::OtherUser ||
          check.holder == platform::ListenerHolder::OtherProcess ||
          check.holder == platform::ListenerHolder::RegisteredGone) {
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
      if (std::optional<std::string> why = wrong_holder(address, pid, env_)) {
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
  void remove_stale_row(std::uint32_t /*pid*/) override {
    plan_.removes_stale_row = registry_custody(plan_.owlery, false).trusted();
  }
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
    const StoreCustody custody = perch_custody(plan_.owlery, perch, false, PerchUse::Send);
    plan_.spool_obstacle = custody.untrusted ? "not the user's own: " + *custody.untrusted
                           : custody.unusable ? *custody.unusable
                                              : spool_obstacle(perch);
    return !plan_.spool_obstacle;
  }

 private:
  DeliveryPlan& plan_;
  std::optional<RegistryRow> row_;
  bool try_connect_;
  platform::Env& env_;
};

}  // namespace

DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body,
                                std::vector<std::string>* notes) {
  return deliver_to_agent(agent_id, from_id, body, notes, platform::Env::standard());
}

DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body,
                                std::vector<std::string>* notes, platform::Env& env) {
  RealSteps steps(agent_id, from_id, body, notes, env);
  return run_delivery(steps);
}

DeliveryPlan plan_delivery(std::string_view agent_id, bool try_connect) {
  return plan_delivery(agent_id, try_connect, platform::Env::standard());
}

DeliveryPlan plan_delivery(std::string_view agent_id, bool try_connect, platform::Env& env) {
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
  PlanSteps steps(plan, std::move(row), try_connect, env);
  plan.result = run_delivery(steps);
  // The perch is named also where the message would go live.
  if (!plan.perch && plan.refused.empty()) (void)steps.perch();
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

}  // namespace qor
