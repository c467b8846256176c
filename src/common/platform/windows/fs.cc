#include "common/platform/fs.h"

#include <random>
#include <vector>

#include "common/platform/fs_internal.h"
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

bool is_not_found(const IoError& error) {
  return error.os_code == ERROR_FILE_NOT_FOUND || error.os_code == ERROR_PATH_NOT_FOUND;
}

bool path_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

IoStatus create_directories(const fs::path& path) {
  auto made = [&]() {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD err = ::GetLastError();
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    ::SetLastError(err);
    return is_dir;
  };
  if (made()) return {};
  DWORD err = ::GetLastError();
  const fs::path parent = path.parent_path();
  const bool missing_ancestor = err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND;
  if (!missing_ancestor || parent.empty() || parent == path) return win_error(err, path_to_utf8(path));
  // A missing ancestor: create it, unless another process did meanwhile, and
  // try once more. A second failure is this directory's own.
  if (!path_exists(parent)) {
    if (auto st = platform::create_directories(parent); !st) return st;
  }
  if (made()) return {};
  return last_win_error(path_to_utf8(path));
}

IoStatus check_writable(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
  } else if (attributes & FILE_ATTRIBUTE_READONLY) {
    // The rename would replace a read-only file; an open for writing would not.
    return win_error(ERROR_ACCESS_DENIED, path_to_utf8(path));
  }
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (h.valid()) return {};
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND) return {};
  return win_error(err, path_to_utf8(path));
}

namespace {

// The file a write through `path` reaches: a symbolic link (or a path through
// junctions) is resolved to its final target when the target exists.
fs::path final_target(const fs::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  Handle h(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return path;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return path;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(n);
  }
}

// A plain write: open, truncate, write, flush. The file is opened, not
// created anew, so that its attributes and security stay as they are.
IoStatus write_in_place(const fs::path& path, std::string_view bytes) {
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) return last_win_error(path_to_utf8(path));
  if (auto w = write_all(h.get(), bytes, path); !w) return w;
  if (!::SetEndOfFile(h.get())) return last_win_error(path_to_utf8(path));
  if (!::FlushFileBuffers(h.get())) return last_win_error(path_to_utf8(path));
  return {};
}

// The security descriptor (access list) of an existing file, to give a new
// file standing in for it; empty when it cannot be read.
std::vector<char> security_of(const fs::path& path) {
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  DWORD needed = 0;
  ::GetFileSecurityW(path.c_str(), what, nullptr, 0, &needed);
  if (needed == 0) return {};
  std::vector<char> sd(needed);
  if (!::GetFileSecurityW(path.c_str(), what, sd.data(), needed, &needed)) return {};
  return sd;
}

constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the temporary file what the target has and a rename would lose: its
// access list, attributes and creation time. Best effort.
void copy_metadata(const fs::path& target, const fs::path& temp) {
  std::vector<char> sd = security_of(target);
  if (!sd.empty()) ::SetFileSecurityW(temp.c_str(), DACL_SECURITY_INFORMATION, sd.data());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data)) return;
  Handle h(::CreateFileW(temp.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (h.valid()) ::SetFileTime(h.get(), &data.ftCreationTime, nullptr, nullptr);
  h.reset();
  const DWORD kept = data.dwFileAttributes & kKeptAttributes;
  if (kept != 0) ::SetFileAttributesW(temp.c_str(), kept);
}

}  // namespace

IoStatus replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = final_target(path);
  DWORD attributes = ::GetFileAttributesW(target.c_str());
  const bool target_exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (target_exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return win_error(ERROR_ACCESS_DENIED, path_to_utf8(target));
  }
  if (target_exists) {
    if (auto w = check_writable(target); !w) return w;
  }

  remove_stale_temps(target);

  std::random_device seed;
  std::mt19937_64 rng(seed());
  fs::path temp;
  Handle h;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    temp = temp_path_for(target, rng() % 1000000000);
    h = Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return write_in_place(target, bytes);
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
  if (target_exists) copy_metadata(target, temp);
  if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  const DWORD err = ::GetLastError();
  ::DeleteFileW(temp.c_str());
  // The target passed the open-for-writing check, so a refusal here means
  // another program has it open without delete sharing (a reader, an
  // editor). That does not stop an open for writing: write it in place.
  const bool in_use = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
  if (target_exists && in_use) return write_in_place(target, bytes);
  return win_error(err, path_to_utf8(target));
}

Result<fs::path, IoError> write_backup(const fs::path& original, std::string_view bytes) {
  std::vector<char> sd = security_of(original);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.empty() ? nullptr : sd.data(), FALSE};
  DWORD attributes = ::GetFileAttributesW(original.c_str());
  DWORD kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & kKeptAttributes;
  for (unsigned index = 0; index < kMaxBackupNames; ++index) {
    const fs::path backup = backup_path_for(original, index);
    Handle h(::CreateFileW(backup.c_str(), GENERIC_WRITE, 0, sd.empty() ? nullptr : &sa, CREATE_NEW,
                           kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept, nullptr));
    if (!h.valid()) {
      DWORD err = ::GetLastError();
      // Taken by a file or a directory (which gives access denied): try the next name.
      const bool taken = err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS ||
                         (err == ERROR_ACCESS_DENIED && path_exists(backup));
      if (taken) continue;
      return win_error(err, path_to_utf8(backup));
    }
    auto fail = [&](IoError error) -> Result<fs::path, IoError> {
      h.reset();
      ::DeleteFileW(backup.c_str());
      return error;
    };
    if (auto w = write_all(h.get(), bytes, backup); !w) return fail(w.error());
    if (!::FlushFileBuffers(h.get())) return fail(last_win_error(path_to_utf8(backup)));
    return backup;
  }
  return win_error(ERROR_FILE_EXISTS, path_to_utf8(backup_path_for(original, kMaxBackupNames)));
}

Result<bool, IoError> create_private_directory(const fs::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return false;
  return win_error(err, path_to_utf8(path));
}

}  // namespace qor::platform
