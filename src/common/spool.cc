#include "common/spool.h"

#include "common/owlery.h"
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

Result<Database, StoreError> spool_open(const std::filesystem::path& perch) {
  if (auto st = ensure_directory(perch); !st) {
    StoreError e;
    e.kind = StoreError::Kind::Directory;
    e.message = st.error().describe();
    return e;
  }
  auto db = Database::open_store(perch / "spool.db", kCreateMessages);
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
  platform::write_marker(perch / ".has-messages");
}

}  // namespace qor
