// The agent registry by its owlery's path: opened, read and written.
// Internal to the library: its writers judge the registry's custody first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/registry.h>

#include "common/sqlite_db.h"

namespace qor {

// The registry's file in the owlery.
std::filesystem::path registry_file(const std::filesystem::path& owlery);

// Opens the registry with the store connection settings and the agents table
// in place. The owlery directory must exist.
Result<Database, StoreError> registry_open(const std::filesystem::path& owlery);


// The agent's row in an open registry (also one opened read-only); absent
// when there is none or it cannot be read.
std::optional<RegistryRow> registry_row_in(Database& db, std::string_view id);

// The ids of every row in an open registry, in order; nothing on failure.
std::vector<std::string> registry_ids_in(Database& db);

// The agent's row, read on one connection (address and pid by the rules of
// the two lookups below); absent when there is no row or on any failure.
std::optional<RegistryRow> registry_row(std::string_view id, const std::filesystem::path& owlery);

// The agent's address text; absent when there is no row or on any failure.
std::optional<std::string> registry_address(std::string_view id, const std::filesystem::path& owlery);

// The agent's process id (0 to 4294967295); absent when there is no row, the
// value is out of range or not an integer, or on any failure.
std::optional<std::uint32_t> registry_pid(std::string_view id, const std::filesystem::path& owlery);

// Removes the agent's row; succeeds also when there is none.
StoreStatus registry_remove(std::string_view id, const std::filesystem::path& owlery);

// Removes the agent's row only while it still holds `dead_pid`, so that an
// agent that restarted and registered again in the meantime keeps its row.
StoreStatus registry_remove_stale(std::string_view id, std::uint32_t dead_pid, const std::filesystem::path& owlery);

// Registers an agent as its own listener does: inserts its row, or replaces
// one whose process is gone (or is `pid` itself, or has no readable pid), or
// whose process no longer listens at the row's address (a reused pid, a
// zombie), with the current time as "started", all in one transaction. A
// row whose live process still listens there is left as it is and returned.
Result<std::optional<RegistryRow>, StoreError> registry_claim(std::string_view id, std::string_view address,
                                                              std::uint32_t pid, const std::filesystem::path& owlery);

// Inserts or replaces the agent's row, with the current time as "started".
StoreStatus registry_register(std::string_view id, std::string_view address, std::uint32_t pid,
                              const std::filesystem::path& owlery);

}  // namespace qor
