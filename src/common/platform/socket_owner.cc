// The ownership rules over the per-OS lookups of socket_owner_os.h.
#include "common/platform/socket_owner.h"

#include "common/platform/socket_owner_os.h"

namespace qor::platform {

PeerCheck check_peer(const TcpConnection& connection) {
  const std::optional<TcpConnection::Endpoints> ends = connection.endpoints();
  if (!ends) return {PeerOwner::Unknown, "the connection's addresses cannot be read"};
  // The peer's socket: its own end is our peer address, its other end us.
  auto found = os::find_tcp_socket(ends->peer, ends->local);
  if (!found) return {PeerOwner::Unknown, found.error()};
  if (!found.value()) return {PeerOwner::Unknown, "no socket of " + to_string(ends->peer) + " is left to ask about"};
  const os::TcpSocketEntry& entry = *found.value();
  if (os::owned_by_current_user(entry)) return {PeerOwner::Ours, ""};
  return {PeerOwner::Other, "another user's process (" + os::describe_owner(entry) + ")"};
}

ListenerCheck check_listener(const SocketAddress& address, std::optional<std::uint32_t> pid) {
  auto found = os::find_tcp_socket(address, std::nullopt);
  if (!found) return {ListenerHolder::Unknown, std::nullopt, "who holds the port cannot be told: " + found.error()};
  if (!found.value()) return {ListenerHolder::None, std::nullopt, "nothing listens at " + to_string(address)};
  const os::TcpSocketEntry& entry = *found.value();
  if (!os::owned_by_current_user(entry)) {
    return {ListenerHolder::OtherUser, std::nullopt,
            "port held by another user's process (" + os::describe_owner(entry) + ")"};
  }
  if (!pid) return {ListenerHolder::Expected, std::nullopt, ""};
  const std::optional<bool> held = os::held_by(entry, *pid);
  // A process of ours whose descriptors we cannot read is given the benefit
  // of the doubt: the user, which is what guards the message, matched.
  if (!held || *held) return {ListenerHolder::Expected, std::nullopt, ""};
  const std::optional<std::uint32_t> holder = os::holder_of(entry);
  const std::string registered = "the registered pid " + std::to_string(*pid);
  return {ListenerHolder::OtherProcess, holder,
          holder ? "held by pid " + std::to_string(*holder) + ", not " + registered
                 : "held by another process of this user, not " + registered};
}

}  // namespace qor::platform
