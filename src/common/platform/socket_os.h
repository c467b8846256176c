// The few socket primitives that differ between POSIX sockets and Winsock.
// The TCP algorithms (connect with a deadline, send all, half-close, wait for
// the peer's end) are written once over these, in net.cc. Internal to the
// platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <qor/error.h>
#include "common/platform/deadline.h"
#include "common/platform/native_handle.h"
#include "common/platform/net.h"

namespace qor::platform::os {

// A socket as the OS names it: an int on POSIX, a SOCKET on Windows.
using NativeSocket = NativeHandle;
inline constexpr NativeSocket kNoSocket = kNoHandle;

// Closes without shutdown.
void close_socket(NativeSocket s);

// Owns one socket.
using SocketHandle = UniqueNative<&close_socket>;

// The last socket error of this thread (errno; WSAGetLastError).
int last_socket_error();

// "<what>: <system text> (os error N)".
IoError socket_error(int code, std::string_view what);

// Error codes the algorithms act on.
enum class SocketCode { WouldBlock, Interrupted, InProgress, TimedOut, Reset, Other };
SocketCode classify(int code);
int code_for(SocketCode kind);  // TimedOut and Reset only

// A new TCP socket that is non-blocking and not inherited by children.
Result<SocketHandle, IoError> open_tcp_socket(bool v6, std::string_view what);

// Starts a connect: 0 when it completed at once, else the error code (an
// in-progress code when the handshake goes on).
int start_connect(NativeSocket s, const SocketAddress& address);

// Waits until the socket is ready to read (or write), `wake` (a stop's
// pollable object, or kNoHandle) is ready, or the deadline passes. A failed
// connect gives Ready or Failed; either way the error is then known
// (pending_error, or last_socket_error after Failed).
enum class WaitResult { Ready, TimedOut, Failed, Woken };
WaitResult wait_socket(NativeSocket s, bool for_write, const Deadline& deadline, NativeHandle wake = kNoHandle);

// One non-blocking send or receive: the bytes moved, or -1 with the error in
// last_socket_error(). A send never raises SIGPIPE.
std::int64_t send_some(NativeSocket s, std::string_view bytes);
std::int64_t receive_some(NativeSocket s, char* buffer, std::size_t size);

// Ends our sending side: 0, or -1 with last_socket_error().
int shutdown_send(NativeSocket s);

// The socket's pending error (SO_ERROR), or the error of asking for it.
int pending_error(NativeSocket s);

// Bytes sent but not yet acknowledged by the peer, where the OS tells
// (Linux); nothing elsewhere.
std::optional<int> unacknowledged_bytes(NativeSocket s);

// The socket's own address and its peer's (getsockname, getpeername).
bool socket_endpoints(NativeSocket s, SocketAddress& local, SocketAddress& peer);

// Makes the next close a reset instead of an orderly end.
void set_abortive_close(NativeSocket s);

// Binds to `address`, listens with room for `backlog` connections not yet
// accepted, and returns the address bound (its port chosen by the OS when 0
// was asked).
Result<SocketAddress, IoError> bind_and_listen(NativeSocket s, const SocketAddress& address, int backlog,
                                               std::string_view what);

// Accepts one connection that is waiting (the listener is non-blocking):
// a new non-blocking socket, or -1 with last_socket_error().
NativeSocket accept_one(NativeSocket listener);

}  // namespace qor::platform::os
