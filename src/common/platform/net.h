// TCP over literal socket addresses. Winsock is started once, on first use.
// The algorithms live in net.cc, over the per-OS primitives of socket_os.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qor/error.h>
#include "common/platform/deadline.h"
#include <qor/stop.h>

namespace qor::platform {

struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only
};

// Text form for messages: "a.b.c.d:port" or "[v6]:port".
std::string to_string(const SocketAddress& address);

// A literal socket address: "a.b.c.d:port" (dotted decimal, no leading
// zeros) or "[ipv6]:port" (an IPv6 address may carry a numeric zone,
// "[fe80::1%2]:port"). Host names and anything else give nothing.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// True for a loopback address: 127.0.0.0/8 or ::1.
bool is_loopback(const SocketAddress& address);

// An IPv4-mapped IPv6 address ([::ffff:a.b.c.d]:P) as the IPv4 address it
// names (a.b.c.d:P); any other address as it is. Connections, and the OS's
// tables of sockets, file such an address under IPv4 (Windows' IPv6
// sockets do not reach it at all by default).
SocketAddress unmapped(const SocketAddress& address);
// An IPv4 address as a dual-stack IPv6 socket names it: [::ffff:a.b.c.d]:P.
SocketAddress mapped(const SocketAddress& v4);

// How the peer ended its side after we half-closed ours.
enum class PeerEnd {
  Closed,    // an orderly end of stream
  Failed,    // a reset or any other error: what we sent may not have been taken
  TimedOut,  // no end within the wait
};

// A TCP connection. Every wait on it is bounded by the Deadline it is given.
class TcpConnection {
 public:
  // Connects: a non-blocking connect, a wait for it to complete until the
  // deadline, then the socket's own error.
  static Result<TcpConnection, IoError> connect(const SocketAddress& address, const Deadline& deadline);

  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;
  ~TcpConnection();  // closes without shutdown

  // Sends every byte before the deadline, else fails with a time-out (a peer
  // that stops reading cannot block us). Interrupted sends are retried, a
  // send that accepts zero bytes is a failure, and a peer that has gone never
  // raises SIGPIPE.
  IoStatus send_all(std::string_view bytes, const Deadline& deadline);

  // Ends our sending side (the peer reads end of stream); receiving goes on.
  IoStatus shutdown_send();

  // Reads and discards what the peer sends until its end of stream, an
  // error, or the deadline; a peer that never stops sending cannot hold it
  // longer. Where the OS tells (Linux), an end of stream counts as Closed
  // only once the peer has acknowledged everything we sent.
  PeerEnd wait_for_peer_end(const Deadline& deadline);

  // One receive of at most `size` bytes, waiting for them until the
  // deadline: the bytes received (0 at the peer's end of stream), or nothing
  // when the deadline passed or `stop` was requested first.
  Result<std::optional<std::size_t>, IoError> receive_some(char* buffer, std::size_t size, const Deadline& deadline,
                                                           const StopSource* stop = nullptr);

  // Our end's address and the peer's, as the OS tells; nothing when it
  // cannot (the socket is no longer connected).
  struct Endpoints {
    SocketAddress local;
    SocketAddress peer;
  };
  std::optional<Endpoints> endpoints() const;

  // Closes at once with a reset instead of an orderly end, as a peer that
  // crashes or aborts does: what a receiver does with what it will not take,
  // so that the sender does not count it as taken.
  void close_with_reset();

 private:
  struct Impl;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class TcpListener;
};

// A listening socket.
class TcpListener {
 public:
  // Binds `address` (port 0: one the system chooses) and listens, with room
  // for `backlog` connections not yet accepted (more are refused or, on
  // Linux, made to try again a second later).
  static Result<TcpListener, IoError> bind(const SocketAddress& address, int backlog = kAgentBacklog);
  static constexpr int kAgentBacklog = 128;

  // Binds 127.0.0.1 (or ::1) on a free port and listens with a backlog of
  // 16, for test peers and tools.
  static Result<TcpListener, IoError> bind_loopback(bool v6 = false);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  const SocketAddress& address() const;

  // Accepts one connection, waiting for it until the deadline or until
  // `stop` is requested (then a time-out error).
  Result<TcpConnection, IoError> accept(const Deadline& deadline, const StopSource* stop = nullptr);

 private:
  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Receives until the peer closes, `max_bytes` arrived (never more) or the
// deadline passed (a time-out error).
Result<std::string, IoError> receive_all(TcpConnection& connection, std::size_t max_bytes, const Deadline& deadline);

}  // namespace qor::platform
