// The agent registry: <owlery>/.registry, one row per running agent with the
// address it accepts live connections on and its process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite_db.h"

namespace qor {

// Opens the registry with the store connection settings and the agents table
// in place. The owlery directory must exist.
Result<Database, StoreError> registry_open(const std::filesystem::path& owlery);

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

// Inserts or replaces the agent's row, with the current time as "started".
StoreStatus registry_register(const std::filesystem::path& owlery, std::string_view id, std::string_view address,
                              std::uint32_t pid);

}  // namespace qor
