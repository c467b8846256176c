#include "common/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "common/platform/fs_internal.h"
#include "common/platform/posix/os_error.h"

namespace qor::platform {

namespace fs = std::filesystem;

std::filesystem::path path_from_utf8(std::string_view utf8) { return fs::path(std::string(utf8)); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a delayed write error can show here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

IoStatus write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error(what);
    }
    if (n == 0) return os_error(EIO, what);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string, IoError> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error(path.string());
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error(path.string());
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

IoStatus write_file(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_os_error(path.string());
  if (auto st = write_all(fd.get(), bytes, path.string()); !st) return st;
  if (fd.close() != 0) return last_os_error(path.string());
  return {};
}

bool is_not_found(const IoError& error) { return error.os_code == ENOENT; }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

IoStatus create_directories(const fs::path& path) {
  auto made = [&]() {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (made()) return {};
  const int err = errno;
  const fs::path parent = path.parent_path();
  if (err != ENOENT || parent.empty() || parent == path) return os_error(err, path.string());
  // A missing ancestor: create it, unless another process did meanwhile, and
  // try once more. A second failure is this directory's own.
  if (!path_exists(parent)) {
    if (auto st = platform::create_directories(parent); !st) return st;
  }
  if (made()) return {};
  return last_os_error(path.string());
}

IoStatus check_writable(const fs::path& path) {
  // O_NONBLOCK: a FIFO without a reader must not stall the probe.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() >= 0 || errno == ENOENT) return {};
  return last_os_error(path.string());
}

namespace {

// The file a write through `path` reaches: symbolic links are followed, a
// relative link target is taken from the link's directory. A dangling link
// gives the path it points to.
Result<fs::path, IoError> final_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return os_error(ec.value(), current.string());
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return os_error(ELOOP, path.string());
}

// A plain write: open, truncate, write, flush. Not crash-safe; used only
// where no replacement is possible.
IoStatus write_in_place(const fs::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_os_error(path.string());
  if (auto st = write_all(fd.get(), bytes, path.string()); !st) return st;
  if (::fsync(fd.get()) != 0) return last_os_error(path.string());
  if (fd.close() != 0) return last_os_error(path.string());
  return {};
}

// Gives a new file the permissions and, where we may, the owner of the file
// it stands in for (a private settings file stays private, a file of another
// user saved by root stays theirs).
IoStatus copy_permissions(int fd, const struct stat& from, const std::string& what) {
  if (::fchmod(fd, from.st_mode & 07777) != 0) return last_os_error(what);
  if (from.st_uid != ::geteuid() || from.st_gid != ::getegid()) (void)::fchown(fd, from.st_uid, from.st_gid);
  return {};
}

void sync_directory(const fs::path& file) {
  fs::path dir = file.parent_path();
  Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
}

}  // namespace

IoStatus replace_file(const fs::path& path, std::string_view bytes) {
  auto resolved = final_target(path);
  if (!resolved) return resolved.error();
  const fs::path target = resolved.value();

  // A directory at the target would take the rename; report it the way an
  // open of the target would, before any temporary file exists.
  struct stat st {};
  const bool target_exists = ::stat(target.c_str(), &st) == 0;
  if (target_exists && S_ISDIR(st.st_mode)) return os_error(EISDIR, target.string());
  // A file we may not open for writing is not ours to replace either.
  if (target_exists) {
    if (auto w = check_writable(target); !w) return w;
  }

  remove_stale_temps(target);

  std::random_device seed;
  std::mt19937_64 rng(seed());
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = temp_path_for(target, rng() % 1000000000);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return write_in_place(target, bytes);
  }
  if (raw < 0) return os_error(EEXIST, temp.string());
  Fd fd(raw);
  auto fail = [&](IoError error) -> IoStatus {
    ::unlink(temp.c_str());
    return error;
  };
  if (target_exists) {
    if (auto p = copy_permissions(fd.get(), st, temp.string()); !p) return fail(p.error());
  }
  if (auto w = write_all(fd.get(), bytes, temp.string()); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error(temp.string()));
  if (fd.close() != 0) return fail(last_os_error(temp.string()));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_os_error(target.string()));
  sync_directory(target);
  return {};
}

Result<fs::path, IoError> write_backup(const fs::path& original, std::string_view bytes) {
  struct stat st {};
  const bool have_mode = ::stat(original.c_str(), &st) == 0;
  for (unsigned index = 0; index < kMaxBackupNames; ++index) {
    const fs::path backup = backup_path_for(original, index);
    // Created private, then given the original's mode: the backup is never
    // readable by anyone the original was not.
    Fd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;  // taken (a file, a directory, a link): try the next name
      return last_os_error(backup.string());
    }
    auto fail = [&](IoError error) -> Result<fs::path, IoError> {
      ::unlink(backup.c_str());
      return error;
    };
    if (have_mode) {
      if (auto p = copy_permissions(fd.get(), st, backup.string()); !p) return fail(p.error());
    }
    if (auto w = write_all(fd.get(), bytes, backup.string()); !w) return fail(w.error());
    if (::fsync(fd.get()) != 0) return fail(last_os_error(backup.string()));
    if (fd.close() != 0) return fail(last_os_error(backup.string()));
    sync_directory(backup);
    return backup;
  }
  return os_error(EEXIST, backup_path_for(original, kMaxBackupNames).string());
}

Result<bool, IoError> create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return last_os_error(path.string());
}

}  // namespace qor::platform
