#include "common/platform/console.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/console_os.h"

namespace qor::platform {

struct InputLines::Reader {
  std::function<void(std::string_view)> on_line;
  std::function<void()> on_end;
  StopSource stop;
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;

  void run() {
    std::string line;
    bool overlong = false;  // the rest of a line past kMaxLineBytes is dropped
    char buffer[4096];
    for (;;) {
      const long n = os::read_input(buffer, sizeof buffer, stop);
      if (n <= 0) break;
      for (long i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          if (line.size() < kMaxLineBytes) {
            line += buffer[i];
          } else {
            overlong = true;
          }
          continue;
        }
        if (!overlong && !line.empty() && line.back() == '\r') line.pop_back();
        if (!stop.requested()) on_line(line);
        line.clear();
        overlong = false;
      }
    }
    if (!stop.requested()) on_end();
    std::lock_guard hold(mutex);
    ended = true;
    ended_changed.notify_all();
  }
};

InputLines::InputLines(std::function<void(std::string_view)> on_line, std::function<void()> on_end)
    : reader_(std::make_shared<Reader>()) {
  reader_->on_line = std::move(on_line);
  reader_->on_end = std::move(on_end);
  try {
    // The thread holds the reader too: where its read cannot be ended (a
    // cancel refused), it is let go and ends with the process.
    std::thread([reader = reader_] { reader->run(); }).detach();
  } catch (const std::exception&) {
    reader_->ended = true;
    reader_->on_end();
  }
}

InputLines::~InputLines() {
  reader_->stop.request();
  std::unique_lock hold(reader_->mutex);
  // A blocked read is woken (the stop's wakeup; on Windows a cancel, sent
  // again in case it came before the read began) for up to 2 s in all.
  for (int tries = 0; tries < 40 && !reader_->ended; ++tries) {
    hold.unlock();
    os::cancel_input_read();
    hold.lock();
    reader_->ended_changed.wait_for(hold, std::chrono::milliseconds(50), [&] { return reader_->ended; });
  }
}

}  // namespace qor::platform
