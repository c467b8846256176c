#include "common/platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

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

IoStatus replace_file(const fs::path& path, std::string_view bytes) {
  // A directory at the target would take the rename; report it the way an
  // open of the target would, before any temporary file exists.
  struct stat st {};
  const bool target_exists = ::stat(path.c_str(), &st) == 0;
  if (target_exists && S_ISDIR(st.st_mode)) return os_error(EISDIR, path.string());

  std::random_device seed;
  std::mt19937_64 rng(seed());
  fs::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = path;
    temp += ".tmp" + std::to_string(rng() % 1000000000);
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return last_os_error(temp.string());
  }
  if (raw < 0) return os_error(EEXIST, temp.string());
  Fd fd(raw);
  auto fail = [&](IoError error) -> IoStatus {
    ::unlink(temp.c_str());
    return error;
  };
  // The new file keeps the old one's permissions (a private settings file stays private).
  if (target_exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(last_os_error(temp.string()));
  if (auto w = write_all(fd.get(), bytes, temp.string()); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error(temp.string()));
  if (fd.close() != 0) return fail(last_os_error(temp.string()));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_os_error(path.string()));
  // Make the rename itself durable.
  fs::path dir = path.parent_path();
  Fd dirfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return {};
}

Result<bool, IoError> create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return last_os_error(path.string());
}

}  // namespace qor::platform
