#include "common/spool_store.h"

#include <algorithm>
#include <random>
#include <vector>

#include <qor/owlery.h>
#include "common/spool_drain.h"
#include "common/platform/fs.h"
#include "common/platform/system.h"

namespace qor {

namespace {

constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";

constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";

}  // namespace

std::filesystem::path spool_file(const std::filesystem::path& perch) { return platform::join_path(perch, kSpoolFileName); }

std::filesystem::path marker_file(const std::filesystem::path& perch) {
  return platform::join_path(perch, kMarkerFileName);
}

std::filesystem::path drain_lock_file(const std::filesystem::path& perch) {
  return platform::join_path(perch, kDrainLockFileName);
}

Result<Database, StoreError> spool_open(const std::filesystem::path& perch) {
  if (auto st = ensure_directory(perch); !st) {
    StoreError e;
    e.kind = StoreError::Kind::Directory;
    e.message = st.error().describe();
    return e;
  }
  auto db = Database::open_store(spool_file(perch), kCreateMessages);
  if (!db) return db;
  // Spools of an earlier layout lack these columns; on an up-to-date spool both
  // fail because the column exists, which is fine.
  (void)run_batch(db.value(), "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)run_batch(db.value(), "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  return db;
}

StoreStatus spool_enqueue(const std::filesystem::path& perch, std::string_view from_id, std::string_view body) {
  auto db = spool_open(perch);
  if (!db) return db.error();
  // The spool's identity comes with its first row, so that every drain,
  // also one that cannot write, names it.
  (void)spool_identity(db.value());
  const platform::WallClock now = platform::wall_clock_now();
  if (now.seconds < 0) {
    throw FatalError("System clock before UNIX epoch",
                     "second time provided was later than self by " + std::to_string(-now.seconds) + "s");
  }
  if (auto st = execute(db.value(), kInsert, {from_id, body, now.seconds, std::int64_t{0}}); !st) return st;
  // Written only after the row is committed: whoever sees the marker finds the row.
  mark_has_messages(perch);
  return {};
}

void mark_has_messages(const std::filesystem::path& perch) {
  (void)ensure_directory(perch);
  // Never through a link: a link planted at the marker's name must not get
  // whatever it points to truncated.
  platform::write_marker(marker_file(perch));
}

namespace {
// Rows read and marked at a time: bounded memory for a spool of any size.
// A batch also ends once its bodies hold this many bytes (it has one row at
// least), so that large rows are not read a thousand at a time.
constexpr std::int64_t kDrainBatchRows = 1000;
constexpr std::size_t kDrainBatchBytes = 64u * 1024 * 1024;

// 128 random bits as hex: a spool's identity.
std::string random_identity() {
  std::random_device source;
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t word = source();
    for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(word >> shift) & 15];
  }
  return hex;
}
}  // namespace

std::string spool_identity(Database& db) {
  // A table of its own, which writers of rows never touch: one row, made
  // with the spool by our enqueue, or by the first drain of a spool another
  // writer made. Read first: once it is there, nothing is written.
  if (auto id = query_text(db, "SELECT id FROM spool_identity ORDER BY rowid LIMIT 1", {}); id && id.value()) {
    return *id.value();
  }
  if (!run_batch(db, "CREATE TABLE IF NOT EXISTS spool_identity (id TEXT NOT NULL)")) return {};
  if (!execute(db, "INSERT INTO spool_identity (id) SELECT ?1 WHERE NOT EXISTS (SELECT 1 FROM spool_identity)",
               {random_identity()})) {
    return {};
  }
  auto id = query_text(db, "SELECT id FROM spool_identity ORDER BY rowid LIMIT 1", {});
  return id && id.value() ? *id.value() : std::string();
}

void DrainMemory::remember(std::int64_t after, std::int64_t last) {
  // Ranges that overlap or touch become one, so that a store that stays
  // unwritable through many drains is still remembered in a few ranges.
  ranges_.emplace_back(after, last);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<std::int64_t, std::int64_t>> merged;
  for (const auto& range : ranges_) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  ranges_ = std::move(merged);
}

bool DrainMemory::contains(std::int64_t id) const {
  for (const auto& [after, last] : ranges_) {
    if (id > after && id <= last) return true;
  }
  return false;
}

StoreStatus DrainMemory::mark(Database& db) {
  while (!ranges_.empty()) {
    const auto [after, last] = ranges_.front();
    auto marked = execute(db, "UPDATE messages SET delivered = 1 WHERE id > ?1 AND id <= ?2 AND delivered = 0",
                          {after, last});
    if (!marked) return marked.error();
    ranges_.erase(ranges_.begin());
  }
  return {};
}

Result<std::size_t, StoreError> spool_drain(const std::filesystem::path& perch,
                                            const std::function<bool(const SpoolRow&)>& on_row,
                                            DrainMemory* memory, const std::atomic<bool>* stop, int lock_wait_ms) {
  return spool_drain_settled(perch, on_row, memory, stop, lock_wait_ms, nullptr);
}

Result<std::size_t, StoreError> spool_drain_settled(const std::filesystem::path& perch,
                                                    const std::function<bool(const SpoolRow&)>& on_row,
                                                    DrainMemory* memory, const std::atomic<bool>* stop,
                                                    int lock_wait_ms, const DrainSettle* settle) {
  const std::filesystem::path spool = spool_file(perch);
  const std::filesystem::path marker = marker_file(perch);
  if (!platform::path_exists(spool)) return std::size_t{0};
  if (platform::file_kind(spool) != platform::FileKind::Regular) {
    StoreError e;
    e.kind = StoreError::Kind::NotAFile;
    e.message = platform::path_to_utf8(spool) + ": not a regular file";
    return e;
  }
  // One drain at a time: two would hand the same rows on before either
  // marks them.
  const std::filesystem::path lock_path = drain_lock_file(perch);
  auto lock = platform::FileLock::acquire(lock_path, platform::Deadline::after_ms(lock_wait_ms));
  if (!lock) {
    // Never without the lock: two drains would print the same rows.
    StoreError e;
    e.kind = StoreError::Kind::NoLock;
    e.message = "the drain lock cannot be taken, so the spool is not drained: " + lock.error().describe() +
                " (fix: move " + platform::path_to_utf8(lock_path) + " aside; the next drain makes it anew)";
    return e;
  }
  // A spool removed meanwhile (its perch removed while we looked): the lock
  // file we may just have made goes again, so that nothing is left where
  // nothing waits and a removal of the perch is not undone.
  if (!platform::path_exists(spool)) {
    platform::remove_file_quietly(lock_path);
    return std::size_t{0};
  }
  if (!lock.value()) {
    const std::optional<std::uint32_t> holder = platform::FileLock::last_holder(lock_path);
    StoreError e;
    e.kind = StoreError::Kind::Draining;
    e.message = "another process" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                " is draining this spool: its rows are left to it";
    return e;
  }
  auto db = spool_open(perch);
  if (!db) return db.error();
  const std::string identity = spool_identity(db.value());
  const std::int64_t batch_rows = settle ? settle->batch_rows : kDrainBatchRows;
  std::size_t taken = 0;
  // Whatever stops the drain early leaves rows undelivered: the marker says so again.
  auto stop_with = [&](StoreError error) -> Result<std::size_t, StoreError> {
    platform::write_marker(marker);
    return error;
  };
  // Each batch starts past the last one, by id, so that no read walks the
  // rows already taken again: ids only grow, so a row committed after a read
  // has a larger id than any that read saw. The marker goes before every
  // read, so the last read (which finds nothing) comes after the last
  // removal: a row committed before it is found, one after it writes the
  // marker again.
  // What this process handed on and could not mark before is marked first;
  // while that fails it stays remembered and is skipped below.
  std::optional<StoreError> marking_error;
  if (memory && !memory->empty()) {
    if (auto st = memory->mark(db.value()); !st) marking_error = st.error();
  }
  std::int64_t after = 0;
  for (;;) {
    platform::remove_file_quietly(marker);
    std::vector<SpoolRow> batch;
    std::size_t batch_bytes = 0;
    auto read = for_each_row(
        db.value(),
        "SELECT id, from_id, body, created_at FROM messages WHERE id > ?1 AND delivered = 0 ORDER BY id LIMIT ?2",
        {after, batch_rows}, [&](const RowView& row) {
          batch.push_back({row.int64(0), row.text(1), row.text(2), row.int64(3), identity});
          batch_bytes += batch.back().from_id.size() + batch.back().body.size();
          return batch_bytes < kDrainBatchBytes;
        });
    if (!read) return stop_with(read.error());
    if (batch.empty()) {
      if (marking_error) return *marking_error;
      return taken;
    }
    std::int64_t last_taken = 0;
    bool refused = false;
    for (const SpoolRow& row : batch) {
      if (memory && memory->contains(row.id)) {  // handed on already: never twice
        last_taken = row.id;
        continue;
      }
      // A stop ends the drain between two rows: what was handed on is marked
      // below, the rest stays for the next drain.
      if ((stop && *stop) || !on_row(row)) {
        refused = true;
        break;
      }
      last_taken = row.id;
      ++taken;
    }
    // A reader that acknowledges: only what it acknowledged is taken.
    if (settle && last_taken != 0) {
      const std::int64_t settled = settle->settle(after, last_taken);
      if (settled < last_taken) {
        refused = true;
        // Rows handed on past the settled ones are not counted as taken.
        for (const SpoolRow& row : batch) {
          if (row.id > settled && row.id <= last_taken && !(memory && memory->contains(row.id))) --taken;
        }
        last_taken = settled > after ? settled : 0;
      }
    }
    // Ids only grow, so the rows of this range are exactly the ones handed
    // on: a row enqueued meanwhile has a larger id.
    if (last_taken != 0) {
      auto marked = execute(db.value(),
                            "UPDATE messages SET delivered = 1 WHERE id > ?1 AND id <= ?2 AND delivered = 0",
                            {after, last_taken});
      if (!marked) {
        if (!memory) return stop_with(marked.error());
        // Remembered: marked by a later drain, never handed on again.
        memory->remember(after, last_taken);
        marking_error = marked.error();
      }
    }
    if (refused) {
      platform::write_marker(marker);
      return taken;
    }
    after = batch.back().id;
  }
}

std::optional<std::string> spool_obstacle(const std::filesystem::path& perch) {
  // The nearest part of the perch's path that is there must be a directory:
  // the spool creates the rest.
  for (std::filesystem::path p = perch; !p.empty(); p = p.parent_path()) {
    const auto kind = platform::file_kind(p);
    if (kind) {
      if (*kind != platform::FileKind::Directory) return platform::path_to_utf8(p) + " is not a directory";
      break;
    }
    if (p == p.parent_path()) break;
  }
  const std::filesystem::path spool = spool_file(perch);
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(spool, ec))) {
    return platform::path_to_utf8(spool) + " is a symbolic link: a store is never opened through one";
  }
  const auto kind = platform::file_kind(spool);
  if (!kind) return std::nullopt;  // created by the enqueue
  if (*kind != platform::FileKind::Regular) return platform::path_to_utf8(spool) + " is not a regular file";
  // What the enqueue meets in a spool that is there, read without changing
  // it: a file it may not write, one that is not a database, or a messages
  // table without the columns the insert names (a missing table is created;
  // "delivered" and "deferred" are added by the open).
  if (auto st = platform::check_writable(spool); !st) return "spool.db cannot be written: " + st.error().describe();
  auto db = Database::open_untouched(spool);
  if (!db) return "spool.db cannot be read: " + db.error().describe();
  if (!db.value()) return std::nullopt;
  auto tables = query_int64(*db.value(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'", {});
  if (!tables) return "spool.db is not a usable database: " + tables.error().describe();
  if (!tables.value() || *tables.value() == 0) return std::nullopt;
  auto columns = for_each_row(*db.value(), "SELECT from_id, body, created_at, ttl_seconds FROM messages LIMIT 0", {},
                              [](const RowView&) { return true; });
  if (!columns) return "the messages table cannot take a message: " + columns.error().describe();
  return std::nullopt;
}

SpoolSummary spool_summary(const std::filesystem::path& perch, std::string_view sender) {
  SpoolSummary summary;
  summary.exists = platform::path_exists(spool_file(perch));
  summary.marker = platform::path_exists(marker_file(perch));
  auto opened = Database::open_untouched(spool_file(perch));
  if (!opened) {
    summary.note = opened.error().describe();
    return summary;
  }
  if (!opened.value()) return summary;
  Database& db = *opened.value();
  auto count = [&](std::string_view sql, SqlParams params = {}) -> std::optional<std::int64_t> {
    auto r = query_int64(db, sql, params);
    return r && r.value() ? r.value() : std::nullopt;
  };
  // Spools of an earlier layout have no "delivered" column: every row waits.
  std::string where = " FROM messages WHERE delivered = 0";
  summary.waiting = count("SELECT COUNT(*)" + where);
  if (!summary.waiting) {
    where = " FROM messages WHERE 1";
    summary.waiting = count("SELECT COUNT(*)" + where);
  }
  if (!summary.waiting) {
    summary.note = "no messages table that can be read";
    return summary;
  }
  summary.waiting_from_sender = count("SELECT COUNT(*)" + where + " AND from_id = ?1", {sender}).value_or(0);
  summary.oldest_created_at = count("SELECT MIN(created_at)" + where);
  summary.newest_created_at = count("SELECT MAX(created_at)" + where);
  return summary;
}

}  // namespace qor
