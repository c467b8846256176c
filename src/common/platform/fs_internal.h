// Pieces of the file layer shared by its POSIX and Windows implementations.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qor::platform {

// "<target>.tmp<number>": the temporary file of a replacement.
std::filesystem::path temp_path_for(const std::filesystem::path& target, std::uint64_t number);

// "<original>.bak" for index 0, else "<original>.bak.<index>".
std::filesystem::path backup_path_for(const std::filesystem::path& original, unsigned index);

// How many backup names write_backup tries before it gives up.
constexpr unsigned kMaxBackupNames = 10000;

// Removes temporary files of `target` ("<name>.tmp<digits>" beside it) older
// than kStaleTempAge. Best effort: every failure is ignored.
void remove_stale_temps(const std::filesystem::path& target);

}  // namespace qor::platform
