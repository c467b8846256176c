// A small RAII layer over the SQLite C API (internal to the library), with the connection settings and
// the three ways of running statements that the spool and the registry use.
// <sqlite3.h> stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qor/error.h>

struct sqlite3;

namespace qor {


// One SQLite connection, closed when the object ends (a failed close is ignored).
class Database {
 public:
  // sqlite3_open_v2 with READWRITE | CREATE | URI | NOMUTEX | EXRESCODE, then
  // a busy time-out of 5000 ms (the budget of the connection's operation). A
  // missing file is created.
  static Result<Database, StoreError> open(const std::filesystem::path& file);

  // open(), then PRAGMA journal_mode='WAL' and PRAGMA busy_timeout=5000,
  // then `schema` (the store's CREATE TABLE). When any of these steps fails
  // with SQLITE_BUSY the connection is closed and the whole open tried again
  // after 1 to 5 random milliseconds, until it succeeds or 5000 ms are spent
  // (each attempt waits on locks only for what is left of them):
  // SQLite answers a journal-mode change on a database that several processes
  // are creating at once with an immediate BUSY that no busy handler waits out.
  static Result<Database, StoreError> open_store(const std::filesystem::path& file, std::string_view schema);

  // Opens an existing database for reading without changing any of its files
  // (the main file, its write-ahead log and the log's index), as a reader
  // must that looks at another program's store:
  // - no log (or an empty one): the main file alone, immutable, so that no
  //   index is set up;
  // - a log with its index (a writer is running, or was killed): read
  //   through both, the index mapped read-only, so that even a killed
  //   writer's files stay byte for byte as they were;
  // - a log without its index: not opened, since reading it would recover it.
  // Nothing when the file is missing; a present file that cannot be read so
  // is an error that says why.
  static Result<std::optional<Database>, StoreError> open_untouched(const std::filesystem::path& file);

  sqlite3* handle() const { return db_.get(); }

  // Sets the connection's busy time-out for the next statement: while the
  // connection is being opened, what is left of the 5000 ms that the open
  // (its retries included) may wait in all; once open, the whole 5000 ms for
  // each statement, however long the connection has been open (a long drain
  // still waits out a writer's short lock). The statement helpers below call
  // it before each statement.
  void limit_busy_wait();

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  using Clock = std::chrono::steady_clock;
  Database(sqlite3* db, Clock::time_point open_by) : db_(db), open_by_(open_by) {}
  static Result<Database, StoreError> open_until(const std::filesystem::path& file, Clock::time_point open_by);
  // The open is done: from now on each statement gets the whole busy wait.
  Database&& opened() && {
    opening_ = false;
    return std::move(*this);
  }
  std::unique_ptr<sqlite3, Closer> db_;
  Clock::time_point open_by_;  // the end of the open's share of the busy wait
  bool opening_ = true;
};

// A statement parameter: text (bound as UTF-8) or a 64-bit integer.
using SqlParam = std::variant<std::string_view, std::int64_t>;
using SqlParams = std::initializer_list<SqlParam>;

// Runs every statement of `sql` in turn, each stepped once (a row or done both
// count as success).
StoreStatus run_batch(Database& db, std::string_view sql);

// Runs exactly one statement with its parameters; it must finish without a row.
StoreStatus execute(Database& db, std::string_view sql, SqlParams params);

// Runs exactly one statement and reads column 0 of its first row: nothing
// when there is no row; a Row error when the value is not of the asked type
// (TEXT that is valid UTF-8, or INTEGER).
Result<std::optional<std::string>, StoreError> query_text(Database& db, std::string_view sql, SqlParams params);
Result<std::optional<std::int64_t>, StoreError> query_int64(Database& db, std::string_view sql, SqlParams params);

// One row of a statement, read by column (0 is the first).
class RowView {
 public:
  std::int64_t int64(int column) const;
  // The value's bytes as SQLite gives them as text, whatever its storage
  // class (NULL is empty); not checked for UTF-8.
  std::string text(int column) const;
  // The value when it is stored as TEXT that is valid UTF-8, else nothing.
  std::optional<std::string> checked_text(int column) const;
  // The value when it is stored as INTEGER, else nothing.
  std::optional<std::int64_t> checked_int64(int column) const;

 private:
  friend StoreStatus for_each_row(Database&, std::string_view, SqlParams, const std::function<bool(const RowView&)>&);
  explicit RowView(void* statement) : statement_(statement) {}
  void* statement_;
};

// Runs exactly one statement and hands each row to `on_row`, which returns
// false to stop early.
StoreStatus for_each_row(Database& db, std::string_view sql, SqlParams params,
                         const std::function<bool(const RowView&)>& on_row);

// Runs exactly one statement and reads column 0 of every row as text; rows
// whose value is not valid UTF-8 text are left out.
Result<std::vector<std::string>, StoreError> query_texts(Database& db, std::string_view sql, SqlParams params);

}  // namespace qor
