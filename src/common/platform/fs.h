// File operations whose behaviour depends on the operating system: whole-file
// reads and writes, crash-safe replacement, private directories, path text.
// Portable metadata and directory-tree work goes through std::filesystem.
#pragma once

#include <chrono>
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

// True when the error says that the file, or a directory on its path, does
// not exist.
bool is_not_found(const IoError& error);

// True when something is at the path (its metadata can be read, following links).
bool path_exists(const std::filesystem::path& path);

// Creates the directory and every missing ancestor. Success when the
// directory exists at the end, also when another process created it meanwhile.
// Errors carry the operating system's own code and text.
IoStatus create_directories(const std::filesystem::path& path);

// `base` with `component` appended: a separator (the platform's own) is
// inserted unless `base` is empty or already ends in one, so that a Windows
// drive such as "C:" gives "C:\name", never the drive-relative "C:name".
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view component);

// Reads the whole file.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Creates or truncates the file, then writes every byte (interrupted writes retried).
IoStatus write_file(const std::filesystem::path& path, std::string_view bytes);

// Success when the file is missing or could be opened for writing right now;
// otherwise the error that open gives (read-only, access denied, a directory,
// on Windows also the read-only attribute and another program's lock).
IoStatus check_writable(const std::filesystem::path& path);

// Replaces the file's content so that a reader or a crash sees either the old
// or the new content, never a mix:
// - A symbolic link is followed to its final target, which gets the new
//   content; the link stays.
// - The bytes go to a temporary file beside the target ("<name>.tmp<digits>"),
//   are flushed to stable storage and take the target's place. The target's
//   permissions (POSIX mode and owner; Windows attributes and security) are kept.
// - Where no temporary file can be created (a read-only directory), or the
//   target cannot be replaced because another program has it open (Windows),
//   the target is written in place instead (open, truncate, write, flush).
// - Temporary files of earlier saves that were killed midway, older than
//   kStaleTempAge, are removed.
// On failure the target is untouched (in-place writes aside) and no temporary
// file is left. A directory at the path makes it fail.
IoStatus replace_file(const std::filesystem::path& path, std::string_view bytes);

// How old a leftover temporary file of replace_file must be before another
// save removes it: far longer than any save takes, so that a file another
// process is about to rename is never touched.
constexpr std::chrono::minutes kStaleTempAge{10};

// Writes `bytes` into a new file beside `original`: "<name>.bak", or when
// that name is taken, the first free "<name>.bak.1", "<name>.bak.2", ...
// The backup gets the original's permissions (POSIX mode; Windows
// attributes and security descriptor) and is flushed to stable storage.
// Returns its path.
Result<std::filesystem::path, IoError> write_backup(const std::filesystem::path& original, std::string_view bytes);

// Creates exactly one directory, readable only by the user (mode 0700 on
// POSIX). Returns false, not an error, when the name is already taken.
Result<bool, IoError> create_private_directory(const std::filesystem::path& path);

}  // namespace qor::platform
