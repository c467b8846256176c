// Folder notices on Windows: a change notification, waited for beside the
// stop's event.
#include "common/platform/dir_watch.h"

#include <windows.h>

#include "common/platform/wake_os.h"

namespace qor::platform {

struct DirWatch::Impl {
  HANDLE change = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
  }
};

DirWatch::DirWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;
DirWatch::~DirWatch() = default;

std::optional<DirWatch> DirWatch::open(const std::filesystem::path& dir) {
  auto impl = std::make_unique<Impl>();
  impl->change = ::FindFirstChangeNotificationW(
      dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
  if (impl->change == INVALID_HANDLE_VALUE) return std::nullopt;
  return DirWatch(std::move(impl));
}

DirWatch::Woke DirWatch::wait(const Deadline& deadline, const StopSource& stop) {
  if (stop.requested()) return Woke::Stopped;
  // The change handle comes first, and when both handles are ready WaitForMultipleObjects reports
  // the lower index. That is why stop.requested() is asked again after the wait: a stop that
  // arrives together with a change still wins.
  const HANDLE handles[2] = {impl_->change, reinterpret_cast<HANDLE>(WakeAccess::event(stop))};
  const int ms = deadline.remaining_ms();
  // A negative remaining_ms() stands for no deadline and becomes INFINITE; cast straight to DWORD
  // it would be some huge number of milliseconds instead.
  const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  if (r == WAIT_OBJECT_0 + 1 || stop.requested()) return Woke::Stopped;
  if (r == WAIT_TIMEOUT) return Woke::TimedOut;
  // Other results, such as WAIT_FAILED, mean the notification can no longer be relied on.
  if (r != WAIT_OBJECT_0) return Woke::Lost;
  // Armed again for the next change; a folder that went cannot be.
  return ::FindNextChangeNotification(impl_->change) ? Woke::Changed : Woke::Lost;
}

}  // namespace qor::platform
