/*
 * Implements the base Env by passing each file and folder request to the matching OS primitive,
 * with arguments and results unchanged. The methods keep no state of their own, so errors reach
 * the caller just as the primitive reported them.
 */
#include "common/platform/os_env.h"

namespace qor::platform {

Env& Env::standard() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race to it.
  static Env os;
  return os;
}

std::thread Env::start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::optional<DirWatch> Env::watch_folder(const std::filesystem::path& folder) { return DirWatch::open(folder); }

bool Env::socket_diag() { return true; }

Result<os::FileHandle, IoError> Env::open_file(const std::filesystem::path& path, os::OpenMode mode) {
  return os::open_file(path, mode);
}

IoStatus Env::reserve(const os::FileHandle& file, std::uint64_t current, std::uint64_t length,
                      const std::filesystem::path& path) {
  return os::reserve(file, current, length, path);
}

IoStatus Env::set_length(const os::FileHandle& file, std::uint64_t length, const std::filesystem::path& path) {
  return os::set_length(file, length, path);
}

IoStatus Env::write_all(const os::FileHandle& file, std::string_view bytes, const std::filesystem::path& path) {
  return os::write_all(file, bytes, path);
}

IoStatus Env::flush(const os::FileHandle& file, const std::filesystem::path& path) { return os::flush(file, path); }

}  // namespace qor::platform
