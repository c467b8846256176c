// Who is at the other end of a loopback connection, as the OS tells. TCP
// carries no credentials, so the listener asks the OS which user owns the
// socket that connected to it, and a sender asks which user and process
// hold the listening socket it reached. The rules are written once
// (socket_owner.cc) over the per-OS lookups of socket_owner_os.h. Internal to
// the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/net.h"
#include "common/platform/os_env.h"

namespace qor::platform {

// The user owning the peer's socket of an accepted connection, compared with
// the user of this process.
enum class PeerOwner {
  Ours,     // the same user
  Other,    // another user's process
  Gone,     // the peer closed its socket before it was asked about: whose it
            // was cannot be told any more (a sender that closes at once)
  Unknown,  // the OS could not tell (no table to ask, a socket mid-handshake)
};
struct PeerCheck {
  PeerOwner owner = PeerOwner::Unknown;
  std::string detail;  // for Other, Gone and Unknown: who, or why not known
};
PeerCheck check_peer(const TcpConnection& connection, Env& env = Env::standard());

// Who holds the listening socket at `address`.
enum class ListenerHolder {
  Expected,      // a socket of our user, held by `pid` where one was given and the OS can tell
  None,          // nothing listens there
  OtherUser,     // another user's process listens there
  OtherProcess,  // our user, but not process `pid`
  RegisteredGone,  // our user, but process `pid` no longer exists: it holds nothing
  Unknown,       // the OS could not tell
};
struct ListenerCheck {
  ListenerHolder holder = ListenerHolder::Unknown;
  std::optional<std::uint32_t> holder_pid;  // OtherProcess: the process that holds it, where found
  std::string detail;  // for every answer but Expected: in words, e.g. "port held by another user's process"
};
// An IPv4-mapped IPv6 address ([::ffff:a.b.c.d]) is looked up as the IPv4
// address it names, and an IPv4 address also finds a dual-stack IPv6
// listener ([::]) that takes its connections.
ListenerCheck check_listener(const SocketAddress& address, std::optional<std::uint32_t> pid,
                             Env& env = Env::standard());

// The words of check_peer for a Gone peer, shared by the listener's reports.
inline constexpr const char* kPeerGoneDetail = "its sender closed before it could be identified";

}  // namespace qor::platform
