/*
 * These tests run the SQLite wrapper, the message spool, the agent registry and the UTC timestamp
 * formatter against real files in temporary directories. The storage tests mostly call one public
 * function and then open the database file through a handle of their own, so they check what
 * reached the disk as well as what the call returned. Paths and table names are written out here
 * (spool.db, .has-messages, .registry, messages, agents), which makes the on-disk layout part of
 * what is tested. Failures are told apart by StoreError::Kind where the caller can see a
 * difference.
 */
#include <gtest/gtest.h>

#include <qor/owlery.h>
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "common/registry_store.h"
#include "common/spool_store.h"
#include "common/sqlite_db.h"
#include <qor/timestamp.h>
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Folds three outcomes into one number: a failed query and a query without a row both record a
// test failure and give -999, which no caller here expects. The check does not stop the test, so
// the caller's own comparison fails as well. The truth test on v.value() asks whether a row was
// there, so a stored 0 still counts as a result.
std::int64_t int_of(Database& db, std::string_view sql) {
  auto v = query_int64(db, sql, {});
  EXPECT_TRUE(v.ok() && v.value()) << sql << (v.ok() ? "" : ": " + v.error().describe());
  return v.ok() && v.value() ? *v.value() : -999;
}

// Throws because the ASSERT macros need a function returning void; GoogleTest reports the
// exception as a failure of the running test. A missing file is created, which the first test
// relies on.
Database open_db(const fs::path& file) {
  auto db = Database::open(file);
  if (!db) throw std::runtime_error(db.error().describe());
  return std::move(db.value());
}

TEST(SqliteLayer, ChecksStatementsParametersAndTypes) {
  testing::TempDir dir;
  Database db = open_db(dir.path() / "t.db");
  // The comment after the last semicolon leaves text that holds no statement, and a batch must
  // accept that.
  ASSERT_TRUE(run_batch(db, "CREATE TABLE t (a); INSERT INTO t VALUES (1); -- done\n").ok());
  EXPECT_TRUE(execute(db, "INSERT INTO t VALUES (?1)  /* trailing */ ", {std::int64_t{2}}).ok());

  // A single-statement call must refuse the whole text before its first statement runs. The table
  // holds 1 from the batch and 2 from the bound insert, so a count of 3 would mean that the first
  // half had slipped through.
  auto two = execute(db, "INSERT INTO t VALUES (3); INSERT INTO t VALUES (4)", {});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().kind, StoreError::Kind::Row);
  EXPECT_EQ(int_of(db, "SELECT COUNT(*) FROM t"), 2);  // the refused text ran nothing

  // SQLite treats an unbound parameter as NULL and would insert it without complaint, so the
  // wrapper has to compare the number of values itself.
  EXPECT_EQ(execute(db, "INSERT INTO t VALUES (?1)", {}).error().kind, StoreError::Kind::Row);
  // A statement that returns rows is refused here, so that its results are not dropped unnoticed.
  EXPECT_EQ(execute(db, "SELECT a FROM t", {}).error().kind, StoreError::Kind::Row);

  // An error raised by SQLite itself has a different kind from the wrapper's own refusals above,
  // and its message text must survive into describe().
  auto bad = execute(db, "INSERT INTO nowhere VALUES (1)", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, StoreError::Kind::Sqlite);
  EXPECT_NE(bad.error().describe().find("no such table"), std::string::npos) << bad.error().describe();

  // The column has no declared type, so SQLite keeps each value as written: rowid 1 is text, 2 a
  // blob, 3 an integer and 4 NULL. The queries below pick their case by rowid.
  ASSERT_TRUE(run_batch(db, "CREATE TABLE v (x); INSERT INTO v VALUES ('text'), (X'FF'), (7), (NULL)").ok());
  EXPECT_EQ(query_text(db, "SELECT x FROM v WHERE rowid = 1", {}).value(), std::optional<std::string>("text"));
  EXPECT_FALSE(query_text(db, "SELECT x FROM v WHERE rowid = 2", {}).ok());
  EXPECT_FALSE(query_text(db, "SELECT CAST(X'FF' AS TEXT)", {}).ok());  // TEXT, but not UTF-8
  EXPECT_FALSE(query_text(db, "SELECT x FROM v WHERE rowid = 4", {}).ok());
  EXPECT_EQ(query_int64(db, "SELECT x FROM v WHERE rowid = 3", {}).value(), std::optional<std::int64_t>(7));
  // SQLite's own conversion would turn this text into 0; the wrapper must report the wrong type
  // instead of a plausible number.
  EXPECT_FALSE(query_int64(db, "SELECT x FROM v WHERE rowid = 1", {}).ok());
  // A missing row is a success holding nothing, whereas the NULL in rowid 4 above is an error.
  // Callers can therefore tell "no such row" from "row with an unusable value".
  EXPECT_EQ(query_int64(db, "SELECT x FROM v WHERE rowid = 99", {}).value(), std::nullopt);
  // An empty text is bound as text, not NULL.
  EXPECT_EQ(query_text(db, "SELECT ?1", {std::string_view()}).value(), std::optional<std::string>(""));
}

TEST(Spool, FirstEnqueueCreatesPerchSpoolRowAndMarker) {
  testing::TempDir dir;
  // None of the directories below the temporary one exist yet, so the enqueue has to create the
  // whole chain.
  const fs::path perch = dir.path() / "owlery" / "render-owl" / "nested" / "render-owl-w2";
  // Quotes, a CR LF pair, a lone LF and a three-byte UTF-8 character would show any quoting,
  // newline conversion or re-encoding between the call and the stored row.
  const std::string body = "<b a=\"1\">\r\n'line'\n\xE2\x80\x94</b>";
  // Readings on both sides of the call bound created_at without a fixed tolerance, so a slow
  // machine cannot break the check.
  const std::int64_t before = platform::wall_clock_now().seconds;
  ASSERT_TRUE(spool_enqueue(perch, "psyche-sync-prompt", body).ok());
  const std::int64_t after = platform::wall_clock_now().seconds;

  EXPECT_EQ(testing::read_text(perch / ".has-messages"), "");
  Database db = open_db(perch / "spool.db");
  EXPECT_EQ(int_of(db, "SELECT COUNT(*) FROM messages"), 1);
  // One sum covers three columns, each expected to be 0 in a fresh row.
  EXPECT_EQ(int_of(db, "SELECT ttl_seconds + delivered + deferred FROM messages"), 0);
  EXPECT_EQ(query_text(db, "SELECT body FROM messages", {}).value(), std::optional<std::string>(body));
  EXPECT_EQ(query_text(db, "SELECT from_id FROM messages", {}).value(),
            std::optional<std::string>("psyche-sync-prompt"));
  const std::int64_t created = int_of(db, "SELECT created_at FROM messages");
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // WAL mode is recorded in the database file, so this separate connection sees what the enqueue
  // had set.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode", {}).value(), std::optional<std::string>("wal"));

  ASSERT_TRUE(spool_enqueue(perch, "", "").ok());  // empty texts are stored as text
  // The id condition leaves out the first message. NULL would match neither comparison, so the
  // count of 1 also shows that both values were stored as text.
  EXPECT_EQ(int_of(db, "SELECT COUNT(*) FROM messages WHERE id > 1 AND body = '' AND from_id = ''"), 1);
}

// A link planted at the marker's name must not get its target truncated: it
// is replaced by a plain marker, and the row is committed either way.
TEST(Spool, TheMarkerNeverFollowsALink) {
  testing::TempDir dir;
  const fs::path perch = dir.path() / "owl";
  fs::create_directories(perch);
  const fs::path precious = dir.path() / "precious.txt";
  testing::write_text(precious, "keep me");
  // The helper returns an empty string on success and otherwise the reason, which becomes the skip
  // message on systems that do not let this user create links.
  const std::string why_not = testing::make_file_symlink(precious, perch / ".has-messages");
  if (!why_not.empty()) GTEST_SKIP() << "symbolic links cannot be created here: " << why_not;
  ASSERT_TRUE(spool_enqueue(perch, "sender", "hello").ok());
  EXPECT_EQ(testing::read_text(precious), "keep me");
  // Both checks are needed: is_regular_file follows links, so alone it would also accept a marker
  // that still pointed at precious.txt.
  EXPECT_FALSE(fs::is_symlink(perch / ".has-messages"));
  EXPECT_TRUE(fs::is_regular_file(perch / ".has-messages"));
  Database db = open_db(perch / "spool.db");
  EXPECT_EQ(int_of(db, "SELECT COUNT(*) FROM messages"), 1);

  // A dangling link is no different.
  fs::remove(perch / ".has-messages");
  // This asserts instead of skipping, because the link made above has already shown that links
  // work here.
  ASSERT_TRUE(testing::make_file_symlink(dir.path() / "nowhere", perch / ".has-messages").empty());
  ASSERT_TRUE(spool_enqueue(perch, "sender", "again").ok());
  // Opening the marker for writing through the link would have created this target.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  EXPECT_TRUE(fs::is_regular_file(perch / ".has-messages"));
}

// The same for a hard link: a marker whose file has other names is replaced
// by one of its own, and the file it shared keeps its bytes. A marker of its
// own is emptied in place.
TEST(Spool, TheMarkerNeverEmptiesAFileItShares) {
  testing::TempDir dir;
  const fs::path perch = dir.path() / "owl";
  fs::create_directories(perch);
  const fs::path precious = dir.path() / "precious.txt";
  testing::write_text(precious, "keep me");
  std::error_code ec;
  fs::create_hard_link(precious, perch / ".has-messages", ec);
  if (ec) GTEST_SKIP() << "hard links cannot be made here: " << ec.message();
  ASSERT_TRUE(spool_enqueue(perch, "sender", "hello").ok());
  EXPECT_EQ(testing::read_text(precious), "keep me");
  // The two names now show different contents, so the enqueue has separated them; emptying the
  // shared file would have emptied precious.txt too.
  EXPECT_EQ(testing::read_text(perch / ".has-messages"), "");
  // The marker is now a file of its own: writing to it leaves the other alone.
  testing::write_text(perch / ".has-messages", "stray bytes");
  EXPECT_EQ(testing::read_text(precious), "keep me");
  // The marker now has a single name and holds stray bytes. What is checked is that it ends up
  // empty, not that it is still the same file.
  ASSERT_TRUE(spool_enqueue(perch, "sender", "again").ok());
  EXPECT_EQ(testing::read_text(perch / ".has-messages"), "");
}

TEST(Spool, MigratesOldTablesAndDoesNotRepairOthers) {
  struct Case {
    const char* name;
    const char* create;
    // Also tells whether the marker should exist afterwards, since a failed enqueue must not
    // announce a message.
    bool enqueue_ok;
  };
  const std::vector<Case> cases = {
      {"lacks delivered and deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
       "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)",
       true},
      {"lacks deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
       "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)",
       true},
      {"lacks ttl_seconds",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
       "created_at INTEGER NOT NULL)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      // The inner block ends this handle's life before spool_enqueue opens the same file.
      Database db = open_db(dir.path() / "spool.db");
      ASSERT_TRUE(run_batch(db, c.create).ok());
      // Names only the columns that all three table shapes share, so the old row can be inserted
      // in each case.
      ASSERT_TRUE(run_batch(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'b', 1)").ok());
    }
    auto st = spool_enqueue(dir.path(), "new", "b2");
    EXPECT_EQ(st.ok(), c.enqueue_ok) << (st.ok() ? "" : st.error().describe());
    EXPECT_EQ(fs::exists(dir.path() / ".has-messages"), c.enqueue_ok);
    Database db = open_db(dir.path() / "spool.db");
    if (c.enqueue_ok) {
      // The old and the new row give a COUNT of 2, and both flags must add 0. The query also fails
      // if either migrated column is still absent.
      EXPECT_EQ(int_of(db, "SELECT SUM(delivered) + SUM(deferred) + COUNT(*) FROM messages"), 2);
    } else {
      // A table without ttl_seconds is left as it is: the insert fails inside SQLite and the old
      // row stays alone.
      EXPECT_EQ(st.error().kind, StoreError::Kind::Sqlite);
      EXPECT_EQ(int_of(db, "SELECT COUNT(*) FROM messages"), 1);
    }
  }
}

TEST(Spool, PerchThatIsAFileFails) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "perch", "x");
  // A file standing where the perch should be is reported as a database error, while a file
  // standing where a parent directory should be, as in the second call, is a directory error.
  auto st = spool_enqueue(dir.path() / "perch", "a", "b");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(testing::read_text(dir.path() / "perch"), "x");

  auto nested = spool_enqueue(dir.path() / "perch" / "below", "a", "b");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().kind, StoreError::Kind::Directory);
}

TEST(Registry, LooksUpRowsExactlyAndAbsentOtherwise) {
  testing::TempDir owlery;
  EXPECT_EQ(registry_address("render-owl", owlery.path()), std::nullopt);
  EXPECT_EQ(registry_pid("render-owl", owlery.path()), std::nullopt);
  // Removing an agent that was never registered succeeds, so callers need not look it up first.
  EXPECT_TRUE(registry_remove("render-owl", owlery.path()).ok());
  {
    // open_db creates no tables, so a successful count shows that the calls above had already set
    // up the schema.
    Database db = open_db(owlery.path() / ".registry");
    EXPECT_EQ(int_of(db, "SELECT COUNT(*) FROM agents"), 0);
  }

  ASSERT_TRUE(registry_register("render-owl", "127.0.0.1:5000", 4242, owlery.path()).ok());
  EXPECT_EQ(registry_address("render-owl", owlery.path()), std::optional<std::string>("127.0.0.1:5000"));
  EXPECT_EQ(registry_pid("render-owl", owlery.path()), std::optional<std::uint32_t>(4242));
  // Ids are matched with regard to case.
  EXPECT_EQ(registry_address("Render-Owl", owlery.path()), std::nullopt);
  {
    Database db = open_db(owlery.path() / ".registry");
    auto started = query_text(db, "SELECT started FROM agents WHERE id = 'render-owl'", {});
    ASSERT_TRUE(started.ok() && started.value());
    // A timestamp such as 2025-06-01T10:00:00Z is 20 bytes long.
    EXPECT_EQ(started.value()->size(), 20u);
  }

  // The stored value is pasted into the UPDATE as an SQL literal, so a case chooses the type as
  // well as the number: quotes give text, and a decimal point gives a real.
  struct PidCase {
    const char* stored;
    std::optional<std::uint32_t> expected;
  };
  // A pid must fit 32 unsigned bits: 4294967295 is the largest accepted, and 4294967296 must read
  // as absent instead of wrapping to 0. Zero is a present value, distinct from absent.
  const std::vector<PidCase> pids = {
      {"-1", std::nullopt}, {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"'x'", std::nullopt}, {"4.5", std::nullopt},
  };
  for (const auto& c : pids) {
    SCOPED_TRACE(c.stored);
    Database db = open_db(owlery.path() / ".registry");
    ASSERT_TRUE(run_batch(db, std::string("UPDATE agents SET pid = ") + c.stored).ok());
    EXPECT_EQ(registry_pid("render-owl", owlery.path()), c.expected);
  }
  {
    Database db = open_db(owlery.path() / ".registry");
    // A blob in the address column reads as absent, because the lookup goes by the stored type and
    // not by the bytes.
    ASSERT_TRUE(run_batch(db, "UPDATE agents SET address = X'3132372E302E302E313A31'").ok());
  }
  EXPECT_EQ(registry_address("render-owl", owlery.path()), std::nullopt);

  ASSERT_TRUE(registry_remove("render-owl", owlery.path()).ok());
  EXPECT_EQ(registry_address("render-owl", owlery.path()), std::nullopt);
  EXPECT_EQ(registry_pid("render-owl", owlery.path()), std::nullopt);
}

TEST(Registry, StaleRemovalSparesARowRegisteredAgain) {
  testing::TempDir owlery;
  ASSERT_TRUE(registry_register("owl", "127.0.0.1:1", 100, owlery.path()).ok());
  // Registering the same id again replaces the row, address and pid together.
  ASSERT_TRUE(registry_register("owl", "127.0.0.1:2", 200, owlery.path()).ok());  // restarted
  // Stale removal must match both id and pid. The row now holds 200, so a cleanup that still
  // remembers 100 deletes nothing and nevertheless reports success.
  ASSERT_TRUE(registry_remove_stale("owl", 100, owlery.path()).ok());
  EXPECT_EQ(registry_address("owl", owlery.path()), std::optional<std::string>("127.0.0.1:2"));
  ASSERT_TRUE(registry_remove_stale("owl", 200, owlery.path()).ok());
  EXPECT_EQ(registry_address("owl", owlery.path()), std::nullopt);
}

TEST(Registry, UnopenableRegistryIsAbsentForLookupsAndAnErrorForRemoval) {
  testing::TempDir owlery;
  // A directory with the database's name makes the open fail. Lookups turn that into "absent", but
  // a removal must report it, or the caller would believe the row was gone.
  fs::create_directory(owlery.path() / ".registry");
  EXPECT_EQ(registry_address("owl", owlery.path()), std::nullopt);
  EXPECT_EQ(registry_pid("owl", owlery.path()), std::nullopt);
  EXPECT_FALSE(registry_remove("owl", owlery.path()).ok());
}

TEST(Timestamp, FormatsUtcCalendarDates) {
  // Negative seconds must round down to the earlier day: -1 is the last second of 1969-12-31,
  // while -86400 is exactly its midnight. 2000 has a February 29 and 2100 does not. Years outside
  // 0 to 9999 gain a sign and may gain a digit, so the usual 20-byte width holds only within that
  // range.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1748772000, "2025-06-01T10:00:00Z"},
      {1748772059, "2025-06-01T10:00:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_utc_timestamp(seconds), text) << seconds;
}

}  // namespace
}  // namespace qor
