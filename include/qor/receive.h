// The names of the listener's API before it was called the listener; they
// stay for the callers that use them. New code includes <qor/listener.h>.
#pragma once

#include <qor/listener.h>

namespace qor {

using ServeOptions = ListenerOptions;
using ServeResult = ListenerResult;
using ServeEnd = ListenerEnd;

inline ServeResult serve_agent(const ServeOptions& options, const AgentEvents& events, const StopSource& stop) {
  return run_listener(options, events, stop);
}

}  // namespace qor
