// The stop request, written once over the per-OS handler of stop_os.h.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/platform/stop_os.h"
#include "common/testing/seams.h"

namespace qor::platform {

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// How long a Close event holds the process for its clean-up: Windows ends
// it 5 s after the event whatever the handler does.
constexpr auto kCloseWait = std::chrono::milliseconds(4500);

std::mutex handled_mutex;
std::condition_variable handled_changed;
bool handled = false;

}  // namespace

bool on_stop_event(StopEvent event) {
  requested.store(true);
  if (event == StopEvent::Close) {
    std::unique_lock hold(handled_mutex);
    handled_changed.wait_for(hold, kCloseWait, [] { return handled; });
  }
  return true;
}

void install_stop_handler() { os::install_os_stop_handler(); }

const std::atomic<bool>& stop_requested_flag() { return requested; }

void stop_handled() {
  {
    std::lock_guard hold(handled_mutex);
    handled = true;
  }
  handled_changed.notify_all();
}

bool simulate_stop_event(StopEvent event) { return on_stop_event(event); }

void reset_stop_request_for_tests() {
  requested.store(false);
  std::lock_guard hold(handled_mutex);
  handled = false;
}

}  // namespace qor::platform
