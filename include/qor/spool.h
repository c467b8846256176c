// An agent's spool: the SQLite queue "spool.db" in its perch, the marker
// ".has-messages" beside it, and the lock that lets one drain at a time read
// it. Its files are reached only through the library's own calls, which
// judge whose they are first (deliver_to_agent, drain_agent_spool,
// run_listener).
#pragma once

#include <string_view>

namespace qor {

inline constexpr std::string_view kSpoolFileName = "spool.db";
inline constexpr std::string_view kMarkerFileName = ".has-messages";
inline constexpr std::string_view kDrainLockFileName = ".drain-lock";

// The table that keeps a spool's identity (a message line's "spool").
inline constexpr std::string_view kSpoolIdentityTable = "spool_identity";

// How long a drain waits by default for another drain of the same spool to
// end: the store's own 5 s budget.
inline constexpr int kDrainLockWaitMs = 5000;

}  // namespace qor
