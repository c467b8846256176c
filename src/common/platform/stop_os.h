// The stop request's per-OS piece: installing the handler that turns the
// OS's events into calls of on_stop_event. The request itself is written
// once, in stop.cc. Internal to the platform layer.
#pragma once

#include "common/platform/system.h"

namespace qor::platform::os {

// Installs the OS's handler (sigaction; SetConsoleCtrlHandler) once.
void install_os_stop_handler();

}  // namespace qor::platform::os

namespace qor::platform {

// What every stop event does. For Interrupt and Terminate only an atomic
// store, so that a POSIX signal handler may call it.
bool on_stop_event(StopEvent event);

}  // namespace qor::platform
