#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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
  if (::fcntl(s.get(), F_SETFL, flags) < 0) return last_os_error(what);
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(s);
  impl->peer = to_string(address);
  return TcpConnection(std::move(impl));
}

IoStatus TcpConnection::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    ssize_t n = ::send(impl_->socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error("send to " + impl_->peer);
    }
    if (n == 0) return os_error(EPIPE, "send to " + impl_->peer);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string, IoError> TcpConnection::receive_all(std::size_t max_bytes) {
  std::string data;
  char buf[8192];
  while (data.size() < max_bytes) {
    ssize_t n = ::recv(impl_->socket.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error("receive from " + impl_->peer);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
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
