// The stop's wakeup on Windows: a manual-reset event, for waits on handles
// (a folder's change notification), and a loopback datagram socket sent one
// datagram, for waits on sockets (select). Both stay ready once set.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <qor/error.h>

#include "common/platform/wake_os.h"
#include "common/platform/windows/win.h"

namespace qor {

// The initial values mean "not made yet". When the StopSource constructor throws halfway, wake_ is
// already built and is destroyed, so this destructor closes just what was made by then.
struct StopSource::Wake {
  HANDLE event = nullptr;
  SOCKET socket = INVALID_SOCKET;
  ~Wake() {
    if (event) ::CloseHandle(event);
    if (socket != INVALID_SOCKET) ::closesocket(socket);
  }
};

namespace {
[[noreturn]] void fail(const char* step, DWORD code, ErrorDomain domain = ErrorDomain::Win32) {
  throw FatalError("cannot make a stop's wakeup", platform::win_error(code, step, domain).describe());
}
}  // namespace

StopSource::StopSource() : wake_(std::make_unique<Wake>()) {
  // WSAStartup runs once, for the first StopSource. Its result is kept, so after a failure each
  // later construction throws as well.
  static const bool winsock = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsock) fail("WSAStartup", WSANOTINITIALISED, ErrorDomain::Winsock);
  wake_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake_->event) fail("CreateEvent", ::GetLastError());
  // A datagram socket connected to itself: a send makes it readable.
  wake_->socket = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (wake_->socket == INVALID_SOCKET) fail("socket", ::WSAGetLastError(), ErrorDomain::Winsock);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The port is left at 0, so bind picks a free one; getsockname writes that port back into
  // address, and connect then aims the socket at itself. The three calls work in this order only.
  if (::bind(wake_->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(wake_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(wake_->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind a loopback datagram socket", ::WSAGetLastError(), ErrorDomain::Winsock);
  }
  // Without this, the recv loop in StopWake::clear would block once the queue is empty instead of
  // ending.
  u_long nonblocking = 1;
  ::ioctlsocket(wake_->socket, FIONBIO, &nonblocking);
}

StopSource::~StopSource() = default;

void StopSource::request() noexcept {
  // The flag is set before the wakeups: wait_for_any reads it again after waking, and would return
  // false if it could be woken before the flag was set.
  flag_.store(true);
  ::SetEvent(wake_->event);
  const char byte = 1;
  (void)::send(wake_->socket, &byte, 1, 0);
}

}  // namespace qor

namespace qor {

// This handle and the one from event are borrowed: the StopSource closes both, so they must not be
// used after it is gone.
platform::os::NativeHandle StopWake::pollable(const StopSource& stop) {
  return static_cast<platform::os::NativeHandle>(stop.wake_->socket);
}
platform::os::NativeHandle StopWake::event(const StopSource& stop) {
  return reinterpret_cast<platform::os::NativeHandle>(stop.wake_->event);
}

void StopWake::clear(StopSource& stop) {
  stop.flag_.store(false);
  ::ResetEvent(stop.wake_->event);
  // Each request sends its own one-byte datagram, so several may be queued. One left behind would
  // keep the socket readable after the clear.
  char buffer[64];
  while (::recv(stop.wake_->socket, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace qor

namespace qor::platform {

namespace {
bool wait_for_any(const StopSource& a, const StopSource* b, const Deadline& deadline) {
  if (a.requested() || (b && b->requested())) return true;
  const HANDLE events[2] = {reinterpret_cast<HANDLE>(WakeAccess::event(a)),
                            b ? reinterpret_cast<HANDLE>(WakeAccess::event(*b)) : nullptr};
  // A negative remainder means no time limit.
  const int ms = deadline.remaining_ms();
  (void)::WaitForMultipleObjects(b ? 2 : 1, events, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  // The flags decide, not the wait's result: a timeout gives false, but a stop that arrives just
  // as the time runs out still gives true.
  return a.requested() || (b && b->requested());
}
}  // namespace

bool wait_for_stop(const StopSource& stop, const Deadline& deadline) { return wait_for_any(stop, nullptr, deadline); }

bool wait_for_either(const StopSource& a, const StopSource& b, const Deadline& deadline) {
  return wait_for_any(a, &b, deadline);
}

}  // namespace qor::platform
