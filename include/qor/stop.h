// A request to stop that ends at once every wait it was given: a listener's
// accepting, its connections' reads, its spool watch. Nothing looks at a
// flag on a timer.
#pragma once

#include <atomic>
#include <memory>

namespace qor {

struct StopWake;  // the library's own access to the OS object below

class StopSource {
 public:
  // Makes the OS object that wakes the waits (a pipe; on Windows an event
  // and a loopback datagram socket). Throws FatalError when the OS gives
  // none (no descriptors left).
  StopSource();
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Requests the stop; it stays requested. Thread-safe, and on POSIX safe
  // to call from a signal handler.
  void request() noexcept;
  bool requested() const noexcept { return flag_.load(); }
  // The request as a flag, for work that looks between its steps (a drain
  // between two rows).
  const std::atomic<bool>& flag() const noexcept { return flag_; }

 private:
  friend struct StopWake;
  struct Wake;
  std::atomic<bool> flag_{false};
  std::unique_ptr<Wake> wake_;
};

}  // namespace qor
