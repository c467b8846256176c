// The stop request, written once over the per-OS handler of stop_os.h.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/platform/stop_os.h"
#include "common/platform/wake_os.h"

namespace qor::platform {

namespace {

// Set once the process's source exists: a signal handler only ever reads
// it (install_stop_handler makes the source before any handler can run).
std::atomic<StopSource*> process_source{nullptr};
static_assert(std::atomic<StopSource*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// How long a Close event holds the process for its clean-up: Windows ends
// it 5 s after the event whatever the handler does.
constexpr auto kCloseWait = std::chrono::milliseconds(4500);

std::mutex handled_mutex;
std::condition_variable handled_changed;
bool handled = false;

}  // namespace

StopSource& process_stop() {
  static StopSource source;
  process_source.store(&source);
  return source;
}

bool on_stop_event(StopEvent event) {
  // A flag store and a pipe write (POSIX): safe in a signal handler.
  StopSource* source = process_source.load();
  (source ? *source : process_stop()).request();
  if (event == StopEvent::Close) {
    std::unique_lock hold(handled_mutex);
    handled_changed.wait_for(hold, kCloseWait, [] { return handled; });
  }
  return true;
}

void install_stop_handler() {
  (void)process_stop();
  os::install_os_stop_handler();
}

const std::atomic<bool>& stop_requested_flag() { return process_stop().flag(); }

void stop_handled() {
  {
    std::lock_guard hold(handled_mutex);
    handled = true;
  }
  handled_changed.notify_all();
}

bool handle_stop_event(StopEvent event) { return on_stop_event(event); }

void clear_stop_request() {
  WakeAccess::clear(process_stop());
  std::lock_guard hold(handled_mutex);
  handled = false;
}

}  // namespace qor::platform
