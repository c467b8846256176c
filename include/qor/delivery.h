// Delivery of a message to an agent: live over its registered loopback
// address, else into its spool; and the same rules run read-only, as a plan
// that says where a message would go and why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/frame.h>
#include <qor/registry.h>

namespace qor {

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
// A spool is written, and a stale row removed, only where the owlery's
// folders and files on the way are the user's own and writable by nobody
// else (see custody.h); a perch that is not is a spool that cannot be
// written. `notes`, when given, gets one line for each path made private on
// the way, for each refused as not the user's own, and for a marker that
// could not be written (the message is spooled all the same).
DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body,
                                std::vector<std::string>* notes = nullptr);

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

}  // namespace qor
