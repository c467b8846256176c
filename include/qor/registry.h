// The agent registry: <owlery>/.registry, one row per running agent with the
// address it accepts live connections on and its process id. Its file is
// reached only through the library's own calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// The registry's file in the owlery.
inline constexpr std::string_view kRegistryFileName = ".registry";

// An agent's row as the lookups read it, each value absent when it breaks
// the lookups' rules (address: TEXT that is valid UTF-8; pid: an INTEGER from
// 0 to 4294967295; started: TEXT).
struct RegistryRow {
  std::optional<std::string> address;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> started;
};

}  // namespace qor
