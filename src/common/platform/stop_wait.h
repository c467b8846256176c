// Waits that a stop request ends: a thread that has nothing else to wait
// for sleeps until its stop (or another's) is requested or its deadline.
#pragma once

#include "common/platform/deadline.h"
#include <qor/stop.h>

namespace qor::platform {

// Waits until `stop` is requested (true) or the deadline passes (false).
bool wait_for_stop(const StopSource& stop, const Deadline& deadline);

// Waits until `a` or `b` is requested (true) or the deadline passes (false).
bool wait_for_either(const StopSource& a, const StopSource& b, const Deadline& deadline);

}  // namespace qor::platform
