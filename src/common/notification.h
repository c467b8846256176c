// A one-shot event between threads: once notified it stays notified, and
// every wait on it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qor {

class Notification {
 public:
  void notify() {
    {
      std::lock_guard hold(mutex_);
      notified_ = true;
    }
    changed_.notify_all();
  }

  bool notified() const {
    std::lock_guard hold(mutex_);
    return notified_;
  }

  // Waits until notified, for as long as it takes: for an event that is
  // sure to come (the other side notifies on every way out).
  void wait() const {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [this] { return notified_; });
  }

  // Waits until notified (true) or `timeout` passed (false).
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, timeout, [this] { return notified_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool notified_ = false;
};

}  // namespace qor
