// The ownership rules over the per-OS lookups of socket_owner_os.h.
#include "common/platform/socket_owner.h"

#include "common/platform/socket_owner_os.h"
#include "common/platform/system.h"

namespace qor::platform {

namespace {

// One address, every form: the IPv4 form first; where that finds nothing,
// the IPv6 table, where a dual-stack socket keeps the same connection (or
// listens on [::] for it).
Result<std::optional<os::TcpSocketEntry>, std::string> find_socket(const SocketAddress& local,
                                                                   const std::optional<SocketAddress>& remote,
                                                                   Env& env) {
  const bool socket_diag = env.socket_diag();
  const SocketAddress l = unmapped(local);
  std::optional<SocketAddress> r;
  if (remote) r = unmapped(*remote);
  auto found = os::find_tcp_socket(l, r, socket_diag);
  if (!found || found.value() || l.is_v6 || (r && r->is_v6)) return found;
  std::optional<SocketAddress> r6;
  if (r) r6 = mapped(*r);
  auto dual = os::find_tcp_socket(mapped(l), r6, socket_diag);
  // The IPv4 answer stands when the IPv6 table cannot be read.
  return dual ? dual : found;
}

}  // namespace

PeerCheck check_peer(const TcpConnection& connection, Env& env) {
  const std::optional<TcpConnection::Endpoints> ends = connection.endpoints();
  if (!ends) return {PeerOwner::Gone, kPeerGoneDetail};
  // The peer's socket: its own end is our peer address, its other end us.
  auto found = find_socket(ends->peer, ends->local, env);
  if (!found) return {PeerOwner::Unknown, found.error()};
  // A socket no longer in the table, or one the OS keeps without its owner,
  // was closed by its process before we asked.
  if (!found.value() || found.value()->closed) return {PeerOwner::Gone, kPeerGoneDetail};
  const os::TcpSocketEntry& entry = *found.value();
  if (os::owned_by_current_user(entry)) return {PeerOwner::Ours, ""};
  return {PeerOwner::Other, "another user's process (" + os::describe_owner(entry) + ")"};
}

ListenerCheck check_listener(const SocketAddress& address, std::optional<std::uint32_t> pid, Env& env) {
  auto found = find_socket(address, std::nullopt, env);
  if (!found) return {ListenerHolder::Unknown, std::nullopt, "who holds the port cannot be told: " + found.error()};
  if (!found.value()) return {ListenerHolder::None, std::nullopt, "nothing listens at " + to_string(address)};
  const os::TcpSocketEntry& entry = *found.value();
  if (!os::owned_by_current_user(entry)) {
    return {ListenerHolder::OtherUser, std::nullopt,
            "port held by another user's process (" + os::describe_owner(entry) + ")"};
  }
  if (!pid) return {ListenerHolder::Expected, std::nullopt, ""};
  const std::string registered = "the registered pid " + std::to_string(*pid);
  const std::optional<bool> held = os::held_by(entry, *pid);
  if (!held) {
    // A live process of ours whose descriptors we cannot read is given the
    // benefit of the doubt: the user, which is what guards the message,
    // matched. A process that does not exist holds no socket.
    if (process_alive(*pid)) return {ListenerHolder::Expected, std::nullopt, ""};
    return {ListenerHolder::RegisteredGone, std::nullopt, registered + " no longer exists"};
  }
  if (*held) return {ListenerHolder::Expected, std::nullopt, ""};
  if (!process_alive(*pid)) return {ListenerHolder::RegisteredGone, std::nullopt, registered + " no longer exists"};
  const std::optional<std::uint32_t> holder = os::holder_of(entry);
  return {ListenerHolder::OtherProcess, holder,
          holder ? "held by pid " + std::to_string(*holder) + ", not " + registered
                 : "held by another process of this user, not " + registered};
}

}  // namespace qor::platform
