#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>  // SIOCOUTQ
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/platform/deadline.h"
#include "common/platform/net.h"
#include "common/platform/sockaddr_convert.h"
#include "common/platform/posix/os_error.h"

namespace qor::platform {

namespace {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);  // close without shutdown
  }
  int get() const { return fd_; }

 private:
  int fd_;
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
  Socket s(::socket(address.is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return last_os_error(what);
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) < 0) return last_os_error(what);

  sockaddr_storage storage;
  auto len = static_cast<socklen_t>(to_sockaddr(address, storage));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    if (errno != EINPROGRESS) return last_os_error(what);
    pollfd pfd{s.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return last_os_error(what);
    if (r == 0) return os_error(ETIMEDOUT, what);
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return last_os_error(what);
    if (err != 0) return os_error(err, what);
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(s);
  impl->peer = to_string(address);
  return TcpConnection(std::move(impl));
}

namespace {

using Clock = DeadlineClock;

// Waits until the socket is ready for `events` or the deadline passes (none:
// no deadline). 1 ready, 0 timed out, -1 error (errno set).
int wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : r;
  }
}

}  // namespace

IoStatus TcpConnection::send_all(std::string_view bytes, int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    ssize_t n = ::send(impl_->socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int r = wait_ready(impl_->socket.get(), POLLOUT, deadline);
        if (r < 0) return last_os_error("send to " + impl_->peer);
        if (r == 0) return os_error(ETIMEDOUT, "send to " + impl_->peer);
        continue;
      }
      return last_os_error("send to " + impl_->peer);
    }
    if (n == 0) return os_error(EPIPE, "send to " + impl_->peer);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus TcpConnection::shutdown_send() {
  if (::shutdown(impl_->socket.get(), SHUT_WR) != 0) return last_os_error("shut down sending to " + impl_->peer);
  return {};
}

namespace {

// An end of stream can arrive before the reset that our unread bytes provoke
// (the peer closed before they reached it), most of all on a busy machine.
// So the end counts as orderly only once the peer has acknowledged all we
// sent, our end of stream included; a reset meanwhile is a failure.
PeerEnd confirm_orderly_end(int fd, Deadline deadline) {
#ifdef SIOCOUTQ
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return PeerEnd::Failed;
    if (deadline && Clock::now() >= *deadline) return PeerEnd::TimedOut;
    ::usleep(1000);
  }
#else
  (void)deadline;
#endif
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return PeerEnd::Failed;
  return PeerEnd::Closed;
}

}  // namespace

PeerEnd TcpConnection::wait_for_peer_end(int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(impl_->socket.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return confirm_orderly_end(impl_->socket.get(), deadline);
    if (n > 0) continue;  // the peer may say something before it closes
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PeerEnd::Failed;
    int r = wait_ready(impl_->socket.get(), POLLIN, deadline);
    if (r < 0) return PeerEnd::Failed;
    if (r == 0) return PeerEnd::TimedOut;
  }
}

Result<std::string, IoError> TcpConnection::receive_all(std::size_t max_bytes) {
  std::string data;
  char buf[8192];
  while (data.size() < max_bytes) {
    ssize_t n = ::recv(impl_->socket.get(), buf, std::min(sizeof buf, max_bytes - data.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (wait_ready(impl_->socket.get(), POLLIN, std::nullopt) < 0) return last_os_error("receive from " + impl_->peer);
        continue;
      }
      return last_os_error("receive from " + impl_->peer);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void TcpConnection::close_with_reset() {
  linger abort{1, 0};
  ::setsockopt(impl_->socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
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
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return last_os_error(what);
  sockaddr_storage storage;
  auto len = static_cast<socklen_t>(to_sockaddr(want, storage));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) return last_os_error(what);
  if (::listen(s.get(), 16) != 0) return last_os_error(what);
  len = sizeof storage;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return last_os_error(what);
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(s);
  impl->address = from_sockaddr(storage);
  return TcpListener(std::move(impl));
}

const SocketAddress& TcpListener::address() const { return impl_->address; }

Result<TcpConnection, IoError> TcpListener::accept() {
  int fd;
  do {
    fd = ::accept4(impl_->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error("accept on " + to_string(impl_->address));
  auto impl = std::make_unique<TcpConnection::Impl>();
  impl->socket = Socket(fd);
  impl->peer = "peer of " + to_string(impl_->address);
  return TcpConnection(std::move(impl));
}

}  // namespace qor::platform
