// TCP over literal socket addresses. Winsock is started once, on first use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qor::platform {

struct SocketAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only
};

// Text form for messages: "a.b.c.d:port" or "[v6]:port".
std::string to_string(const SocketAddress& address);

class TcpConnection {
 public:
  // Connects with a time-out (non-blocking connect, wait for writability,
  // then the socket's own error). The connection is blocking afterwards.
  static Result<TcpConnection, IoError> connect(const SocketAddress& address, int timeout_ms);

  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;
  ~TcpConnection();  // closes without shutdown

  // Sends every byte: interrupted sends are retried, a send that accepts zero
  // bytes is a failure. A peer that has gone never raises SIGPIPE.
  IoStatus send_all(std::string_view bytes);

  // Receives until the peer closes or `max_bytes` arrived. For tests and tools.
  Result<std::string, IoError> receive_all(std::size_t max_bytes);

 private:
  struct Impl;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class TcpListener;
};

// A listening socket on a loopback address, for test peers and tools.
class TcpListener {
 public:
  // Binds 127.0.0.1 (or ::1) on a free port and listens.
  static Result<TcpListener, IoError> bind_loopback(bool v6 = false);

  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  const SocketAddress& address() const;
  Result<TcpConnection, IoError> accept();

 private:
  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform
