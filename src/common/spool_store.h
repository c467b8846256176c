// An agent's spool by its perch's path: opened, written and drained.
// Internal to the library: its callers judge the perch's custody first.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qor/spool.h>

#include "common/sqlite_db.h"

namespace qor {

// The spool and its marker in a perch.
std::filesystem::path spool_file(const std::filesystem::path& perch);
std::filesystem::path marker_file(const std::filesystem::path& perch);

// The lock file that lets one drain at a time read a perch's spool; the OS
// releases the lock when its holder ends, also in a crash.
std::filesystem::path drain_lock_file(const std::filesystem::path& perch);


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

// A message row as the agent reads it.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  // The identity of the spool it was read from: a random id the spool
  // keeps from its first drain on, so that (spool, id) names one message for
  // good, also across a spool made anew. Empty where the spool could not be
  // written to keep one.
  std::string spool;
};

// The rows one process handed on from a spool and could not yet mark
// delivered (the store could not be written: read-only, a full disk, a lock
// held too long). Kept across that process's drains, so that it never hands
// a row on twice: the next drain skips them and marks them first.
class DrainMemory {
 public:
  bool empty() const { return ranges_.empty(); }
  // Rows with ids in (after, last] were handed on.
  void remember(std::int64_t after, std::int64_t last);
  bool contains(std::int64_t id) const;
  // Marks the remembered rows delivered; those marked are forgotten.
  StoreStatus mark(Database& db);

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};


// Hands every undelivered row (delivered = 0) to `on_row`, in id order, and
// marks the rows it took delivered (delivered = 1); no row is deleted. Rows
// are read in batches; a batch is marked in one transaction once all its rows
// were handed on, so a crash in between hands them on again (at least once,
// never lost). The marker is removed before each read, so that a marker an
// enqueue writes meanwhile (always after its row is committed) is never
// lost: once quiet, the marker is there exactly when undelivered rows are.
// `on_row` returns false when it could not take a row: that row and the rest
// stay undelivered, and the marker is written again. A perch without
// spool.db has nothing (and nothing is created). The rows taken, or the
// error of a spool that cannot be read.
// With `memory`, a batch whose marking fails is remembered instead of handed
// on again later: the drain goes on with the next rows, and the error is
// returned at its end; rows remembered are skipped and marked first by the
// next drain with the same memory.
// `stop`, when set, ends the drain between two rows as a refusal does: the
// rows handed on are marked, the rest stays undelivered with the marker.
// One drain at a time per spool, across processes: the drain holds the
// perch's drain lock (drain_lock_file) throughout, waiting up to
// `lock_wait_ms` for another drain to end; when that one still holds it, a
// StoreError of kind Draining is returned, nothing is read, and the rows are
// left to that drain. (Where the perch cannot hold a lock file, a read-only
// folder, the drain goes on without one.)
Result<std::size_t, StoreError> spool_drain(const std::filesystem::path& perch,
                                            const std::function<bool(const SpoolRow&)>& on_row,
                                            DrainMemory* memory = nullptr, const std::atomic<bool>* stop = nullptr,
                                            int lock_wait_ms = kDrainLockWaitMs);

// Why spool_enqueue could not store a message in this perch, as far as can
// be told without writing anything: the perch, or a directory on its way, is
// not a directory; spool.db is not a regular file, cannot be opened for
// writing, is not a database, or has a messages table without the columns
// the insert names. Nothing when no such obstacle shows.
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
