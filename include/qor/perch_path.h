// Agent ids and the perch directory of each agent in the owlery.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/error.h>

namespace qor {

// The kind of an agent id, by its suffix. Numbered and Psyche ids live in a
// nested perch under their parent; the others are flat.
enum class AgentIdKind { Numbered, Psyche, Spine, Touch, Plain };

AgentIdKind agent_id_kind(std::string_view id);

// The refusal of an agent id (or of the parent it nests under).
struct InvalidAgentId {
  std::string id;
  std::string describe() const { return "invalid agent id: \"" + id + "\""; }
};

// The path components of an agent's perch below the owlery: the id alone, or
// parent, "nested", id. `parent`, when given, replaces the derived parent of a
// nested id. Refuses an empty id or parent, "." and "..", a slash, backslash,
// colon or NUL byte, a name longer than a directory's may be (255 bytes;
// 255 UTF-16 units with `windows_names`), the names of the registry and its SQLite side files
// (".registry", ".registry-wal", ".registry-shm", ".registry-journal"; letter
// case ignored with `windows_names`), and, with `windows_names`, names that Windows would not
// keep as a directory of their own (a trailing dot or space, device names such
// as CON or com1.txt).
Result<std::vector<std::string>, InvalidAgentId> perch_components(std::string_view id,
                                                                  std::optional<std::string_view> parent,
                                                                  bool windows_names);

// Why this system refuses `id` as an agent id (by the perch rules of this
// platform, a name longer than a directory's name may be included), or
// nothing when it takes it. Every command and the serving use this one rule.
std::optional<std::string> agent_id_refused(std::string_view id);

// True when Windows would not keep `name` as a distinct directory name.
bool windows_reserved_name(std::string_view name);

// The perch of agent `id`: owlery_dir() joined with perch_components(). When
// it refuses, nothing is created and owlery_dir() is not called.
Result<std::filesystem::path, InvalidAgentId> perch_dir(std::string_view id,
                                                        std::optional<std::string_view> parent = std::nullopt);

// The ids of the perches in an owlery: its directories and, below each, the
// directories in "nested". Changes nothing; a directory that cannot be read
// is passed over.
std::vector<std::string> perch_ids_in(const std::filesystem::path& owlery);

// The same perch in a given owlery, by the same rules; creates nothing.
Result<std::filesystem::path, InvalidAgentId> perch_path_in(const std::filesystem::path& owlery, std::string_view id,
                                                            std::optional<std::string_view> parent = std::nullopt);

}  // namespace qor
