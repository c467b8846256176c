/*
 * Opens SQLite databases and runs SQL on them, handing failures back as StoreError values in a
 * Result. Writable connections start in open_until; open_store adds WAL mode and the schema and
 * retries while another process holds a lock, whereas open_untouched reads an existing file
 * without altering it or its log. Opening has one deadline, which limit_busy_wait turns into a
 * lock timeout before a statement is prepared. The statement helpers then prepare, bind, step and
 * read; the statement is finalized when its helper returns, so text must be copied out first.
 */
#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>

#include "common/platform/fs.h"
#include "common/platform/system.h"
#include <qor/utf8.h>

namespace qor {

namespace {

// Serves both as the budget for a whole open, retries included, and as the lock wait of a
// statement on a connection already opened.
constexpr int kBusyTimeoutMs = 5000;

// Whole milliseconds until `when`, rounded up; 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point when) {
  // Rounding down would turn a last 0.4 ms into 0, which switches the busy handler off before the
  // deadline. The clamp works on 64 bits, so the narrowing to int cannot overflow.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, kBusyTimeoutMs));
}

// Call it right after the failing call: the handle keeps only its latest error, and another call
// on it may replace code and text. Without a handle, the code and SQLite's general text for `rc`
// are used.
StoreError sqlite_error(sqlite3* db, int rc) {
  StoreError e;
  e.kind = StoreError::Kind::Sqlite;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  if (e.extended_code == SQLITE_OK) e.extended_code = rc;  // e.g. an error code not kept on the handle
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. StoreError::busy() relies on this.
  e.primary_code = e.extended_code & 0xff;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

// Names the statement that failed.
StoreError in_statement(StoreError e, std::string_view sql) {
  // describe() takes a length of exactly 60 as the sign of a cut and adds dots, so the two numbers
  // must change together.
  e.statement = std::string(sql.substr(0, 60));
  return e;
}

// For failures SQLite does not report itself, such as a wrong parameter count or column type. They
// are never busy(), so open_store does not retry them.
StoreError row_error(std::string message) {
  StoreError e;
  e.kind = StoreError::Kind::Row;
  e.message = std::move(message);
  return e;
}

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Prepares the first statement of `sql`; `tail` receives the unread rest.
Result<Stmt, StoreError> prepare(sqlite3* db, std::string_view sql, std::string_view& tail) {
  sqlite3_stmt* raw = nullptr;
  const char* end = nullptr;
  // The length is passed along, so `sql` needs no terminating zero. `end` points into the same
  // buffer, which makes `tail` a view of the caller's text.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &end);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  tail = sql.substr(static_cast<std::size_t>(end - sql.data()));
  return stmt;
}

// Prepares a text that must hold exactly one statement, and binds `params`.
Result<Stmt, StoreError> prepare_one(sqlite3* db, std::string_view sql, SqlParams params) {
  std::string_view tail;
  auto stmt = prepare(db, sql, tail);
  if (!stmt) return std::move(stmt).error();
  // SQLite reports success with a null statement when the text holds only whitespace or comments.
  if (!stmt.value()) return row_error("no statement in SQL text");
  // Whitespace and comments after the statement prepare to nothing.
  std::string_view rest;
  // For "SELECT 1; SELECT 2" the first prepare leaves " SELECT 2" as the tail, and this one yields
  // a second statement, which is refused. Nothing has run by then.
  auto second = prepare(db, tail, rest);
  if (!second) return second.error();
  if (second.value()) return row_error("more than one statement in SQL text");

  sqlite3_stmt* s = stmt.value().get();
  // This is the highest parameter index, so ?1 used twice still takes one value. A parameter left
  // unbound would silently read as NULL, hence the exact match.
  const int expected = sqlite3_bind_parameter_count(s);
  if (expected != static_cast<int>(params.size())) {
    return row_error("statement takes " + std::to_string(expected) + " parameters, " +
                     std::to_string(params.size()) + " given");
  }
  // SQLite numbers parameters from 1, not 0.
  int index = 1;
  for (const SqlParam& p : params) {
    int rc;
    // SQLITE_TRANSIENT makes SQLite copy the text during the bind, so the caller's view need not
    // outlive it.
    if (const auto* text = std::get_if<std::string_view>(&p)) {
      // A null pointer would bind NULL; an empty text must stay text.
      rc = sqlite3_bind_text64(s, index, text->data() ? text->data() : "", text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(s, index, std::get<std::int64_t>(p));
    }
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    ++index;
  }
  return stmt;
}

// The UTF-8 path text for sqlite3_open_v2. Because URI file names are on, a
// path that happens to begin with "file:" is made a plain relative path.
std::string open_name(const std::filesystem::path& file) {
  std::string name = platform::path_to_utf8(file);
  if (name.rfind("file:", 0) == 0) name = "./" + name;
  return name;
}

// Reads the first row only; further rows are ignored. No row gives an empty optional, while a row
// whose value `read` rejects, NULL included, is an error. `read` must return a copy, since the
// statement ends with this call.
template <typename T, typename Read>
Result<std::optional<T>, StoreError> query_one(Database& db, std::string_view sql, SqlParams params, Read read) {
  db.limit_busy_wait();
  auto stmt = prepare_one(db.handle(), sql, params);
  if (!stmt) return in_statement(stmt.error(), sql);
  sqlite3_stmt* s = stmt.value().get();
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<T>();
  if (rc != SQLITE_ROW) return in_statement(sqlite_error(db.handle(), rc), sql);
  auto value = read(s);
  if (!value) return in_statement(value.error(), sql);
  return value;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// A lock failure reads, for example: database is locked (SQLite error 5, extended 5), followed by
// the quoted statement if one was recorded. A kind without a case here would leave the text empty.
std::string StoreError::describe() const {
  std::string text;
  switch (kind) {
    case Kind::Sqlite:
      text = message + " (SQLite error " + std::to_string(primary_code) + ", extended " +
             std::to_string(extended_code) + ")";
      break;
    case Kind::Directory: text = "cannot create perch directory: " + message; break;
    case Kind::Row:
    case Kind::RefusedId:
    case Kind::NotAFile:
    case Kind::LogPending:
    case Kind::Draining:
    case Kind::NoLock:
    case Kind::Untrusted: text = message; break;
  }
  if (!statement.empty()) text += " in \"" + statement + (statement.size() == 60 ? "...\"" : "\"");
  return text;
}

// Compares the primary code, so extended forms such as SQLITE_BUSY_SNAPSHOT count too.
// SQLITE_LOCKED, a conflict within one connection or a shared cache, does not.
bool StoreError::busy() const { return kind == Kind::Sqlite && primary_code == SQLITE_BUSY; }

// sqlite3_close refuses to close while a statement is unfinalized, so no Stmt may outlive its
// Database.
void Database::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }

Result<Database, StoreError> Database::open(const std::filesystem::path& file) {
  auto db = open_until(file, Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs));
  if (!db) return db;
  return std::move(db.value()).opened();
}

Result<Database, StoreError> Database::open_until(const std::filesystem::path& file, Clock::time_point open_by) {
  sqlite3* raw = nullptr;
  // Never through a link: a store opens the file at its own name and
  // nothing a link there leads to. The folders on the way may be links (a
  // home reached through one is the user's choice): SQLite is given the
  // real folder, so that SQLITE_OPEN_NOFOLLOW refuses only a link at the
  // store's own name (SQLITE_CANTOPEN_SYMLINK).
  if (std::error_code ec; std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
    // No handle exists yet, so the error is built from the code alone. A link that appears after
    // this check is still refused by SQLITE_OPEN_NOFOLLOW below.
    StoreError e = sqlite_error(nullptr, SQLITE_CANTOPEN_SYMLINK);
    e.message = platform::path_to_utf8(file) + " is a symbolic link, and a store is never opened through one";
    return e;
  }
  // SQLITE_OPEN_NOMUTEX means two threads must not use the connection at the same time.
  // SQLITE_OPEN_EXRESCODE makes the open return extended codes, which the comparison with
  // SQLITE_CANTOPEN_SYMLINK needs.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(open_name(platform::in_real_folder(file)).c_str(), &raw, flags, nullptr);
  Database db(raw, open_by);  // closed on every path, also when the open failed
  // A failed open normally still yields a handle that holds the message, and `db` keeps it alive
  // while the error is built. If memory ran out, `raw` is null, which sqlite_error accepts.
  if (rc != SQLITE_OK) {
    StoreError e = sqlite_error(raw, rc);
    e.message += ": " + platform::path_to_utf8(file);
    if (rc == SQLITE_CANTOPEN_SYMLINK) e.message += " is a symbolic link, and a store is never opened through one";
    return e;
  }
  rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return sqlite_error(raw, rc);
  db.limit_busy_wait();
  return db;
}

// Recomputed before each statement, so the waits of one open share its budget: with 3200 ms spent,
// the next statement waits 1800 ms at most, not another 5000.
void Database::limit_busy_wait() {
  // 0 turns the busy handler off: the open's budget is spent, a lock fails at once.
  sqlite3_busy_timeout(db_.get(), opening_ ? std::min(remaining_ms(open_by_), kBusyTimeoutMs) : kBusyTimeoutMs);
}

namespace {

// A file: URI naming `file`, every byte but unreserved ones and '/'
// percent-encoded (a Windows path gets forward slashes and a leading '/').
std::string file_uri(const std::filesystem::path& file) {
  // On Windows "C:\a b\s.db" becomes "file:/C%3A/a%20b/s.db". Without the encoding, a '?' or '#'
  // in a name would end the path, and a '%' could be decoded as an escape.
  std::string path = platform::path_to_utf8(file);
  std::string uri = "file:";
  if (platform::windows_file_names()) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() >= 2 && path[1] == ':') uri += '/';
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type keeps bytes from 0x80 up positive; a negative value would index outside
  // kHex. Byte 0xC3 gives "%C3".
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

}  // namespace

// A missing file is an empty optional, not an error, and is not created.
Result<std::optional<Database>, StoreError> Database::open_untouched(const std::filesystem::path& file) {
  auto refused = [&](StoreError::Kind kind, std::string why) {
    StoreError e;
    e.kind = kind;
    e.message = platform::path_to_utf8(file) + ": " + why;
    return e;
  };
  if (!platform::path_exists(file)) return std::optional<Database>();
  if (platform::file_kind(file) != platform::FileKind::Regular) return refused(StoreError::Kind::NotAFile, "not a regular file");
  std::filesystem::path wal = file, shm = file;
  wal += "-wal";
  shm += "-shm";
  std::error_code ec;
  // An empty log counts as none. When file_size fails it returns a huge value, hence the check of
  // `ec` as well.
  const bool has_log = platform::file_kind(wal) == platform::FileKind::Regular &&
                       std::filesystem::file_size(wal, ec) > 0 && !ec;
  // A log without its -shm index must be recovered before it can be read, and that would write the
  // index.
  if (has_log && platform::file_kind(shm) != platform::FileKind::Regular) {
    return refused(StoreError::Kind::LogPending, "a write-ahead log waits to be recovered: not read, to leave it alone");
  }
  // With a log, the existing index is mapped read-only. Without one, immutable=1 tells SQLite that
  // the file does not change, so it takes no locks and creates no -wal or -shm beside it.
  const std::string uri =
      file_uri(platform::in_real_folder(file)) + (has_log ? "?mode=ro&readonly_shm=1" : "?mode=ro&immutable=1");
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  Database db(raw, Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs));
  if (rc != SQLITE_OK) {
    StoreError e = sqlite_error(raw, rc);
    e.message += ": " + platform::path_to_utf8(file);
    return e;
  }
  db.limit_busy_wait();
  return std::optional<Database>(std::move(db).opened());
}

Result<Database, StoreError> Database::open_store(const std::filesystem::path& file, std::string_view schema) {
  // Taken once, outside the loop, so that retries share one deadline instead of each starting a
  // new one.
  const auto open_by = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  // SQLite creates a missing database readable by all (less the umask) and
  // gives its log and index the database's own mode: a file made private
  // first keeps all three the user's alone. A failure here shows in the open.
  (void)platform::create_private_file_if_missing(file);
  std::optional<std::minstd_rand> rng;  // seeded at the first retry: most opens need none
  for (;;) {
    // Each attempt uses a new connection; a failed one is closed on return. The schema runs on
    // every open and again on a retry, so it must accept objects that already exist.
    auto attempt = [&]() -> Result<Database, StoreError> {
      auto db = open_until(file, open_by);
      if (!db) return db;
      if (auto st = run_batch(db.value(), "PRAGMA journal_mode='WAL'"); !st) return st.error();
      if (auto st = run_batch(db.value(), "PRAGMA busy_timeout=" + std::to_string(kBusyTimeoutMs)); !st) {
        return st.error();
      }
      if (auto st = run_batch(db.value(), schema); !st) return st.error();
      return db;
    };
    auto db = attempt();
    if (db) return std::move(db.value()).opened();
    // SQLite may report busy without calling the busy handler, when waiting could deadlock, so the
    // timeout alone is not enough. Other errors end the open at once.
    if (!db.error().busy()) return db;
    if (Clock::now() >= open_by) return db;
    if (!rng) rng.emplace(std::random_device{}());
    // A random pause of 1 to 5 ms keeps processes that collided from retrying in step.
    platform::sleep_ms(1 + static_cast<std::uint32_t>((*rng)() % 5));
  }
}

// Steps each statement once, so a query gets no further than its first row. No transaction is
// added: when a statement fails, those before it keep their effect unless the text itself began
// one. The error quotes the text from the failing statement on.
StoreStatus run_batch(Database& db, std::string_view sql) {
  while (!sql.empty()) {
    // Before each statement, also after a "PRAGMA busy_timeout=..." that set its own.
    db.limit_busy_wait();
    std::string_view tail;
    auto stmt = prepare(db.handle(), sql, tail);
    if (!stmt) return in_statement(stmt.error(), sql);
    if (stmt.value()) {  // null for trailing whitespace or comments
      int rc = sqlite3_step(stmt.value().get());
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return in_statement(sqlite_error(db.handle(), rc), sql);
    }
    sql = tail;
  }
  return {};
}

// For one statement that yields no rows.
StoreStatus execute(Database& db, std::string_view sql, SqlParams params) {
  db.limit_busy_wait();
  auto stmt = prepare_one(db.handle(), sql, params);
  if (!stmt) return in_statement(stmt.error(), sql);
  sqlite3_stmt* s = stmt.value().get();
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return in_statement(row_error("statement returned a row where none was expected"), sql);
  if (rc != SQLITE_DONE) return in_statement(sqlite_error(db.handle(), rc), sql);
  sqlite3_reset(s);
  return {};
}

Result<std::optional<std::string>, StoreError> query_text(Database& db, std::string_view sql, SqlParams params) {
  return query_one<std::string>(db, sql, params,
                                [](sqlite3_stmt* s) -> Result<std::optional<std::string>, StoreError> {
                                  // The type is asked before the text is fetched, because
                                  // sqlite3_column_text may convert the value and leave its type
                                  // undefined.
                                  int type = sqlite3_column_type(s, 0);
                                  if (type != SQLITE_TEXT) {
                                    return row_error(std::string("column 0 is ") + type_name(type) +
                                                     ", not TEXT");
                                  }
                                  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                                  // The length comes from SQLite, so text containing a zero byte
                                  // is kept whole.
                                  std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
                                  // SQLite stores text bytes without checking them, so a TEXT
                                  // column can hold invalid UTF-8.
                                  if (!utf8_valid(text)) return row_error("column 0 is not valid UTF-8");
                                  return std::optional<std::string>(std::move(text));
                                });
}

// Unlike query_text, skips rows that are not TEXT or not valid UTF-8, so the result may be shorter
// than the row count. An error midway drops what was collected.
Result<std::vector<std::string>, StoreError> query_texts(Database& db, std::string_view sql, SqlParams params) {
  db.limit_busy_wait();
  auto stmt = prepare_one(db.handle(), sql, params);
  if (!stmt) return in_statement(stmt.error(), sql);
  sqlite3_stmt* s = stmt.value().get();
  std::vector<std::string> texts;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return texts;
    if (rc != SQLITE_ROW) return in_statement(sqlite_error(db.handle(), rc), sql);
    if (sqlite3_column_type(s, 0) != SQLITE_TEXT) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    std::string text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    if (utf8_valid(text)) texts.push_back(std::move(text));
  }
}

// Converts without checking: NULL reads as 0 and the text "12ab" as 12. Use checked_int64 where
// that matters.
std::int64_t RowView::int64(int column) const {
  return sqlite3_column_int64(static_cast<sqlite3_stmt*>(statement_), column);
}

// NULL reads as an empty string and the integer 7 as "7". That conversion can change the reported
// type, so call the checked readers on a column before this one.
std::string RowView::text(int column) const {
  auto* s = static_cast<sqlite3_stmt*>(statement_);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

std::optional<std::string> RowView::checked_text(int column) const {
  if (sqlite3_column_type(static_cast<sqlite3_stmt*>(statement_), column) != SQLITE_TEXT) return std::nullopt;
  std::string value = text(column);
  if (!utf8_valid(value)) return std::nullopt;
  return value;
}

// Refuses instead of converting: a REAL 3.0 gives nothing, not 3.
std::optional<std::int64_t> RowView::checked_int64(int column) const {
  if (sqlite3_column_type(static_cast<sqlite3_stmt*>(statement_), column) != SQLITE_INTEGER) return std::nullopt;
  return int64(column);
}

// The row view is valid only during the callback, as the next step replaces its values. Returning
// false ends the walk with success, so a caller that must know has to record it. On an error, rows
// already handed over stay handled.
StoreStatus for_each_row(Database& db, std::string_view sql, SqlParams params,
                         const std::function<bool(const RowView&)>& on_row) {
  db.limit_busy_wait();
  auto stmt = prepare_one(db.handle(), sql, params);
  if (!stmt) return in_statement(stmt.error(), sql);
  sqlite3_stmt* s = stmt.value().get();
  const RowView row(s);
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return in_statement(sqlite_error(db.handle(), rc), sql);
    if (!on_row(row)) return {};
  }
}

// An aggregate over no rows still returns a row: max(id) of an empty table is NULL and gives a Row
// error, whereas selecting id itself gives an empty optional.
Result<std::optional<std::int64_t>, StoreError> query_int64(Database& db, std::string_view sql, SqlParams params) {
  return query_one<std::int64_t>(db, sql, params,
                                 [](sqlite3_stmt* s) -> Result<std::optional<std::int64_t>, StoreError> {
                                   int type = sqlite3_column_type(s, 0);
                                   if (type != SQLITE_INTEGER) {
                                     return row_error(std::string("column 0 is ") + type_name(type) +
                                                      ", not INTEGER");
                                   }
                                   return std::optional<std::int64_t>(sqlite3_column_int64(s, 0));
                                 });
}

}  // namespace qor
