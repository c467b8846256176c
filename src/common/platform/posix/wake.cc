// The stop's wakeup on POSIX: a non-blocking pipe whose read end becomes
// readable with the first request and stays so.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <qor/error.h>

#include "common/platform/posix/os_error.h"
#include "common/platform/wake_os.h"

namespace qor {

// Turns a stop request into something a thread can sleep on: a request sets the flag and then
// writes a byte to the pipe, and waiters poll the read end but take their answer from the flag.
// Waiting never reads the pipe, so one request wakes all waiters until a clear drains it.
struct StopSource::Wake {
  int read_end = -1;
  int write_end = -1;
  ~Wake() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

StopSource::StopSource() : wake_(std::make_unique<Wake>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw FatalError("cannot make a stop's wakeup pipe", platform::last_os_error("pipe2").describe());
  }
  wake_->read_end = fds[0];
  wake_->write_end = fds[1];
}

StopSource::~StopSource() = default;

void StopSource::request() noexcept {
  // Set before the write, so that a waiter woken by the byte finds the flag already true.
  flag_.store(true);
  // write(2) is async-signal-safe; a full pipe is readable already.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(wake_->write_end, &byte, 1);
  // A signal handler may have interrupted code that has yet to read errno.
  errno = saved;
}

}  // namespace qor

namespace qor {

platform::os::NativeHandle StopWake::pollable(const StopSource& stop) { return stop.wake_->read_end; }
platform::os::NativeHandle StopWake::event(const StopSource& stop) { return stop.wake_->read_end; }

void StopWake::clear(StopSource& stop) {
  stop.flag_.store(false);
  char buffer[64];
  // Ends when the non-blocking read finds the pipe empty: 100 pending bytes take reads of 64 and
  // 36, then one that fails.
  while (::read(stop.wake_->read_end, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace qor

namespace qor::platform {

namespace {
bool wait_for_any(const StopSource& a, const StopSource* b, const Deadline& deadline) {
  auto any = [&] { return a.requested() || (b && b->requested()); };
  for (;;) {
    if (any()) return true;
    pollfd pfds[2] = {{static_cast<int>(WakeAccess::pollable(a)), POLLIN, 0},
                      {b ? static_cast<int>(WakeAccess::pollable(*b)) : -1, POLLIN, 0}};
    // The time left is computed anew after EINTR, so signals do not lengthen the wait.
    const int r = ::poll(pfds, b ? 2 : 1, deadline.remaining_ms());
    if (r < 0 && errno == EINTR) continue;
    // A request that lands just as the poll times out still counts.
    return any();
  }
}
}  // namespace

bool wait_for_stop(const StopSource& stop, const Deadline& deadline) { return wait_for_any(stop, nullptr, deadline); }

bool wait_for_either(const StopSource& a, const StopSource& b, const Deadline& deadline) {
  return wait_for_any(a, &b, deadline);
}

}  // namespace qor::platform
