// File operations whose behaviour depends on the operating system: whole-file
// reads and writes, crash-safe replacement, private directories, path text.
// Portable metadata and directory-tree work goes through std::filesystem.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace qor::platform {

// UTF-8 text to a native path. On Windows the conversion is explicit
// (UTF-8 to UTF-16), never through the narrow code page.
std::filesystem::path path_from_utf8(std::string_view utf8);

// A native path as UTF-8 text (invalid units replaced by U+FFFD on Windows).
std::string path_to_utf8(const std::filesystem::path& path);

// An error of std::filesystem as an IoError naming the path.
IoError io_error_from(const std::error_code& ec, const std::filesystem::path& path);

// Reads the whole file.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Creates or truncates the file, then writes every byte (interrupted writes retried).
IoStatus write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file's content so that a reader or a crash sees either the old
// or the new content, never a mix: the bytes go to a temporary file in the same
// directory, are flushed to stable storage, and the temporary file is renamed
// over the target. On any failure the target is untouched and the temporary
// file is removed. A directory standing at the path makes it fail.
IoStatus replace_file(const std::filesystem::path& path, std::string_view bytes);

// Creates exactly one directory, readable only by the user (mode 0700 on
// POSIX). Returns false, not an error, when the name is already taken.
Result<bool, IoError> create_private_directory(const std::filesystem::path& path);

}  // namespace qor::platform
