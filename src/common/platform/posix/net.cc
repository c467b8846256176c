// POSIX socket primitives for the TCP algorithms of net.cc.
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

#include "common/platform/posix/os_error.h"
#include "common/platform/sockaddr_convert.h"
#include "common/platform/socket_os.h"

namespace qor::platform::os {

namespace {
int fd(NativeSocket s) { return static_cast<int>(s); }
}  // namespace

// Closes at once by default; after set_abortive_close the same call resets the connection instead.
void close_socket(NativeSocket s) { ::close(fd(s)); }

// Must be read straight after the failing call, before any other library call can overwrite errno.
int last_socket_error() { return errno; }

IoError socket_error(int code, std::string_view what) { return os_error(code, what); }

SocketCode classify(int code) {
  // POSIX lets these two differ, though on Linux they are the same number. Codes with no case
  // here, such as ECONNREFUSED, fall through to Other.
  if (code == EAGAIN || code == EWOULDBLOCK) return SocketCode::WouldBlock;
  if (code == EINTR) return SocketCode::Interrupted;
  if (code == EINPROGRESS) return SocketCode::InProgress;
  if (code == ETIMEDOUT) return SocketCode::TimedOut;
  if (code == ECONNRESET || code == EPIPE) return SocketCode::Reset;
  return SocketCode::Other;
}

// Not a full inverse of classify: a kind other than TimedOut, even WouldBlock, becomes ECONNRESET.
int code_for(SocketCode kind) { return kind == SocketCode::TimedOut ? ETIMEDOUT : ECONNRESET; }

Result<SocketHandle, IoError> open_tcp_socket(bool v6, std::string_view what) {
  // Setting both flags at creation leaves no moment in which a child spawned by another thread
  // could inherit the socket. Non-blocking mode is what lets start_connect return before the
  // handshake ends.
  SocketHandle s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return last_os_error(what);
  return s;
}

// Gives 0 or the errno itself. EINPROGRESS is the usual answer here, not a failure: wait until the
// socket is writable, then ask pending_error how the connect ended.
int start_connect(NativeSocket s, const SocketAddress& address) {
  sockaddr_storage storage;
  const auto len = static_cast<socklen_t>(to_sockaddr(address, storage));
  return ::connect(fd(s), reinterpret_cast<sockaddr*>(&storage), len) == 0 ? 0 : errno;
}

WaitResult wait_socket(NativeSocket s, bool for_write, const Deadline& deadline, NativeHandle wake) {
  for (;;) {
    pollfd pfds[2] = {{fd(s), static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                      {fd(wake), POLLIN, 0}};
    // The remaining time is computed afresh on each pass, so interrupted polls do not stretch the
    // deadline. Without a wake handle only the first entry is passed.
    const int r = ::poll(pfds, wake == kNoHandle ? 1 : 2, deadline.remaining_ms());
    // Wake wins when both are ready. Ready also covers an error or hang-up on the socket, which
    // the next call on it reports.
    if (r > 0) return pfds[1].revents != 0 && wake != kNoHandle ? WaitResult::Woken : WaitResult::Ready;
    if (r == 0) return WaitResult::TimedOut;
    if (errno != EINTR) return WaitResult::Failed;
  }
}

std::int64_t send_some(NativeSocket s, std::string_view bytes) {
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
  return ::send(fd(s), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// 0 means the peer has finished sending (or `size` was 0); -1 with EAGAIN means nothing has
// arrived yet.
std::int64_t receive_some(NativeSocket s, char* buffer, std::size_t size) {
  return ::recv(fd(s), buffer, size, MSG_DONTWAIT);
}

int shutdown_send(NativeSocket s) { return ::shutdown(fd(s), SHUT_WR); }

// Reading SO_ERROR also clears it, so a second call can return 0 after a failed connect.
int pending_error(NativeSocket s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::optional<int> unacknowledged_bytes(NativeSocket s) {
#ifdef SIOCOUTQ
  int n = 0;
  if (::ioctl(fd(s), SIOCOUTQ, &n) == 0) return n;
#else
  (void)s;
#endif
  // No answer is not the same as zero bytes outstanding.
  return std::nullopt;
}

bool socket_endpoints(NativeSocket s, SocketAddress& local, SocketAddress& peer) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return false;
  local = from_sockaddr(storage);
  // getsockname overwrote len with the size it used, 16 for IPv4, so the full capacity is
  // restored.
  len = sizeof storage;
  // Fails on a socket that is not connected; `local` has been written by then.
  if (::getpeername(fd(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return false;
  peer = from_sockaddr(storage);
  return true;
}

void set_abortive_close(NativeSocket s) {
  // Linger on with zero seconds: close drops unsent data and sends a reset.
  linger abort{1, 0};
  ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

Result<SocketAddress, IoError> bind_and_listen(NativeSocket s, const SocketAddress& address, int backlog,
                                               std::string_view what) {
  sockaddr_storage storage;
  auto len = static_cast<socklen_t>(to_sockaddr(address, storage));
  // A listener restarted on its fixed port must not wait for the old
  // connections' TIME_WAIT to pass (Windows allows that by default).
  const int on = 1;
  (void)::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd(s), reinterpret_cast<sockaddr*>(&storage), len) != 0) return last_os_error(what);
  if (::listen(fd(s), backlog) != 0) return last_os_error(what);
  // The bound address is read back because port 0 asks the kernel to choose one, and the caller
  // needs the real number.
  len = sizeof storage;
  if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return last_os_error(what);
  return from_sockaddr(storage);
}

NativeSocket accept_one(NativeSocket listener) {
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
  // are given again.
  const int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  return s < 0 ? kNoSocket : s;
}

}  // namespace qor::platform::os
