/*
 * Keeps one row per agent id, with its address, pid and start time, in an SQLite file in the
 * owlery. The functions that take a path open the database anew on each call, while those ending
 * in _in work on a connection the caller holds. Lookups turn a failure into an absent value; the
 * writers return the error. registry_claim reads the present row, judges whether its process still
 * serves it and replaces it, all under one write transaction, whereas registry_register replaces
 * the row without looking.
 */
#include "common/registry_store.h"

#include "common/platform/fs.h"
#include "common/platform/system.h"
#include <qor/timestamp.h>

#include "common/platform/socket_owner.h"

namespace qor {


std::filesystem::path registry_file(const std::filesystem::path& owlery) {
  return platform::join_path(owlery, kRegistryFileName);
}

// One statement, one read of the row: a delivery pays this on every message.
// A value of the wrong type (or text that is not UTF-8) reads as absent.
std::optional<RegistryRow> registry_row_in(Database& db, std::string_view id) {
  std::optional<RegistryRow> row;
  (void)for_each_row(db, "SELECT address, pid, started FROM agents WHERE id = ?1", {id}, [&](const RowView& r) {
    // The row counts as found even if none of its columns can be read. registry_claim relies on
    // this only to replace it: without a readable pid, nobody holds the row.
    row.emplace();
    row->address = r.checked_text(0);
    // A value out of range is dropped, not cut to 32 bits: 4294967296 would otherwise read as pid
    // 0.
    if (const std::optional<std::int64_t> pid = r.checked_int64(1); pid && *pid >= 0 && *pid <= 0xFFFFFFFFLL) {
      row->pid = static_cast<std::uint32_t>(*pid);
    }
    row->started = r.checked_text(2);
    // The id is the primary key, so there is no second row to read.
    return false;
  });
  return row;
}

std::vector<std::string> registry_ids_in(Database& db) {
  auto ids = query_texts(db, "SELECT id FROM agents ORDER BY id", {});
  // A failed query and an empty table give the same empty list.
  return ids ? std::move(ids).value() : std::vector<std::string>{};
}

Result<Database, StoreError> registry_open(const std::filesystem::path& owlery) {
  return Database::open_store(registry_file(owlery),
                             "CREATE TABLE IF NOT EXISTS agents ("
                             "id TEXT PRIMARY KEY, "
                             "address TEXT NOT NULL, "
                             "pid INTEGER NOT NULL, "
                             "started TEXT NOT NULL)");
}

std::optional<RegistryRow> registry_row(std::string_view id, const std::filesystem::path& owlery) {
  auto db = registry_open(owlery);
  if (!db) return std::nullopt;
  return registry_row_in(db.value(), id);
}

std::optional<std::string> registry_address(std::string_view id, const std::filesystem::path& owlery) {
  std::optional<RegistryRow> row = registry_row(id, owlery);
  return row ? row->address : std::nullopt;
}

std::optional<std::uint32_t> registry_pid(std::string_view id, const std::filesystem::path& owlery) {
  std::optional<RegistryRow> row = registry_row(id, owlery);
  return row ? row->pid : std::nullopt;
}

StoreStatus registry_remove(std::string_view id, const std::filesystem::path& owlery) {
  auto db = registry_open(owlery);
  if (!db) return db.error();
  return execute(db.value(), "DELETE FROM agents WHERE id = ?1", {id});
}

StoreStatus registry_remove_stale(std::string_view id, std::uint32_t dead_pid, const std::filesystem::path& owlery) {
  auto db = registry_open(owlery);
  if (!db) return db.error();
  // The pid is compared inside the DELETE itself, so no new registration can slip in between a
  // check and the removal. It is bound as 64 bits, so that a pid above 2147483647 stays positive
  // and matches the stored value.
  return execute(db.value(), "DELETE FROM agents WHERE id = ?1 AND pid = ?2",
                 {id, static_cast<std::int64_t>(dead_pid)});
}

namespace {
// The primary key on id makes this replace the agent's old row instead of adding a second one.
constexpr const char* kInsertOrReplace =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";

std::string started_now() { return format_utc_timestamp(platform::wall_clock_now().seconds); }

// Whether the row's live process still serves its address: it holds the
// socket listening there, as our user. A pid that names another process now
// (ids are reused), or a zombie, holds none. When the OS cannot tell, the
// row is taken to be in use.
bool still_listening(const RegistryRow& row) {
  // A row without an address that can be parsed cannot be checked against a socket, so it does not
  // block a claim even if its pid is alive.
  if (!row.address) return false;
  const std::optional<platform::SocketAddress> address = platform::parse_socket_address(*row.address);
  if (!address) return false;
  const platform::ListenerHolder holder = platform::check_listener(*address, row.pid).holder;
  return holder == platform::ListenerHolder::Expected || holder == platform::ListenerHolder::Unknown;
}
}  // namespace

// There are three outcomes: an error, the row of the agent that keeps the id, or an empty optional
// when the claim succeeded. A caller must look inside a successful result before it takes the id
// as its own.
Result<std::optional<RegistryRow>, StoreError> registry_claim(std::string_view id, std::string_view address,
                                                              std::uint32_t pid, const std::filesystem::path& owlery) {
  auto db = registry_open(owlery);
  if (!db) return db.error();
  // Written, so that no other claim comes between the look and the row.
  if (auto st = run_batch(db.value(), "BEGIN IMMEDIATE"); !st) return st.error();
  std::optional<RegistryRow> row = registry_row_in(db.value(), id);
  // The cheap tests come first, and the socket is looked up only for a live process other than the
  // caller. If the row holds pid 40, a claim by 40 replaces it at once; a claim by 52 gets the row
  // back while 40 still listens. Other writers wait during these checks, as the write lock is
  // already held.
  if (row && row->pid && *row->pid != pid && platform::process_alive(*row->pid) && still_listening(*row)) {
    (void)run_batch(db.value(), "ROLLBACK");
    return row;
  }
  // Kept in a named string because the statement's parameter is only a view of it.
  const std::string started = started_now();
  if (auto st = execute(db.value(), kInsertOrReplace, {id, address, static_cast<std::int64_t>(pid),
                                                       std::string_view(started)});
      !st) {
    (void)run_batch(db.value(), "ROLLBACK");
    return st.error();
  }
  // A COMMIT that fails can leave the transaction open, so it is rolled back; the caller gets the
  // error of the COMMIT, not that of the rollback.
  if (auto st = run_batch(db.value(), "COMMIT"); !st) {
    (void)run_batch(db.value(), "ROLLBACK");
    return st.error();
  }
  return std::optional<RegistryRow>();
}

StoreStatus registry_register(std::string_view id, std::string_view address, std::uint32_t pid,
                              const std::filesystem::path& owlery) {
  auto db = registry_open(owlery);
  if (!db) return db.error();
  const std::string started = started_now();
  // A single statement is its own transaction, so none is opened here. The row of a live agent is
  // overwritten too.
  return execute(db.value(), kInsertOrReplace, {id, address, static_cast<std::int64_t>(pid), std::string_view(started)});
}

}  // namespace qor
