// An agent's spool: the SQLite queue "spool.db" in its perch, and the marker
// ".has-messages" beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite_db.h"

namespace qor {

// The spool and its marker in a perch.
inline constexpr std::string_view kSpoolFileName = "spool.db";
inline constexpr std::string_view kMarkerFileName = ".has-messages";
std::filesystem::path spool_file(const std::filesystem::path& perch);
std::filesystem::path marker_file(const std::filesystem::path& perch);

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

// Why spool_enqueue could not store a message in this perch, as far as can
// be told without writing anything: the perch, or a directory on its way, is
// not a directory, or spool.db is not a regular file. Nothing when no such
// obstacle shows.
std::optional<std::string> spool_obstacle(const std::filesystem::path& perch);

// What waits in a spool, read without changing any of its files.
struct SpoolSummary {
  bool exists = false;  // spool.db is there
  bool marker = false;  // .has-messages is there
  std::string note;     // why a present spool could not be read
  // The rows not marked delivered (every row of a spool older than that
  // column); nothing when the spool was not read.
  std::optional<std::int64_t> waiting;
  std::int64_t waiting_from_sender = 0;  // of those, the rows from the sender asked about
  std::optional<std::int64_t> oldest_created_at, newest_created_at;
};
SpoolSummary spool_summary(const std::filesystem::path& perch, std::string_view sender);

}  // namespace qor
