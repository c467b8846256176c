#include "common/platform/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/console_os.h"
#include "common/platform/wake_os.h"

namespace qor::platform {

bool output_is_pipe() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool wait_output_reader_gone(const StopSource& stop) {
  if (!output_is_pipe()) return false;
  for (;;) {
    if (stop.requested()) return false;
    // Asked for no event: the write end of a pipe reports POLLERR once its
    // last reader has closed, whether or not it is writable.
    pollfd pfds[2] = {{STDOUT_FILENO, 0, 0}, {static_cast<int>(WakeAccess::pollable(stop)), POLLIN, 0}};
    const int r = ::poll(pfds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (pfds[0].revents & (POLLERR | POLLHUP)) return true;
    if (pfds[0].revents & POLLNVAL) return false;
  }
}

namespace os {

long read_input(char* buffer, std::size_t size, const StopSource& stop) {
  for (;;) {
    if (stop.requested()) return -1;
    pollfd pfds[2] = {{STDIN_FILENO, POLLIN, 0}, {static_cast<int>(WakeAccess::pollable(stop)), POLLIN, 0}};
    const int r = ::poll(pfds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || stop.requested()) return -1;
    if (pfds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

void cancel_input_read() {}  // the stop's wakeup ends the poll

}  // namespace os

}  // namespace qor::platform
