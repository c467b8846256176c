// Notice of changes in one folder (a file made, renamed into it, written or
// removed), waited for beside a stop: inotify on Linux, a change
// notification on Windows. Internal to the library (the listener watches its
// perch through it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/platform/deadline.h"
#include <qor/stop.h>

namespace qor::platform {

class DirWatch {
 public:
  // Watches `dir`; nothing when the OS gives no notice there (no such
  // folder, a file system without notices, a limit on watches reached), so
  // that the caller looks on a timer instead.
  static std::optional<DirWatch> open(const std::filesystem::path& dir);

  DirWatch(DirWatch&&) noexcept;
  DirWatch& operator=(DirWatch&&) noexcept;
  ~DirWatch();

  // Changed: something changed since the last wait (the notices are taken).
  // Lost: the watch ended (the folder was removed or moved): open another.
  enum class Woke { Changed, Stopped, TimedOut, Lost };
  Woke wait(const Deadline& deadline, const StopSource& stop);

 private:
  struct Impl;
  explicit DirWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::platform
