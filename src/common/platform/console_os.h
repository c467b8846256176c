// What InputLines needs of each OS. Internal to the platform layer.
#pragma once

#include <cstddef>

#include <qor/stop.h>

namespace qor::platform::os {

// Reads what standard input has, up to `size` bytes, waiting for it: the
// bytes read; 0 at its end; -1 on an error, or once `stop` was requested
// (and cancel_input_read called, where a read must be woken).
long read_input(char* buffer, std::size_t size, const StopSource& stop);

// Ends a read_input in progress on another thread (Windows: its blocking
// read is cancelled); the stop's wakeup does it on POSIX. Repeatable.
void cancel_input_read();

}  // namespace qor::platform::os
