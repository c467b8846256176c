// What the library asks of the OS at the places where the OS can fail it in
// ways a test cannot bring about for real (a full disk, a device error in
// the middle of a write, a thread limit, a file system without folder
// notices, netlink refused). The code is handed an Env: Env::standard() is
// the OS itself; a test derives from EnvWrapper, which forwards every call
// to another Env, and overrides only the call it breaks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include <qor/error.h>
#include "common/platform/dir_watch.h"
#include "common/platform/fs_os.h"

namespace qor::platform {

class Env {
 public:
  // The OS itself; lives as long as the process.
  static Env& standard();

  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // ---- threads ----

  // Starts `body` on a thread of its own. Throws std::system_error when the
  // OS cannot start one (a process or thread limit).
  virtual std::thread start_thread(std::function<void()> body);

  // ---- folders ----

  // A watch of `folder`, or nothing where the OS gives no notice of its
  // changes (the caller then looks on a timer).
  virtual std::optional<DirWatch> watch_folder(const std::filesystem::path& folder);

  // ---- the socket table ----

  // Whether the kernel's socket table may be asked over netlink (Linux's
  // sock_diag); otherwise it is read from /proc/net/tcp and tcp6, as where
  // netlink is refused. Elsewhere it changes nothing.
  virtual bool socket_diag();

  // ---- the file writes (see fs_os.h for each primitive's contract) ----

  virtual Result<os::FileHandle, IoError> open_file(const std::filesystem::path& path, os::OpenMode mode);
  virtual IoStatus reserve(const os::FileHandle& file, std::uint64_t current, std::uint64_t length,
                           const std::filesystem::path& path);
  virtual IoStatus set_length(const os::FileHandle& file, std::uint64_t length, const std::filesystem::path& path);
  virtual IoStatus write_all(const os::FileHandle& file, std::string_view bytes, const std::filesystem::path& path);
  virtual IoStatus flush(const os::FileHandle& file, const std::filesystem::path& path);
};

// Forwards every call to `target`.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}

  std::thread start_thread(std::function<void()> body) override { return target_.start_thread(std::move(body)); }
  std::optional<DirWatch> watch_folder(const std::filesystem::path& folder) override {
    return target_.watch_folder(folder);
  }
  bool socket_diag() override { return target_.socket_diag(); }
  Result<os::FileHandle, IoError> open_file(const std::filesystem::path& path, os::OpenMode mode) override {
    return target_.open_file(path, mode);
  }
  IoStatus reserve(const os::FileHandle& file, std::uint64_t current, std::uint64_t length,
                   const std::filesystem::path& path) override {
    return target_.reserve(file, current, length, path);
  }
  IoStatus set_length(const os::FileHandle& file, std::uint64_t length, const std::filesystem::path& path) override {
    return target_.set_length(file, length, path);
  }
  IoStatus write_all(const os::FileHandle& file, std::string_view bytes, const std::filesystem::path& path) override {
    return target_.write_all(file, bytes, path);
  }
  IoStatus flush(const os::FileHandle& file, const std::filesystem::path& path) override {
    return target_.flush(file, path);
  }

 private:
  Env& target_;
};

}  // namespace qor::platform
