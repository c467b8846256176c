// What the platform layer's waits need of a StopSource: an OS object that
// becomes ready once the stop is requested, to wait on beside a socket or a
// folder watch. Internal to the platform layer.
#pragma once

#include "common/platform/deadline.h"
#include "common/platform/stop_wait.h"
#include <qor/stop.h>

#include "common/platform/native_handle.h"

namespace qor {

struct StopWake {
  // Readable once the stop is requested, for poll (POSIX: a pipe's read
  // end) or select (Windows: a loopback datagram socket).
  static platform::os::NativeHandle pollable(const StopSource& stop);
  // Windows: a manual-reset event set once the stop is requested, for
  // WaitForMultipleObjects. POSIX: the same descriptor as pollable.
  static platform::os::NativeHandle event(const StopSource& stop);
  // Makes the source not requested again (the process's own source, which
  // tests request and then reset).
  static void clear(StopSource& stop);
};

}  // namespace qor

namespace qor::platform {
using WakeAccess = qor::StopWake;
}  // namespace qor::platform

