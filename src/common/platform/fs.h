// File operations: whole-file reads and writes, crash-safe replacement,
// backups, private directories, path text. The algorithms are written once
// (fs.cc) over the per-OS primitives of fs_os.h. Portable metadata and
// directory-tree work goes through std::filesystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <qor/error.h>
#include "common/platform/deadline.h"

namespace qor::platform {

class Env;  // os_env.h: the OS primitives a caller may hand in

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

// What a path names, as far as this layer cares.
enum class FileKind { Regular, Directory, CharDevice, Other };

// The kind of file at the path (links followed), without opening it;
// nothing when it cannot be told (missing, no access).
std::optional<FileKind> file_kind(const std::filesystem::path& path);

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

// Reads the whole file. Only a regular file is read: a FIFO, a device or a
// directory is refused with an error at once (opened without blocking). A
// file of more than `max_bytes` is refused before it is read (and one that
// grows past it while it is read), with an error that is_too_large knows.
Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                       std::uint64_t max_bytes = UINT64_MAX);

// True when read_file refused the file for its size.
bool is_too_large(const IoError& error);

// Creates or truncates the file, then writes every byte (interrupted writes retried).
IoStatus write_file(const std::filesystem::path& path, std::string_view bytes);

// Removes a file or a link (never what it points to); failures are ignored.
void remove_file_quietly(const std::filesystem::path& path);

// Creates or truncates an empty marker file without following a symbolic
// link (or reparse point) at its name, and never emptying a file that other
// names share (hard links): a link there, or a file with other links, is
// replaced by a plain file of its own, and what it pointed to or shared is
// never touched. Best effort: failures are ignored.
void write_marker(const std::filesystem::path& path);

// Success when the file is missing or could be opened for writing right now;
// otherwise the error that open gives (read-only, access denied, a directory,
// on Windows also the read-only attribute and another program's lock).
IoStatus check_writable(const std::filesystem::path& path);

// Replaces the file's content so that a reader or a crash sees either the old
// or the new content, never a mix, and a failure leaves the old content:
// - A symbolic link is followed to its final target, which gets the new
//   content; the link stays. A link loop is an error.
// - A regular file: the bytes go to a temporary file beside the target
//   ("<name>.tmp<digits>"), are flushed to stable storage and take the
//   target's place. The target's permissions (POSIX mode and owner; Windows
//   attributes, access list and creation time) are kept.
// - The target is written in place instead when a rename would lose
//   something: the file has other hard links, its owner or its security
//   cannot be given to a new file, or another program holds it open
//   (Windows); and when the directory refuses new files for lack of
//   permission. Any other failure to create the temporary file (no space,
//   too many open files) is returned with the target untouched.
//   Before its first change, an in-place write keeps the old bytes in a
//   backup beside the file (as write_backup names it); when that copy cannot
//   be made, nothing is written and the error says why. (So a directory
//   that refuses new files, or a full disk, leaves the file as it is.) When a step fails
//   after that (reserving room, setting the length, writing, flushing), the
//   old bytes are written back; the copy is removed once the file holds
//   either the old or the new bytes whole, and otherwise kept, with its path
//   in the error.
// - A character device (a link to the null device) is written as an open
//   for writing would; a directory, a FIFO or any other kind of file is
//   refused with an error. Nothing blocks.
// - Temporary files of earlier saves that were killed midway, older than
//   kStaleTempAge, are removed.
// No temporary file is left behind.
IoStatus replace_file(const std::filesystem::path& path, std::string_view bytes);
// The same through `env`'s file primitives.
IoStatus replace_file(const std::filesystem::path& path, std::string_view bytes, Env& env);

// How old a leftover temporary file of replace_file must be before another
// save removes it: far longer than any save takes, so that a file another
// process is about to rename is never touched.
constexpr std::chrono::minutes kStaleTempAge{10};

// Writes `bytes` into a new file beside `original`: "<name>.bak", or when
// that name is taken, the first free "<name>.bak.1", "<name>.bak.2", ...
// The backup gets the original's permissions (POSIX mode and, where we may,
// owner; Windows attributes and security descriptor) and is flushed to
// stable storage. Returns its path.
Result<std::filesystem::path, IoError> write_backup(const std::filesystem::path& original, std::string_view bytes);
Result<std::filesystem::path, IoError> write_backup(const std::filesystem::path& original, std::string_view bytes,
                                                  Env& env);

// The backups write_backup made of `original` that are there now, in the
// order of their names' numbers (<name>.bak, <name>.bak.1, ...).
std::vector<std::filesystem::path> backups_of(const std::filesystem::path& original);

// Creates the file, empty and the user's alone (POSIX 0600), when nothing
// is at the path; an existing file, or whatever else is there, is left as it
// is. So that a file another library then opens by name (a database) is
// private from its first byte.
IoStatus create_private_file_if_missing(const std::filesystem::path& path);

// Who besides the user may read or write what is at `path` (links
// followed), and the command that makes it the user's alone. Nothing when
// only the user may (on Windows: the user, SYSTEM and Administrators), or
// when it cannot be told (missing, no access).
struct Exposure {
  std::string who;  // e.g. "mode 0644: group and others may read"
  std::string fix;  // e.g. "chmod go-rwx '/home/u/.local/share/qor'"
};
std::optional<Exposure> exposure_of(const std::filesystem::path& path);

// Whether a folder or file of the user's store may be trusted: nothing that
// another user could have written or read. Judged on open descriptors of
// what the path names: the name itself, never followed, and for a link what
// it leads to.
struct Custody {
  enum class Kind {
    Missing,      // nothing there (it will be made private when made)
    Private,      // the user's alone
    MadePrivate,  // the user's, which others could read or enter: made the user's alone now
    Exposed,      // the user's, which others may read or enter, left so (not asked to change, or could not, or a link)
    WrongKind,    // the user's own, but not the kind of file expected (a folder, a FIFO, a device, a link to
                  // nothing): no question of trust, but it cannot serve
    Untrusted,    // another user's, writable by others, or a link into a folder of another user
  };
  Kind kind = Kind::Missing;
  // MadePrivate: what changed ("mode 0755 -> 0700"); Exposed, WrongKind and
  // Untrusted: why ("owned by uid 1001", "mode 0777: group and others may
  // write", "a FIFO, not a regular file").
  std::string detail;
  std::string fix;  // Untrusted, Exposed and WrongKind: the command that puts it right
  // The name is a symbolic link (a reparse point on Windows), and where it
  // leads, as it reads; what it leads to was judged. A link is never
  // followed to change anything.
  bool link = false;
  std::string link_target;
};
// `directory`: a folder is expected there, else a regular file. With
// `make_private`, what the user owns and others may only read or enter is
// made the user's alone (POSIX 0700 for a folder, 0600 for a file; Windows
// the protected access list of the user, SYSTEM and Administrators), through
// the descriptor judged, and never through a link.
Custody custody_of(const std::filesystem::path& path, bool directory, bool make_private);

// An exclusive lock on a lock file, held by this object: one holder at a
// time across processes (and across objects of one process). The OS
// releases it when the object ends or the process dies, a crash included.
class FileLock {
 public:
  // Takes the lock on the file at `path`, which is created private if
  // missing and never opened through a link, and must be a regular file.
  // The holder's pid goes into the file, for messages. When another holds
  // the lock, tries again until `deadline`: the OS gives no notice of a
  // release, so the tries back off from 5 ms to 100 ms apart. Nothing when
  // another still holds it at the deadline (it is asked once when the
  // deadline has passed already); an error when the file cannot be opened
  // or locked.
  static Result<std::optional<FileLock>, IoError> acquire(const std::filesystem::path& path,
                                                           const Deadline& deadline);
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

  // The pid written into the lock file by its last holder, for messages;
  // nothing when it cannot be read.
  static std::optional<std::uint32_t> last_holder(const std::filesystem::path& path);

 private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A folder held open (a descriptor on POSIX): what lies in it is judged on
// descriptors opened relative to it, so that a walk from the owlery down
// never checks a path and then uses it again. On Windows a folder is held
// by its path and judged on handles of what the path names.
class Folder {
 public:
  // The folder at `path`; a link at its name is followed (the home, or the
  // owlery, reached through a link is its owner's choice: what it leads to
  // is judged by the caller's next step).
  static Result<Folder, IoError> open(const std::filesystem::path& path);
  Folder(Folder&&) noexcept;
  Folder& operator=(Folder&&) noexcept;
  ~Folder();

  // Judges `name` in this folder as custody_of does. When it is a folder
  // that may be trusted, it is opened into `into` (what a link there leads
  // to), for the walk to go on from.
  Custody judge(std::string_view name, bool directory, bool make_private, std::optional<Folder>* into = nullptr) const;

  // Where this folder is, every link resolved, as its descriptor says
  // (POSIX); the path it was reached by elsewhere.
  std::filesystem::path real_path() const;
  // The path it was reached by, for messages.
  const std::filesystem::path& path() const;

 private:
  struct Impl;
  explicit Folder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `file` in the real folder that holds it: the links on the way to its
// folder followed (POSIX realpath), its own name kept as it is, so that an
// open that refuses links refuses only a link at that name. On Windows, and
// when the folder cannot be resolved, `file` as it is.
std::filesystem::path in_real_folder(const std::filesystem::path& file);

// Creates exactly one directory, readable only by the user (mode 0700 on
// POSIX). Returns false, not an error, when the name is already taken.
Result<bool, IoError> create_private_directory(const std::filesystem::path& path);

}  // namespace qor::platform
