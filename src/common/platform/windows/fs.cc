#include "common/platform/fs.h"

#include <random>

#include "common/platform/windows/win.h"

namespace qor::platform {

namespace fs = std::filesystem;

std::filesystem::path path_from_utf8(std::string_view utf8) { return fs::path(widen(utf8)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

IoStatus write_all(HANDLE h, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return last_win_error(path_to_utf8(path));
    if (written == 0) return win_error(ERROR_WRITE_FAULT, path_to_utf8(path));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<std::string, IoError> read_file(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return last_win_error(path_to_utf8(path));
  std::string data;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) return last_win_error(path_to_utf8(path));
    if (got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

IoStatus write_file(const fs::path& path, std::string_view bytes) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_win_error(path_to_utf8(path));
  return write_all(h.get(), bytes, path);
}

IoStatus replace_file(const fs::path& path, std::string_view bytes) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return win_error(ERROR_ACCESS_DENIED, path_to_utf8(path));
  }
  std::random_device seed;
  std::mt19937_64 rng(seed());
  fs::path temp;
  Handle h;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    temp = path;
    temp += L".tmp" + std::to_wstring(rng() % 1000000000);
    h = Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return last_win_error(path_to_utf8(temp));
  }
  if (!h.valid()) return win_error(ERROR_FILE_EXISTS, path_to_utf8(temp));
  auto fail = [&](IoError error) -> IoStatus {
    h.reset();
    ::DeleteFileW(temp.c_str());
    return error;
  };
  if (auto w = write_all(h.get(), bytes, temp); !w) return fail(w.error());
  if (!::FlushFileBuffers(h.get())) return fail(last_win_error(path_to_utf8(temp)));
  h.reset();
  // Another process (a reader, a virus scanner) may hold the target open for a
  // moment; the rename is retried for up to about a second.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    DWORD err = ::GetLastError();
    bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
    if (!busy || attempt >= 50) return fail(win_error(err, path_to_utf8(path)));
    ::Sleep(20);
  }
}

Result<bool, IoError> create_private_directory(const fs::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return false;
  return win_error(err, path_to_utf8(path));
}

}  // namespace qor::platform
