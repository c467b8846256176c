// An agent's spool: the SQLite queue "spool.db" in its perch, and the marker
// ".has-messages" beside it.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/sqlite_db.h"

namespace qor {

// Opens <perch>/spool.db (creating the perch and its missing parents first),
// with the store connection settings, the messages table created and the two
// column migrations applied.
Result<Database, StoreError> spool_open(const std::filesystem::path& perch);

// Adds one message row, then rewrites the marker. Throws FatalError when the
// system clock reads before the Unix epoch.
StoreStatus spool_enqueue(const std::filesystem::path& perch, std::string_view from_id, std::string_view body);

// Creates or truncates <perch>/.has-messages (creating the perch if needed),
// never through a symbolic link: a link at that name is replaced by a plain
// marker. Failures are ignored.
void mark_has_messages(const std::filesystem::path& perch);

}  // namespace qor
