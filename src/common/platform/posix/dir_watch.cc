// Folder notices on POSIX: inotify on Linux, waited for with poll beside the
// stop's pipe. Elsewhere there are none, and the caller looks on a timer.
#include "common/platform/dir_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include "common/platform/wake_os.h"

namespace qor::platform {

// Owns the inotify descriptor. Closing it also drops the watch, so the early returns in open()
// need no cleanup of their own.
struct DirWatch::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

DirWatch::DirWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

std::optional<DirWatch> DirWatch::open(const std::filesystem::path& dir) {
#ifdef __linux__
  auto impl = std::make_unique<Impl>();
  // Non-blocking, because wait() reads until nothing is left; a blocking descriptor would hang on
  // the last read.
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) return std::nullopt;
  // IN_CLOSE_WRITE reports a file once its writer closes it, not at each write. IN_ONLYDIR makes
  // the call fail when the path is not a folder.
  constexpr std::uint32_t kChanges = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                     IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(impl->fd, dir.c_str(), kChanges) < 0) return std::nullopt;
  return DirWatch(std::move(impl));
#else
  (void)dir;
  return std::nullopt;
#endif
}

DirWatch::Woke DirWatch::wait(const Deadline& deadline, const StopSource& stop) {
#ifdef __linux__
  for (;;) {
    if (stop.requested()) return Woke::Stopped;
    pollfd pfds[2] = {{impl_->fd, POLLIN, 0}, {static_cast<int>(WakeAccess::pollable(stop)), POLLIN, 0}};
    // The remaining time is taken anew on each pass, so interrupted polls do not restart the full
    // wait.
    const int r = ::poll(pfds, 2, deadline.remaining_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Woke::Lost;
    if (r == 0) return Woke::TimedOut;
    // A stop wins over folder notices that arrived together with it; those stay unread.
    if (pfds[1].revents != 0) return Woke::Stopped;
    // Takes every notice waiting; the folder gone ends the watch.
    bool lost = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(impl_->fd, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // After a queue overflow some notices are missing, so the watch counts as lost just as
        // when the folder itself goes.
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) lost = true;
        // Events vary in size: `len` counts the padded name bytes that follow the fixed header.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return lost ? Woke::Lost : Woke::Changed;
  }
#else
  // Without inotify this only sleeps until the stop or the deadline.
  return wait_for_stop(stop, deadline) ? Woke::Stopped : Woke::TimedOut;
#endif
}

}  // namespace qor::platform
