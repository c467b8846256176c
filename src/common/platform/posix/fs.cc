// POSIX file primitives for the algorithms of fs.cc.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/fs.h"
#include "common/platform/fs_os.h"
#include "common/platform/posix/os_error.h"

namespace qor::platform {

namespace fs = std::filesystem;

fs::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

fs::path in_real_folder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return file;
  fs::path resolved(real);
  std::free(real);
  return resolved / file.filename();
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {
// For a POSIX shell: '...' with each ' written as '\''.
std::string shell_quoted(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}
}  // namespace

namespace {

// What a file is, in words, for a line that says it is not what was expected.
std::string kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a regular file";
}

// Where the link open as `fd` (O_PATH | O_NOFOLLOW) leads, as it reads.
std::string link_text(int fd) {
  char target[4096];
  const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The folder that holds what `fd` is open on, when it is neither the user's
// nor root's: another user could put something else in its place.
std::optional<uid_t> foreign_folder_of(int fd) {
  char real[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
  if (n <= 0) return std::nullopt;
  const fs::path folder = fs::path(std::string(real, static_cast<std::size_t>(n))).parent_path();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

namespace {

// Judges `name` in the folder open as `at` (AT_FDCWD: a path), shown as
// `path` in what it says. With `kept`, the descriptor judged (for a link,
// of what it leads to) is handed out when it may be trusted.
Custody judge_at(int at, const char* name, const fs::path& path, bool directory, bool make_private,
                 os::FileHandle* kept) {
  Custody c;
  const std::string quoted = shell_quoted(path);
  const std::string aside = "mv " + quoted + " " + shell_quoted(path.string() + ".untrusted");
  // The name itself, never followed: O_PATH opens no device or FIFO for
  // real (and needs no read permission).
  const int raw = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    const int err = errno;
    if (err == ENOENT) return c;
    c.kind = Custody::Kind::Untrusted;
    c.detail = "cannot be opened to check who owns it: " + errno_text(err);
    return c;
  }
  os::FileHandle own(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0) {
    c.kind = Custody::Kind::Untrusted;
    c.detail = "cannot be checked: " + errno_text(errno);
    return c;
  }
  os::FileHandle target;
  int judged = raw;
  if (S_ISLNK(st.st_mode)) {
    // A link is judged by what it leads to, which is never changed.
    c.link = true;
    c.link_target = link_text(raw);
    const int t = ::openat(at, name, O_PATH | O_CLOEXEC);
    if (t < 0 || ::fstat(t, &st) != 0) {
      const int err = errno;
      if (t >= 0) ::close(t);
      if (err == ENOENT || err == ELOOP) {
        c.kind = Custody::Kind::WrongKind;
        c.detail = "a link to nothing (" + c.link_target + ")";
        c.fix = "rm " + quoted;
        return c;
      }
      c.kind = Custody::Kind::Untrusted;
      c.detail = "a link whose end cannot be checked: " + errno_text(err);
      return c;
    }
    target = os::FileHandle(t);
    judged = t;
    if (const std::optional<uid_t> other = foreign_folder_of(t)) {
      c.kind = Custody::Kind::Untrusted;
      c.detail = "a link into a folder of uid " + std::to_string(*other) + " (" + c.link_target + ")";
      c.fix = "rm " + quoted;
      return c;
    }
  }
  if (st.st_uid != ::geteuid()) {
    c.kind = Custody::Kind::Untrusted;
    c.detail = "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
    c.fix = aside;
    return c;
  }
  const mode_t open_to = st.st_mode & 077;
  if ((open_to & 022) && !S_ISCHR(st.st_mode)) {
    const bool group = open_to & 020, others = open_to & 002;
    c.kind = Custody::Kind::Untrusted;
    c.detail = "mode " + mode_text(st.st_mode) + ": " +
               (group && others ? "group and others" : group ? "group" : "others") + " may write";
    c.fix = "chmod go-rwx " + (c.link ? shell_quoted(c.link_target) : quoted);
    return c;
  }
  // The user's own: a file of the wrong kind is no question of trust.
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    c.kind = Custody::Kind::WrongKind;
    c.detail = (c.link ? "a link to " : "") + kind_text(st.st_mode) + ", not " +
               (directory ? "a folder" : "a regular file");
    c.fix = "mv " + quoted + " " + shell_quoted(path.string() + ".aside");
    return c;
  }
  // A file whose inode other names share (a hard link, maybe outside the
  // home): writing or repairing it would change them too.
  if (!directory && st.st_nlink > 1) {
    c.kind = Custody::Kind::WrongKind;
    c.detail = "a file with " + std::to_string(st.st_nlink) + " names (hard links): never written through a name it shares";
    c.fix = "cp " + quoted + " " + shell_quoted(path.string() + ".own") + " && mv " +
            shell_quoted(path.string() + ".own") + " " + quoted;
    return c;
  }
  // What may be trusted is handed on, to go on from.
  auto trusted = [&](Custody::Kind kind) {
    c.kind = kind;
    if (kept) *kept = c.link ? std::move(target) : std::move(own);
    return c;
  };
  if (open_to == 0) return trusted(Custody::Kind::Private);
  const mode_t private_mode = st.st_mode & 07700;
  // The very file looked at, not whatever the path names by now, and never
  // through a link.
  const std::string opened = "/proc/self/fd/" + std::to_string(judged);
  if (make_private && !c.link && ::chmod(opened.c_str(), private_mode) == 0) {
    c.detail = "mode " + mode_text(st.st_mode) + " -> " + mode_text(private_mode);
    return trusted(Custody::Kind::MadePrivate);
  }
  c.detail = "mode " + mode_text(st.st_mode) + ": others than the user may read it";
  if (c.link) {
    c.detail += " (a link: what it leads to is not changed)";
  } else if (make_private) {
    c.detail += " (cannot be changed: " + errno_text(errno) + ")";
  }
  c.fix = "chmod go-rwx " + (c.link ? shell_quoted(c.link_target) : quoted);
  return trusted(Custody::Kind::Exposed);
}

}  // namespace

Custody custody_of(const fs::path& path, bool directory, bool make_private) {
  return judge_at(AT_FDCWD, path.c_str(), path, directory, make_private, nullptr);
}

struct Folder::Impl {
  os::FileHandle fd;
  fs::path path;
};

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

Result<Folder, IoError> Folder::open(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return last_os_error(path.string());
  auto impl = std::make_unique<Impl>();
  impl->fd = os::FileHandle(raw);
  impl->path = path;
  return Folder(std::move(impl));
}

Custody Folder::judge(std::string_view name, bool directory, bool make_private, std::optional<Folder>* into) const {
  const std::string component(name);
  const fs::path shown = impl_->path / component;
  os::FileHandle kept;
  Custody c = judge_at(static_cast<int>(impl_->fd.get()), component.c_str(), shown, directory, make_private, into ? &kept : nullptr);
  if (into && kept.valid() && directory) {
    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(kept);
    impl->path = shown;
    into->emplace(Folder(std::move(impl)));
  }
  return c;
}

fs::path Folder::real_path() const {
  char real[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(impl_->fd.get());
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
  return n > 0 && static_cast<std::size_t>(n) < sizeof real ? fs::path(std::string(real, static_cast<std::size_t>(n)))
                                                             : impl_->path;
}

const fs::path& Folder::path() const { return impl_->path; }

std::optional<Exposure> exposure_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const mode_t open_to = st.st_mode & 077;
  if (open_to == 0) return std::nullopt;
  auto may = [](mode_t bits) {
    std::string what;
    if (bits & 4) what = "read";
    if (bits & 2) what += what.empty() ? "write" : " and write";
    if (what.empty()) what = "enter or run it";
    return what;
  };
  std::string who;
  const mode_t group = (open_to >> 3) & 7, others = open_to & 7;
  if (group == others) {
    who = "group and others may " + may(group);
  } else {
    if (group) who = "group may " + may(group);
    if (others) who += (who.empty() ? "" : ", ") + std::string("others may ") + may(others);
  }
  return Exposure{"mode " + mode_text(st.st_mode) + ": " + who, "chmod go-rwx " + shell_quoted(path)};
}

Result<bool, IoError> create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return last_os_error(path.string());
}

namespace os {

namespace {
int fd(const FileHandle& file) { return static_cast<int>(file.get()); }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISCHR(mode)) return FileKind::CharDevice;
  return FileKind::Other;
}
}  // namespace

void close_file(NativeFile f) { ::close(static_cast<int>(f)); }

Result<FileHandle, IoError> open_file(const fs::path& path, OpenMode mode) {
  // O_NONBLOCK: opening a FIFO never waits for its other end (and a write
  // open without a reader fails at once); regular files ignore it.
  int flags = O_CLOEXEC | O_NONBLOCK;
  // Whatever we create is the user's alone from its first byte, whatever
  // the umask: messages and settings are nobody else's to read.
  const mode_t permissions = 0600;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::WriteExisting: flags |= O_WRONLY; break;
    case OpenMode::CreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::CreateExclusive:
    case OpenMode::CreatePrivate: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case OpenMode::CreateNoFollow: flags |= O_WRONLY | O_CREAT | O_NOFOLLOW; break;
  }
  const int raw = ::open(path.c_str(), flags, permissions);
  if (raw < 0) return last_os_error(path.string());
  FileHandle file(raw);
  // Reads and writes of regular files block as usual; only the open must not.
  if (::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK) != 0) return last_os_error(path.string());
  return file;
}

Result<FileInfo, IoError> file_info(const FileHandle& file, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return last_os_error(path.string());
  FileInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

std::optional<FileKind> kind_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return kind_of(st.st_mode);
}

Result<std::size_t, IoError> read_some(const FileHandle& file, char* buffer, std::size_t size, const fs::path& path) {
  for (;;) {
    const ssize_t n = ::read(fd(file), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error(path.string());
  }
}

IoStatus write_all(const FileHandle& file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error(path.string());
    }
    if (n == 0) return os_error(EIO, path.string());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoStatus rewind(const FileHandle& file, const fs::path& path) {
  if (::lseek(fd(file), 0, SEEK_SET) != 0) return last_os_error(path.string());
  return {};
}

IoStatus reserve(const FileHandle& file, std::uint64_t current, std::uint64_t length, const fs::path& path) {
  if (length <= current) return {};
  const auto offset = static_cast<off_t>(current), count = static_cast<off_t>(length - current);
#ifdef FALLOC_FL_KEEP_SIZE
  if (::fallocate(fd(file), FALLOC_FL_KEEP_SIZE, offset, count) == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return last_os_error(path.string());
#endif
  // Only the growth, past the old end: the C library's stand-in for file
  // systems without fallocate then only writes zeros there (it would read
  // back what lies before the end, which a write-only descriptor cannot).
  // posix_fallocate returns the error instead of setting errno.
  const int rc = ::posix_fallocate(fd(file), offset, count);
  if (rc != 0) return os_error(rc, path.string());
  return {};
}

IoStatus set_length(const FileHandle& file, std::uint64_t length, const fs::path& path) {
  if (::ftruncate(fd(file), static_cast<off_t>(length)) != 0) return last_os_error(path.string());
  return {};
}

IoStatus flush(const FileHandle& file, const fs::path& path) {
  if (::fsync(fd(file)) != 0) return last_os_error(path.string());
  return {};
}

IoStatus close_reporting(FileHandle& file, const fs::path& path) {
  if (::close(static_cast<int>(file.release())) != 0) return last_os_error(path.string());
  return {};
}

Result<bool, IoError> try_lock(const FileHandle& file, const fs::path& path) {
  for (;;) {
    if (::flock(fd(file), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return last_os_error(path.string());
  }
}

IoStatus rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error(to.string());
  return {};
}

IoStatus make_directory(const fs::path& path) {
  // The user's alone, whatever the umask (which can only take bits away).
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_error(err, path.string());
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

void sync_directory_of(const fs::path& file) {
  const fs::path dir = file.parent_path();
  FileHandle dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(fd(dirfd));
}

Result<fs::path, IoError> final_target(const fs::path& path) {
  fs::path current = path;
  // Linux's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return os_error(ec.value(), current.string());
    // A relative link target is taken from the link's directory. A dangling
    // link gives the path it points to, which the write then creates.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return os_error(ELOOP, path.string());
}

Result<Carried, IoError> carry_metadata(const fs::path& from, const FileHandle& to, const fs::path& to_path) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Carried::All;  // nothing to carry
  if (::fchmod(fd(to), st.st_mode & 07777) != 0) return last_os_error(to_path.string());
  if (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) return Carried::All;
  // Root may give a file to its owner; a member of the file's group may not.
  if (::fchown(fd(to), st.st_uid, st.st_gid) != 0) return Carried::AllButOwner;
  return Carried::All;
}

bool is_not_found_error(const IoError& error) { return error.is(ErrorDomain::Posix, ENOENT); }
bool is_exists_error(const IoError& error) { return error.is(ErrorDomain::Posix, EEXIST); }
bool is_permission_error(const IoError& error) {
  return error.is(ErrorDomain::Posix, EACCES) || error.is(ErrorDomain::Posix, EPERM);
}
bool is_in_use_error(const IoError& /*error*/) { return false; }
bool is_link_error(const IoError& error) { return error.is(ErrorDomain::Posix, ELOOP); }

IoError not_regular_error(const fs::path& path, FileKind kind) {
  const char* what = kind == FileKind::Directory ? "a directory" : kind == FileKind::CharDevice ? "a device" : "a FIFO, socket or device";
  return IoError{0, path.string() + ": not a regular file (" + what + ")"};
}

IoError exists_error(const fs::path& path) { return os_error(EEXIST, path.string()); }
IoError disk_full_error(const fs::path& path) { return os_error(ENOSPC, path.string()); }
IoError device_error(const fs::path& path) { return os_error(EIO, path.string()); }
IoError too_large_error(const fs::path& path, std::uint64_t size, std::uint64_t limit) {
  return IoError{EFBIG,
                 path.string() + ": too large (" + std::to_string(size) + " bytes; the limit is " +
                     std::to_string(limit) + ")",
                 ErrorDomain::Posix, {}};
}
bool is_too_large_error(const IoError& error) { return error.is(ErrorDomain::Posix, EFBIG); }

std::string error_code_text(const std::error_code& ec) { return errno_text(ec.value()); }

}  // namespace os

}  // namespace qor::platform
