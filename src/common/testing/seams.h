// The seams tests use to reach states the real world gives only rarely: a
// full disk, a failing write, an environment value that is not Unicode, a
// stop event, reading a peer to its end. Part of the library's build, never
// installed: nothing here is API.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <qor/error.h>
#include "common/platform/deadline.h"
#include "common/platform/net.h"
#include "common/platform/system.h"

namespace qor::platform {

// For tests, on this thread for the life of the object: the file layer
// behaves as on a full disk (no file can be created, none can grow), so
// that the space-safe paths can be tested where no small file system can
// be mounted.
class ScopedDiskFull {
 public:
  ScopedDiskFull();
  ScopedDiskFull(const ScopedDiskFull&) = delete;
  ScopedDiskFull& operator=(const ScopedDiskFull&) = delete;
  ~ScopedDiskFull();

 private:
  bool was_;
};

// For tests, on this thread for the life of the object: one step of the
// in-place write fails with an I/O error, the next `times` times it runs
// (the write itself, then the writing back of the old bytes, ...). A write
// that fails does so after half of its bytes.
enum class InPlaceStep { Reserve, SetLength, Write, Flush };
class ScopedInPlaceFault {
 public:
  explicit ScopedInPlaceFault(InPlaceStep step, int times = 1);
  ScopedInPlaceFault(const ScopedInPlaceFault&) = delete;
  ScopedInPlaceFault& operator=(const ScopedInPlaceFault&) = delete;
  ~ScopedInPlaceFault();
};

// Sets a variable to a value that is not valid Unicode on this OS (a lone 0xFF
// byte on POSIX, an unpaired surrogate on Windows). Only tests need this.
IoStatus env_set_not_unicode(std::string_view name);

// For tests: what the installed handler does for one event (true: handled).
bool simulate_stop_event(StopEvent event);
void reset_stop_request_for_tests();

// For tests, in this whole process for the life of the object (the
// listener asks on its connections' threads): the socket table's netlink
// lookup counts as refused, so that the owner of a socket is read
// from /proc/net/tcp as where netlink is not allowed (Linux; elsewhere it
// changes nothing).
class ScopedNetlinkRefused {
 public:
  ScopedNetlinkRefused();
  ScopedNetlinkRefused(const ScopedNetlinkRefused&) = delete;
  ScopedNetlinkRefused& operator=(const ScopedNetlinkRefused&) = delete;
  ~ScopedNetlinkRefused();

 private:
  bool was_;
};

// For tests, in this whole process for the life of the object: a listener's
// threads cannot be started, as under a process or thread limit.
class ScopedThreadStartFailure {
 public:
  ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;
  ~ScopedThreadStartFailure();
};

// For tests, in this whole process for the life of the object: a
// listener gets no notice of changes in its perch, as on a file system
// without them, and looks for the marker on a timer.
class ScopedNoFolderNotices {
 public:
  ScopedNoFolderNotices();
  ScopedNoFolderNotices(const ScopedNoFolderNotices&) = delete;
  ScopedNoFolderNotices& operator=(const ScopedNoFolderNotices&) = delete;
  ~ScopedNoFolderNotices();
};

// For tests, in this whole process for the life of the object: `before`
// runs before each row a listener's drain hands on, outside the lock that
// keeps the owner's events one at a time, so that a test can hold a drain
// between two rows while a live message comes in.
class ScopedBeforeSpoolRow {
 public:
  explicit ScopedBeforeSpoolRow(std::function<void()> before);
  ScopedBeforeSpoolRow(const ScopedBeforeSpoolRow&) = delete;
  ScopedBeforeSpoolRow& operator=(const ScopedBeforeSpoolRow&) = delete;
  ~ScopedBeforeSpoolRow();

 private:
  std::function<void()> before_;
};

// Receives until the peer closes, `max_bytes` arrived (never more) or the
// deadline passed (a time-out error).
Result<std::string, IoError> receive_all(TcpConnection& connection, std::size_t max_bytes, const Deadline& deadline);

}  // namespace qor::platform
