// What the library's own code hands a listener beside its options: the
// budget it reports to, a hook before each spool row, the OS it goes
// through. Internal, never installed: tests reach a listener's faults here.
#pragma once

#include <functional>

#include <qor/listener.h>

namespace qor {

namespace platform {
class Env;
}  // namespace platform

struct ListenerSeams {
  // The frames' budget, to be watched; nothing: a budget of the listener's
  // own, of ListenerOptions::frame_budget_bytes.
  FrameBudget* budget = nullptr;
  // Called before each spool row is handed on, outside the lock that keeps
  // the events one at a time (a drain held between two rows).
  std::function<void()> before_spool_row;
  // The OS the listener goes through (threads, folder notices, the socket
  // table); nothing: the OS itself.
  platform::Env* env = nullptr;
};

// run_listener, with its seams.
ListenerResult run_listener(const ListenerOptions& options, const ListenerSeams& seams, const AgentEvents& events,
                            const StopSource& stop);

}  // namespace qor
