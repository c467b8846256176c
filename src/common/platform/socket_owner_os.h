// The per-OS lookups behind socket_owner.h: the OS's table of TCP sockets
// (Linux: sock_diag, or /proc/net/tcp where netlink is refused; Windows: the
// extended TCP table) and what it says of a socket's owner. Internal to the
// platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <qor/error.h>
#include "common/platform/net.h"

namespace qor::platform::os {

// One TCP socket as the OS's table names it. Linux: its user and its inode;
// Windows: the process that owns it.
struct TcpSocketEntry {
  std::uint32_t owner = 0;  // uid (Linux), pid (Windows)
  std::uint64_t inode = 0;  // Linux only
  // False only under Wine, whose table names no owning process: every
  // process there runs as the prefix's one user, so the user is known to be
  // ours and the process cannot be told.
  bool owner_known = true;
  // The process that held it has closed it, and the OS, which keeps the
  // connection going (its end, its last bytes), no longer names its owner,
  // so whose it was cannot be told. Linux: no inode and uid 0 (kernels that
  // keep a closed socket's user name it, and it is judged by that), or
  // TIME_WAIT; Windows: the owning process 0.
  bool closed = false;
};

// The socket whose own end is `local` and whose other end is `remote`; with
// no `remote`, the socket listening at `local` (or at the wildcard address on
// its port). Nothing when there is none; an error text when the OS cannot
// tell, or names no owner for it (a socket mid-handshake or after its close).
// `socket_diag`: the kernel may be asked over netlink (Linux; else the table
// is read from /proc/net).
Result<std::optional<TcpSocketEntry>, std::string> find_tcp_socket(const SocketAddress& local,
                                                                    const std::optional<SocketAddress>& remote,
                                                                    bool socket_diag);

// Whether the socket's owner is this process's user. Windows: a process we
// may not open is not ours.
bool owned_by_current_user(const TcpSocketEntry& entry);

// The owner in words, for messages: "uid 65534", "pid 1234".
std::string describe_owner(const TcpSocketEntry& entry);

// Whether process `pid` holds the socket; nothing when that cannot be told
// (Linux: the process's descriptors cannot be read). A process that does
// not exist holds nothing: false.
std::optional<bool> held_by(const TcpSocketEntry& entry, std::uint32_t pid);

// A process of ours that holds the socket, where one can be found.
std::optional<std::uint32_t> holder_of(const TcpSocketEntry& entry);

}  // namespace qor::platform::os
