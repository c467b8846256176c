// Winsock primitives for the TCP algorithms of net.cc.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/platform/sockaddr_convert.h"
#include "common/platform/socket_os.h"
#include "common/platform/windows/win.h"

namespace qor::platform::os {

namespace {

SOCKET sock(NativeSocket s) { return static_cast<SOCKET>(s); }

// Winsock is started once per process, on first use, and left running.
bool winsock_ready() {
  // The static is initialised once even when several threads arrive together, and its result is
  // kept: after a failed WSAStartup, later calls return false without trying again.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Non-blocking, not inherited by children.
NativeSocket make_nonblocking(SOCKET s) {
  // An invalid socket passes through before any other call is made, so the last error still says
  // why WSASocketW or accept failed.
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nonblocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    // closesocket may overwrite the thread's last error, so the code from ioctlsocket is saved and
    // put back for the caller to read.
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return kNoSocket;
  }
  return static_cast<NativeSocket>(s);
}

}  // namespace

void close_socket(NativeSocket s) { ::closesocket(sock(s)); }

int last_socket_error() { return ::WSAGetLastError(); }

IoError socket_error(int code, std::string_view what) {
  return win_error(static_cast<DWORD>(code), what, ErrorDomain::Winsock);
}

SocketCode classify(int code) {
  if (code == WSAEWOULDBLOCK) return SocketCode::WouldBlock;
  if (code == WSAEINTR) return SocketCode::Interrupted;
  if (code == WSAEINPROGRESS) return SocketCode::InProgress;
  if (code == WSAETIMEDOUT) return SocketCode::TimedOut;
  if (code == WSAECONNRESET || code == WSAECONNABORTED) return SocketCode::Reset;
  return SocketCode::Other;
}

// Not a full inverse of classify: every kind except TimedOut becomes WSAECONNRESET, even
// WouldBlock.
int code_for(SocketCode kind) { return kind == SocketCode::TimedOut ? WSAETIMEDOUT : WSAECONNRESET; }

Result<SocketHandle, IoError> open_tcp_socket(bool v6, std::string_view what) {
  // WSAStartup returns its error instead of leaving it for WSAGetLastError, and winsock_ready
  // keeps only a bool, so the code is given outright.
  if (!winsock_ready()) return socket_error(WSANOTINITIALISED, what);
  SocketHandle s(make_nonblocking(::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (s.get() == kNoSocket) return socket_error(::WSAGetLastError(), what);
  return s;
}

// Returns 0 when connected at once, otherwise the Winsock code. On a non-blocking socket
// WSAEWOULDBLOCK means the connect is under way, and wait_socket with for_write set then tells how
// it ended.
int start_connect(NativeSocket s, const SocketAddress& address) {
  sockaddr_storage storage;
  const int len = to_sockaddr(address, storage);
  return ::connect(sock(s), reinterpret_cast<sockaddr*>(&storage), len) == 0 ? 0 : ::WSAGetLastError();
}

WaitResult wait_socket(NativeSocket s, bool for_write, const Deadline& deadline, NativeHandle wake) {
  // select, not WSAPoll: before Windows 10 2004 WSAPoll does not report a
  // refused non-blocking connect, which would turn into the full time-out.
  // A failed connect shows in the exception set: Failed, with its error.
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(sock(s), &ready);
  FD_SET(sock(s), &failed);
  // The stop's datagram socket: readable once the stop is requested.
  fd_set woken;
  FD_ZERO(&woken);
  if (wake != kNoHandle) FD_SET(sock(wake), &woken);
  timeval limit{};
  const std::int64_t left_us = deadline.remaining_us();
  // A negative remainder means no deadline, and select gets a null limit and waits without end.
  // Otherwise 2500000 us becomes 2 s and 500000 us, and 0 makes select a mere poll.
  if (left_us >= 0) {
    limit.tv_sec = static_cast<long>(left_us / 1000000);
    limit.tv_usec = static_cast<long>(left_us % 1000000);
  }
  fd_set* read_set = &ready;
  // Waiting to write, the read set holds only the wake socket, or is null without one. Waiting to
  // read, the wake socket joins s in ready, so read_set is the set to test for it in both cases.
  if (for_write) read_set = wake != kNoHandle ? &woken : nullptr;
  if (!for_write && wake != kNoHandle) FD_SET(sock(wake), &ready);
  const int r = ::select(0, read_set, for_write ? &ready : nullptr, &failed, left_us >= 0 ? &limit : nullptr);
  if (r == SOCKET_ERROR) return WaitResult::Failed;
  if (r == 0) return WaitResult::TimedOut;
  // select leaves only the signalled sockets in the sets. The wake socket is tested first, so a
  // requested stop wins over a socket that is ready or failed at the same moment.
  if (wake != kNoHandle && FD_ISSET(sock(wake), read_set)) return WaitResult::Woken;
  if (FD_ISSET(sock(s), &failed)) {
    // The exception set says only that something failed; the reason is in SO_ERROR. Should that
    // read 0, WSAECONNREFUSED stands in, so that Failed comes with a nonzero last error.
    const int err = pending_error(s);
    ::WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
    return WaitResult::Failed;
  }
  return WaitResult::Ready;
}

std::int64_t send_some(NativeSocket s, std::string_view bytes) {
  // send takes an int, which a larger size would overflow, so one call offers at most 1 GiB. The
  // result may be smaller than the input, and the caller must send the rest.
  const int chunk = bytes.size() > 0x40000000u ? 0x40000000 : static_cast<int>(bytes.size());
  const int n = ::send(sock(s), bytes.data(), chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::int64_t receive_some(NativeSocket s, char* buffer, std::size_t size) {
  const int chunk = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  // For a nonzero size, 0 means the peer has ended its side, while -1 leaves the reason in
  // last_socket_error.
  const int n = ::recv(sock(s), buffer, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int shutdown_send(NativeSocket s) { return ::shutdown(sock(s), SD_SEND) == 0 ? 0 : -1; }

// If getsockopt itself fails, its own error is returned, so 0 means that the query worked and
// found nothing. Reading SO_ERROR also resets it, so a second call may return 0.
int pending_error(NativeSocket s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return ::WSAGetLastError();
  }
  return err;
}

// Nullopt means the count is unknown, which differs from 0 bytes outstanding.
std::optional<int> unacknowledged_bytes(NativeSocket /*s*/) { return std::nullopt; }

bool socket_endpoints(NativeSocket s, SocketAddress& local, SocketAddress& peer) {
  sockaddr_storage storage{};
  int len = sizeof storage;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return false;
  local = from_sockaddr(storage);
  // getsockname has cut len down to the size of the address it wrote, so it is reset for the next
  // call. If getpeername then fails, local has already been changed.
  len = sizeof storage;
  if (::getpeername(sock(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return false;
  peer = from_sockaddr(storage);
  return true;
}

void set_abortive_close(NativeSocket s) {
  // Linger on with a time of 0 makes closesocket drop unsent data and reset the connection, so
  // this must be set before close_socket.
  linger abort{1, 0};
  ::setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
}

Result<SocketAddress, IoError> bind_and_listen(NativeSocket s, const SocketAddress& address, int backlog,
                                               std::string_view what) {
  sockaddr_storage storage;
  int len = to_sockaddr(address, storage);
  // No other program may bind the same port beside us (with SO_REUSEADDR)
  // and take connections meant for us.
  const BOOL exclusive = TRUE;
  (void)::setsockopt(sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  if (::bind(sock(s), reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    return socket_error(::WSAGetLastError(), what);
  }
  if (::listen(sock(s), backlog) != 0) return socket_error(::WSAGetLastError(), what);
  // With port 0, bind picks a free port, so the real address is read back from the socket. len
  // held the input's length and must first give the whole buffer again.
  len = sizeof storage;
  if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return socket_error(::WSAGetLastError(), what);
  }
  return from_sockaddr(storage);
}

// kNoSocket covers a failed accept, including WSAEWOULDBLOCK when no connection is queued, as well
// as a failed switch to non-blocking; last_socket_error tells them apart.
NativeSocket accept_one(NativeSocket listener) {
  return make_nonblocking(::accept(sock(listener), nullptr, nullptr));
}

}  // namespace qor::platform::os
