// The TCP algorithms, written once over the per-OS socket primitives.
#include "common/platform/net.h"

#include <algorithm>

#include "common/platform/socket_os.h"
#include "common/platform/wake_os.h"
#include "common/platform/system.h"

namespace qor::platform {

using os::SocketCode;
using os::WaitResult;

struct TcpConnection::Impl {
  os::SocketHandle socket;
  std::string peer;
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;
TcpConnection::~TcpConnection() = default;

namespace {

IoError timed_out(std::string_view what) { return os::socket_error(os::code_for(SocketCode::TimedOut), what); }

os::NativeHandle wake_of(const StopSource* stop) {
  return stop ? WakeAccess::pollable(*stop) : os::kNoHandle;
}

// Waits for the socket after an operation said "would block": success when
// it is ready or the stop was requested (the caller looks), else the error
// to report.
IoStatus wait_after_would_block(os::NativeSocket s, bool for_write, const Deadline& deadline,
                                const std::string& what, const StopSource* stop = nullptr) {
  switch (os::wait_socket(s, for_write, deadline, wake_of(stop))) {
    case WaitResult::Ready:
    case WaitResult::Woken: return {};
    case WaitResult::TimedOut: return timed_out(what);
    case WaitResult::Failed: break;
  }
  return os::socket_error(os::last_socket_error(), what);
}

// After a send, receive or accept failed with `err`: success when it is to
// be tried again (it was interrupted, or the socket has become ready), else
// the error to report.
IoStatus ready_to_retry(os::NativeSocket s, int err, bool for_write, const Deadline& deadline,
                        const std::string& what, const StopSource* stop = nullptr) {
  switch (os::classify(err)) {
    case SocketCode::Interrupted: return {};
    case SocketCode::WouldBlock: return wait_after_would_block(s, for_write, deadline, what, stop);
    default: return os::socket_error(err, what);
  }
}

}  // namespace

Result<TcpConnection, IoError> TcpConnection::connect(const SocketAddress& address, const Deadline& deadline) {
  const std::string what = "connect " + to_string(address);
  const SocketAddress target = unmapped(address);
  auto socket = os::open_tcp_socket(target.is_v6, what);
  if (!socket) return socket.error();
  const os::NativeSocket s = socket.value().get();
  if (int rc = os::start_connect(s, target); rc != 0) {
    const SocketCode kind = os::classify(rc);
    if (kind != SocketCode::InProgress && kind != SocketCode::WouldBlock) return os::socket_error(rc, what);
    if (auto st = wait_after_would_block(s, /*for_write=*/true, deadline, what); !st) return st.error();
    if (int err = os::pending_error(s); err != 0) return os::socket_error(err, what);
  }
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(socket.value());
  impl->peer = to_string(address);
  return TcpConnection(std::move(impl));
}

IoStatus TcpConnection::send_all(std::string_view bytes, const Deadline& deadline) {
  const std::string what = "send to " + impl_->peer;
  const os::NativeSocket s = impl_->socket.get();
  while (!bytes.empty()) {
    // Checked on every pass: a peer that reads slowly but steadily cannot
    // stretch the send past its deadline either.
    if (deadline.expired()) return timed_out(what);
    const std::int64_t n = os::send_some(s, bytes);
    if (n < 0) {
      if (auto st = ready_to_retry(s, os::last_socket_error(), /*for_write=*/true, deadline, what); !st) return st;
      continue;
    }
    if (n == 0) return os::socket_error(os::code_for(SocketCode::Reset), what);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus TcpConnection::shutdown_send() {
  if (os::shutdown_send(impl_->socket.get()) != 0) {
    return os::socket_error(os::last_socket_error(), "shut down sending to " + impl_->peer);
  }
  return {};
}

namespace {

// An end of stream can arrive before the reset that our unread bytes provoke
// (the peer closed before they reached it), most of all on a busy machine.
// So, where the OS can tell, the end counts as orderly only once the peer has
// acknowledged all we sent, our end of stream included; a reset meanwhile is
// a failure.
PeerEnd confirm_orderly_end(os::NativeSocket s, const Deadline& deadline) {
  for (;;) {
    const std::optional<int> unacknowledged = os::unacknowledged_bytes(s);
    if (!unacknowledged || *unacknowledged == 0) break;
    if (os::pending_error(s) != 0) return PeerEnd::Failed;
    if (deadline.expired()) return PeerEnd::TimedOut;
    sleep_ms(1);
  }
  return os::pending_error(s) != 0 ? PeerEnd::Failed : PeerEnd::Closed;
}

}  // namespace

PeerEnd TcpConnection::wait_for_peer_end(const Deadline& deadline) {
  const os::NativeSocket s = impl_->socket.get();
  char buffer[4096];
  for (;;) {
    // Checked on every pass, also while the peer keeps sending: a peer that
    // writes faster than we read must not hold us past the deadline.
    if (deadline.expired()) return PeerEnd::TimedOut;
    const std::int64_t n = os::receive_some(s, buffer, sizeof buffer);
    if (n == 0) return confirm_orderly_end(s, deadline);
    if (n > 0) continue;  // the peer may say something before it closes
    const SocketCode kind = os::classify(os::last_socket_error());
    if (kind == SocketCode::Interrupted) continue;
    if (kind != SocketCode::WouldBlock) return PeerEnd::Failed;
    switch (os::wait_socket(s, /*for_write=*/false, deadline)) {
      case WaitResult::Ready:
      case WaitResult::Woken: break;  // no stop given: never
      case WaitResult::TimedOut: return PeerEnd::TimedOut;
      case WaitResult::Failed: return PeerEnd::Failed;
    }
  }
}

Result<std::optional<std::size_t>, IoError> TcpConnection::receive_some(char* buffer, std::size_t size,
                                                                         const Deadline& deadline,
                                                                         const StopSource* stop) {
  const std::string what = "receive from " + impl_->peer;
  const os::NativeSocket s = impl_->socket.get();
  for (;;) {
    if (stop && stop->requested()) return std::optional<std::size_t>();
    const std::int64_t n = os::receive_some(s, buffer, size);
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    const int err = os::last_socket_error();
    switch (os::classify(err)) {
      case SocketCode::Interrupted: continue;
      case SocketCode::WouldBlock: break;
      default: return os::socket_error(err, what);
    }
    switch (os::wait_socket(s, /*for_write=*/false, deadline, wake_of(stop))) {
      case WaitResult::Ready: break;
      case WaitResult::TimedOut:
      case WaitResult::Woken: return std::optional<std::size_t>();
      case WaitResult::Failed: return os::socket_error(os::last_socket_error(), what);
    }
  }
}

Result<std::string, IoError> receive_all(TcpConnection& connection, std::size_t max_bytes, const Deadline& deadline) {
  std::string data;
  char buffer[8192];
  while (data.size() < max_bytes) {
    if (deadline.expired()) return timed_out("receive");
    auto n = connection.receive_some(buffer, std::min(sizeof buffer, max_bytes - data.size()), deadline);
    if (!n) return n.error();
    if (!n.value()) return timed_out("receive");
    if (*n.value() == 0) break;
    data.append(buffer, *n.value());
  }
  return data;
}

std::optional<TcpConnection::Endpoints> TcpConnection::endpoints() const {
  Endpoints ends;
  if (!impl_->socket.valid() || !os::socket_endpoints(impl_->socket.get(), ends.local, ends.peer)) return std::nullopt;
  return ends;
}

void TcpConnection::close_with_reset() {
  os::set_abortive_close(impl_->socket.get());
  impl_->socket.reset();
}

struct TcpListener::Impl {
  os::SocketHandle socket;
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
  return bind(want, 16);
}

Result<TcpListener, IoError> TcpListener::bind(const SocketAddress& want, int backlog) {
  const std::string what = "listen on " + to_string(want);
  auto socket = os::open_tcp_socket(want.is_v6, what);
  if (!socket) return socket.error();
  auto bound = os::bind_and_listen(socket.value().get(), want, backlog, what);
  if (!bound) return bound.error();
  auto impl = std::make_unique<Impl>();
  impl->socket = std::move(socket.value());
  impl->address = bound.value();
  return TcpListener(std::move(impl));
}

const SocketAddress& TcpListener::address() const { return impl_->address; }

Result<TcpConnection, IoError> TcpListener::accept(const Deadline& deadline, const StopSource* stop) {
  const std::string what = "accept on " + to_string(impl_->address);
  const os::NativeSocket listener = impl_->socket.get();
  for (;;) {
    if (deadline.expired() || (stop && stop->requested())) return timed_out(what);
    os::SocketHandle accepted(os::accept_one(listener));
    if (accepted.get() != os::kNoSocket) {
      auto impl = std::make_unique<TcpConnection::Impl>();
      impl->socket = std::move(accepted);
      impl->peer = "peer of " + to_string(impl_->address);
      return TcpConnection(std::move(impl));
    }
    if (auto st = ready_to_retry(listener, os::last_socket_error(), /*for_write=*/false, deadline, what, stop);
        !st) {
      return st.error();
    }
  }
}

}  // namespace qor::platform
