// The file primitives that differ between POSIX and Windows. The algorithms
// over them (reading only regular files, the crash-safe replacement, the
// space-safe in-place write, numbered backups, the marker that follows no
// link) are written once, in fs.cc. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <qor/error.h>
#include "common/platform/native_handle.h"
#include "common/platform/fs.h"

namespace qor::platform::os {

// A file as the OS names it: a descriptor on POSIX, a HANDLE on Windows.
using NativeFile = NativeHandle;

void close_file(NativeFile f);

// Owns one open file.
using FileHandle = UniqueNative<&close_file>;

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::uint64_t links = 1;  // names of the file (hard links)
};

// How a file is opened. None of them blocks (a FIFO without a peer fails or
// opens at once) and none is inherited by children.
// Every file created is the user's alone from its first byte (POSIX 0600
// whatever the umask; on Windows the access list it inherits from its
// folder).
enum class OpenMode {
  Read,             // an existing file, for reading
  WriteExisting,    // an existing file, for writing, not truncated
  CreateTruncate,   // created or truncated, for writing
  CreateExclusive,  // a new file that must not exist yet, for writing
                    // (others may open it while we write, so that metadata
                    // can be set by name)
  CreatePrivate,    // the same, not to be shared while we write
  CreateNoFollow,   // created if missing (never truncated), for writing,
                    // but never through a symbolic link (or reparse point)
                    // at the name
};
Result<FileHandle, IoError> open_file(const std::filesystem::path& path, OpenMode mode);

Result<FileInfo, IoError> file_info(const FileHandle& file, const std::filesystem::path& path);

// The kind of file at the path (links followed), without opening it; nothing
// when it cannot be told (missing, no access).
std::optional<FileKind> kind_at(const std::filesystem::path& path);

// One read: the bytes read, 0 at the end.
Result<std::size_t, IoError> read_some(const FileHandle& file, char* buffer, std::size_t size,
                                       const std::filesystem::path& path);

// Writes every byte at the current position (interrupted writes retried).
IoStatus write_all(const FileHandle& file, std::string_view bytes, const std::filesystem::path& path);

// Moves the position to the start of the file.
IoStatus rewind(const FileHandle& file, const std::filesystem::path& path);

// Makes sure the file has room to grow from `current` to `length` bytes
// without changing what it holds. Where the OS can, the size stays as it is
// (Linux FALLOC_FL_KEEP_SIZE; Windows the allocation size), so that a reader
// or a crash meanwhile sees the old file; elsewhere the file grows (zeros
// past the old end), and on failure the caller cuts it back.
IoStatus reserve(const FileHandle& file, std::uint64_t current, std::uint64_t length,
                 const std::filesystem::path& path);

// Sets the file's length (cuts or extends).
IoStatus set_length(const FileHandle& file, std::uint64_t length, const std::filesystem::path& path);

// Flushes the file's data to stable storage.
IoStatus flush(const FileHandle& file, const std::filesystem::path& path);

// Closes now and reports the result (a delayed write error can show here).
IoStatus close_reporting(FileHandle& file, const std::filesystem::path& path);

// Takes an exclusive lock on the whole file for this handle, without
// waiting: true when taken, false when another handle holds it (in this
// process or another). The OS releases it when the handle is closed, also
// when the process dies. POSIX flock; Windows LockFileEx on a byte far past
// any content, so that the file itself stays readable.
Result<bool, IoError> try_lock(const FileHandle& file, const std::filesystem::path& path);

// Renames `from` over `to` (replacing it).
IoStatus rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates one directory, the user's alone (POSIX 0700 whatever the umask;
// Windows a protected access list for the user, SYSTEM and Administrators):
// success also when a directory is there already (another process made it
// meanwhile); errors carry the OS's own code.
IoStatus make_directory(const std::filesystem::path& path);

// Removes a file or a link (not its target); failures ignored.
void remove_quietly(const std::filesystem::path& path);

// Flushes the directory entry of a renamed or new file (POSIX); nothing on
// Windows, where the rename is written through.
void sync_directory_of(const std::filesystem::path& file);

// The file a write through `path` reaches: symbolic links (on Windows
// reparse points) are followed to their final target. A link loop is an
// error on both systems.
Result<std::filesystem::path, IoError> final_target(const std::filesystem::path& path);

// Gives `to`, a new file standing in for `from`, what `from` has and a new
// file lacks: POSIX mode and owner; Windows access list, attributes and
// creation time. What could not be given is said in the result (the POSIX
// owner, which only root may give; the Windows access list, when it cannot
// be read or set) or, for the rest, is the error.
enum class Carried { All, AllButOwner, AllButSecurity };
Result<Carried, IoError> carry_metadata(const std::filesystem::path& from, const FileHandle& to,
                                        const std::filesystem::path& to_path);

// What an error of these primitives means to the algorithms.
bool is_not_found_error(const IoError& error);   // the file, or a directory on its path, does not exist
bool is_exists_error(const IoError& error);      // the name is taken
bool is_permission_error(const IoError& error);  // refused for lack of permission
bool is_in_use_error(const IoError& error);      // another program holds the file (Windows)
bool is_link_error(const IoError& error);        // CreateNoFollow met a link

// "<path>: not a regular file (<kind>)", for files the layer will not use.
IoError not_regular_error(const std::filesystem::path& path, FileKind kind);

// The OS's own errors for a name that is taken, a full disk, a failing
// device and a file too large to use.
IoError exists_error(const std::filesystem::path& path);
IoError disk_full_error(const std::filesystem::path& path);
IoError device_error(const std::filesystem::path& path);
IoError too_large_error(const std::filesystem::path& path, std::uint64_t size, std::uint64_t limit);
bool is_too_large_error(const IoError& error);

// The text of an error of std::filesystem (thread-safe on POSIX).
std::string error_code_text(const std::error_code& ec);

}  // namespace qor::platform::os
