#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/platform/deadline.h"
#include "common/platform/net.h"
#include "common/platform/sockaddr_convert.h"
#include "common/platform/windows/win.h"

namespace qor::platform {

namespace {

// Winsock is started once per process, on first use, and left running.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

IoError socket_error(int code, std::string_view what) { return win_error(static_cast<DWORD>(code), what); }

class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);  // close without shutdown
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

}  // namespace

struct TcpConnection::Impl {
  Socket socket;
  std::string peer;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

Result<TcpConnection, IoError> TcpConnection::connect(const SocketAddress& address, int timeout_ms) {
  const std::string what = "connect " + to_string(address);
  if (!winsock_ready()) return socket_error(WSANOTINITIALISED, what);
  Socket s(::WSASocketW(address.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return socket_error(::WSAGetLastError(), what);
  u_long nonblocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) return socket_error(::WSAGetLastError(), what);

  sockaddr_storage storage;
  int len = to_sockaddr(address, storage);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return socket_error(err, what);
    // select, not WSAPoll: before Windows 10 2004 WSAPoll does not report a
    // refused non-blocking connect, which would turn into the full time-out.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    FD_SET(s.get(), &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = ::select(0, nullptr, &writable, &failed, &limit);
    if (r == SOCKET_ERROR) return socket_error(::WSAGetLastError(), what);
    if (r == 0) return socket_error(WSAETIMEDOUT, what);
    int so_error = 0;
    int so_len = sizeof so_error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
      return socket_error(::WSAGetLastError(), what);
    }
    if (so_error != 0) return socket_error(so_error, what);
    if (FD_ISSET(s.get(), &failed)) return socket_error(WSAECONNREFUSED, what);
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(s);
  impl->peer = to_string(address);
  return TcpConnection(std::move(impl));
}

namespace {

using Clock = DeadlineClock;

// Waits until the socket is readable (or writable) or the deadline passes
// (none: no deadline). 1 ready, 0 timed out, SOCKET_ERROR on error.
int wait_ready(SOCKET s, bool for_write, Deadline deadline) {
  fd_set set, failed;
  FD_ZERO(&set);
  FD_ZERO(&failed);
  FD_SET(s, &set);
  FD_SET(s, &failed);
  timeval limit{};
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()).count();
    if (left < 0) left = 0;
    limit.tv_sec = static_cast<long>(left / 1000000);
    limit.tv_usec = static_cast<long>(left % 1000000);
  }
  int r = ::select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &failed, deadline ? &limit : nullptr);
  return r;
}

}  // namespace

IoStatus TcpConnection::send_all(std::string_view bytes, int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  while (!bytes.empty()) {
    int chunk = bytes.size() > 0x40000000u ? 0x40000000 : static_cast<int>(bytes.size());
    int n = ::send(impl_->socket.get(), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      if (err == WSAEWOULDBLOCK) {
        int r = wait_ready(impl_->socket.get(), /*for_write=*/true, deadline);
        if (r == SOCKET_ERROR) return socket_error(::WSAGetLastError(), "send to " + impl_->peer);
        if (r == 0) return socket_error(WSAETIMEDOUT, "send to " + impl_->peer);
        continue;
      }
      return socket_error(err, "send to " + impl_->peer);
    }
    if (n == 0) return socket_error(WSAECONNRESET, "send to " + impl_->peer);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus TcpConnection::shutdown_send() {
  if (::shutdown(impl_->socket.get(), SD_SEND) != 0) {
    return socket_error(::WSAGetLastError(), "shut down sending to " + impl_->peer);
  }
  return {};
}

PeerEnd TcpConnection::wait_for_peer_end(int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  char buf[4096];
  for (;;) {
    int n = ::recv(impl_->socket.get(), buf, sizeof buf, 0);
    if (n == 0) return PeerEnd::Closed;
    if (n > 0) continue;  // the peer may say something before it closes
    int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return PeerEnd::Failed;
    int r = wait_ready(impl_->socket.get(), /*for_write=*/false, deadline);
    if (r == SOCKET_ERROR) return PeerEnd::Failed;
    if (r == 0) return PeerEnd::TimedOut;
  }
}

Result<std::string, IoError> TcpConnection::receive_all(std::size_t max_bytes) {
  std::string data;
  char buf[8192];
  while (data.size() < max_bytes) {
    int n = ::recv(impl_->socket.get(), buf, static_cast<int>(std::min(sizeof buf, max_bytes - data.size())), 0);
    if (n == SOCKET_ERROR) {
      int err = ::WSAGetLastError();
      if (err == WSAEINTR) continue;
      if (err == WSAEWOULDBLOCK) {
        if (wait_ready(impl_->socket.get(), false, std::nullopt) == SOCKET_ERROR) {
          return socket_error(::WSAGetLastError(), "receive from " + impl_->peer);
        }
        continue;
      }
      return socket_error(err, "receive from " + impl_->peer);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void TcpConnection::close_with_reset() {
  linger abort{1, 0};
  ::setsockopt(impl_->socket.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  impl_->socket = Socket();
}

struct TcpListener::Impl {
  Socket socket;
  SocketAddress address;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener, IoError> TcpListener::bind_loopback(bool v6) {
  SocketAddress want;
  want.is_v6 = v6;
  if (v6) {
    want.ip[15] = 1;
  } else {
    want.ip[0] = 127;
    want.ip[3] = 1;
  }
  const std::string what = "listen on " + to_string(want);
  if (!winsock_ready()) return socket_error(WSANOTINITIALISED, what);
  Socket s(::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == INVALID_SOCKET) return socket_error(::WSAGetLastError(), what);
  sockaddr_storage storage;
  int len = to_sockaddr(want, storage);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    return socket_error(::WSAGetLastError(), what);
  }
  if (::listen(s.get(), 16) != 0) return socket_error(::WSAGetLastError(), what);
  len = sizeof storage;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return socket_error(::WSAGetLastError(), what);
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(s);
  impl->address = from_sockaddr(storage);
  return TcpListener(std::move(impl));
}

const SocketAddress& TcpListener::address() const { return impl_->address; }

Result<TcpConnection, IoError> TcpListener::accept() {
  SOCKET s = ::accept(impl_->socket.get(), nullptr, nullptr);
  if (s == INVALID_SOCKET) return socket_error(::WSAGetLastError(), "accept on " + to_string(impl_->address));
  auto impl = std::make_unique<TcpConnection::Impl>();
  impl->socket = Socket(s);
  impl->peer = "peer of " + to_string(impl_->address);
  return TcpConnection(std::move(impl));
}

}  // namespace qor::platform
