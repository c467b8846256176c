#include "common/platform/console.h"

#include <atomic>
#include <mutex>

#include "common/platform/console_os.h"
#include "common/scope_exit.h"
#include "common/platform/windows/win.h"

namespace qor::platform {

namespace {
bool is_pipe(HANDLE handle) { return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_PIPE; }

// The thread reading standard input, while it reads, so that another may
// cancel its blocking read (an anonymous pipe has no overlapped reads to
// wait on).
std::mutex g_reader_mutex;
HANDLE g_reader_thread = nullptr;
}  // namespace

bool output_is_pipe() { return is_pipe(::GetStdHandle(STD_OUTPUT_HANDLE)); }

// Windows gives no notice when the read end of an anonymous pipe closes
// (and a write of no bytes does not ask: Wine answers it without looking);
// the next write fails. An agent on --ack is noticed at once all the same:
// its end closes the listener's standard input.
bool wait_output_reader_gone(const StopSource&) { return false; }

namespace os {

long read_input(char* buffer, std::size_t size, const StopSource& stop) {
  Handle self;
  {
    HANDLE h = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &h, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
      self = Handle(h);
    }
    std::lock_guard hold(g_reader_mutex);
    g_reader_thread = self.get();
  }
  ScopeExit unregistered([] {
    std::lock_guard hold(g_reader_mutex);
    g_reader_thread = nullptr;
  });
  if (stop.requested()) return -1;
  DWORD n = 0;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &n, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer closed its end: the input's end, as on POSIX.
    if (error == ERROR_BROKEN_PIPE && !stop.requested()) return 0;
    return -1;
  }
  return stop.requested() ? -1 : static_cast<long>(n);
}

void cancel_input_read() {
  std::lock_guard hold(g_reader_mutex);
  if (g_reader_thread) (void)::CancelSynchronousIo(g_reader_thread);
}

}  // namespace os

}  // namespace qor::platform
