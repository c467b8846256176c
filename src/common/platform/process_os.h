// The per-OS pieces of the program search; the search itself is written once
// in process.cc. Internal to the platform layer.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace qor::platform::os {

using NativeString = std::filesystem::path::string_type;

// Separates the entries of PATH (':' or ';').
extern const NativeString::value_type kPathListSeparator;

// The file a program name stands for (on Windows ".exe" is appended to a name
// without an extension).
std::filesystem::path program_file_name(std::string_view name);

// True when the name already says where the program is (it has a directory
// part), so that no search is made.
bool has_directory_part(std::string_view name);

// The list to search: PATH, or the system's default search path without it
// (confstr(_CS_PATH); the system and Windows directories). Nothing when PATH
// is not Unicode text.
std::optional<NativeString> program_search_path();

// One entry as written, made ready to use (Windows drops surrounding quotes);
// nothing unless it is an absolute directory, because an empty or relative
// entry would search the current directory.
std::optional<std::filesystem::path> absolute_search_entry(std::basic_string_view<NativeString::value_type> entry);

// True when the file exists and can be started (POSIX: a regular file we may
// execute; Windows: a file, not a directory).
bool is_program_file(const std::filesystem::path& path);

}  // namespace qor::platform::os
