// The file algorithms, written once over the per-OS primitives of fs_os.h.
#include "common/platform/fs.h"

#include <algorithm>
#include <random>

#include "common/platform/fs_os.h"
#include "common/platform/system.h"
#include "common/platform/os_env.h"

namespace qor::platform {

namespace fs = std::filesystem;
using os::FileHandle;
using os::OpenMode;

// ---- names ----

IoError io_error_from(const std::error_code& ec, const fs::path& path) {
  return IoError{ec.value(),
                 path_to_utf8(path) + ": " + os::error_code_text(ec) + " (os error " + std::to_string(ec.value()) + ")",
                 ErrorDomain::Std, ec.category().name()};
}

fs::path join_path(const fs::path& base, std::string_view component) {
  fs::path::string_type text = base.native();
  const bool ends_in_separator =
      !text.empty() && (text.back() == '/' || (windows_file_names() && text.back() == '\\'));
  if (!text.empty() && !ends_in_separator) text += fs::path::preferred_separator;
  text += path_from_utf8(component).native();
  return fs::path(std::move(text));
}

namespace {

// "<target>.tmp<number>": the temporary file of a replacement.
fs::path temp_path_for(const fs::path& target, std::uint64_t number) {
  fs::path temp = target;
  temp += ".tmp" + std::to_string(number);
  return temp;
}

// "<original>.bak" for index 0, else "<original>.bak.<index>".
fs::path backup_path_for(const fs::path& original, unsigned index) {
  fs::path backup = original;
  backup += index == 0 ? std::string(".bak") : ".bak." + std::to_string(index);
  return backup;
}

// How many backup names write_backup tries before it gives up.
constexpr unsigned kMaxBackupNames = 10000;

}  // namespace

bool is_not_found(const IoError& error) { return os::is_not_found_error(error); }

std::optional<FileKind> file_kind(const fs::path& path) { return os::kind_at(path); }

IoStatus create_directories(const fs::path& path) {
  auto made = os::make_directory(path);
  if (made) return {};
  const fs::path parent = path.parent_path();
  if (!os::is_not_found_error(made.error()) || parent.empty() || parent == path) return made;
  // A missing ancestor: create it, unless another process did meanwhile, and
  // try once more. A second failure is this directory's own.
  if (!path_exists(parent)) {
    if (auto st = platform::create_directories(parent); !st) return st;
  }
  return os::make_directory(path);
}

// ---- whole files ----

Result<std::string, IoError> read_file(const fs::path& path, std::uint64_t max_bytes) {
  auto file = os::open_file(path, OpenMode::Read);
  if (!file) return file.error();
  auto info = os::file_info(file.value(), path);
  if (!info) return info.error();
  // A FIFO, a device or a directory is never read: it could block for ever
  // or never end.
  if (info.value().kind != FileKind::Regular) return os::not_regular_error(path, info.value().kind);
  if (info.value().size > max_bytes) return os::too_large_error(path, info.value().size, max_bytes);
  std::string data;
  data.reserve(static_cast<std::size_t>(info.value().size));
  char buffer[65536];
  for (;;) {
    auto n = os::read_some(file.value(), buffer, sizeof buffer, path);
    if (!n) return n.error();
    if (n.value() == 0) return data;
    // A file that grows while it is read is held to the same limit.
    if (n.value() > max_bytes - data.size()) return os::too_large_error(path, data.size() + n.value(), max_bytes);
    data.append(buffer, n.value());
  }
}

bool is_too_large(const IoError& error) { return os::is_too_large_error(error); }

IoStatus write_file(const fs::path& path, std::string_view bytes) {
  auto file = os::open_file(path, OpenMode::CreateTruncate);
  if (!file) return file.error();
  if (auto st = os::write_all(file.value(), bytes, path); !st) return st;
  return os::close_reporting(file.value(), path);
}

void remove_file_quietly(const fs::path& path) { os::remove_quietly(path); }

void write_marker(const fs::path& path) {
  // The second pass meets the plain marker that replaced a link.
  for (int pass = 0; pass < 2; ++pass) {
    auto file = os::open_file(path, OpenMode::CreateNoFollow);
    if (!file) {
      if (!os::is_link_error(file.error())) return;
      // A symbolic link at the marker's name is replaced by a plain marker;
      // whatever it pointed to is never touched.
      os::remove_quietly(path);
      continue;
    }
    auto info = os::file_info(file.value(), path);
    if (!info || info.value().kind != FileKind::Regular) return;
    if (info.value().links > 1) {
      // Other names share this file (hard links): emptying it would empty
      // them too. The name gets a marker of its own instead.
      file.value().reset();
      os::remove_quietly(path);
      continue;
    }
    // Emptied only now that it is known to be ours alone.
    (void)os::set_length(file.value(), 0, path);
    (void)os::close_reporting(file.value(), path);
    return;
  }
}

IoStatus check_writable(const fs::path& path) {
  auto file = os::open_file(path, OpenMode::WriteExisting);
  if (file || os::is_not_found_error(file.error())) return {};
  return file.error();
}

// ---- replacement ----

namespace {

// Removes temporary files of `target` ("<name>.tmp<digits>" beside it) older
// than kStaleTempAge. Best effort: every failure is ignored.
void remove_stale_temps(const fs::path& target) {
  const fs::path::string_type prefix = target.filename().native() + fs::path(".tmp").native();
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(), ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path::string_type name = it->path().filename().native();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](auto c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code item_ec;
    if (!it->is_regular_file(item_ec)) continue;
    auto written = it->last_write_time(item_ec);
    if (item_ec || now - written < kStaleTempAge) continue;
    fs::remove(it->path(), item_ec);
  }
}

// The steps of writing `bytes` over an open file of `current` bytes: room
// for the new length (so that a lack of space shows before the first byte),
// the new length, the bytes from the start, flushed to stable storage.
IoStatus overwrite(Env& env, const FileHandle& file, std::uint64_t current, std::string_view bytes, const fs::path& path) {
  const std::uint64_t length = bytes.size();
  if (auto st = env.reserve(file, current, length, path); !st) return st;
  if (auto st = env.set_length(file, length, path); !st) return st;
  if (auto st = os::rewind(file, path); !st) return st;
  if (auto st = env.write_all(file, bytes, path); !st) return st;
  return env.flush(file, path);
}

// Writes the old bytes back after a failed in-place write, through a new
// handle (the old one may have failed on close).
IoStatus write_back(Env& env, const fs::path& path, std::string_view old_bytes) {
  auto file = env.open_file(path, OpenMode::WriteExisting);
  if (!file) return file.error();
  auto info = os::file_info(file.value(), path);
  if (!info) return info.error();
  if (auto st = overwrite(env, file.value(), info.value().size, old_bytes, path); !st) return st;
  return os::close_reporting(file.value(), path);
}

// Writes over an existing file, for files a rename would harm. A device
// gets the bytes and nothing else. A regular file's old bytes are first kept
// in a backup beside it; without that copy nothing is written. A failure
// midway (a disk that fails a write, a copy-on-write file system without
// room to overwrite) then writes the old bytes back; when even that fails,
// the copy stays and the error names it. The copy goes once the file holds
// one whole text.
IoStatus write_in_place(Env& env, const fs::path& path, std::string_view bytes) {
  auto file = env.open_file(path, OpenMode::WriteExisting);
  if (!file) return file.error();
  auto info = os::file_info(file.value(), path);
  if (!info) return info.error();
  if (info.value().kind == FileKind::CharDevice) return os::write_all(file.value(), bytes, path);
  if (info.value().kind != FileKind::Regular) return os::not_regular_error(path, info.value().kind);

  auto old_bytes = read_file(path);
  if (!old_bytes) return old_bytes.error();
  auto copy = write_backup(path, old_bytes.value(), env);
  if (!copy) {
    IoError refused = copy.error();
    refused.text = path_to_utf8(path) + ": not written in place, because no copy of its old content could be kept first: " +
                   copy.error().describe();
    return refused;
  }
  IoStatus written = overwrite(env, file.value(), info.value().size, bytes, path);
  if (written) written = os::close_reporting(file.value(), path);
  file.value().reset();
  if (written || write_back(env, path, old_bytes.value())) {
    os::remove_quietly(copy.value());
    return written;
  }
  IoError kept = written.error();
  kept.text += "; its old content is kept in " + path_to_utf8(copy.value());
  return kept;
}

// What the existing target of a replacement is, once it was opened for
// writing as an editor would (which also proves that we may write it).
struct TargetState {
  bool exists = false;
  os::FileInfo info;
};

Result<TargetState, IoError> examine_target(Env& env, const fs::path& target) {
  auto file = env.open_file(target, OpenMode::WriteExisting);
  if (!file) {
    if (os::is_not_found_error(file.error())) return TargetState{};
    return file.error();
  }
  auto info = os::file_info(file.value(), target);
  if (!info) return info.error();
  return TargetState{true, info.value()};
}

// A new temporary file beside the target, or the error that made it
// impossible.
Result<std::pair<FileHandle, fs::path>, IoError> create_temp(Env& env, const fs::path& target) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  fs::path temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = temp_path_for(target, rng() % 1000000000);
    auto file = env.open_file(temp, OpenMode::CreateExclusive);
    if (file) return std::make_pair(std::move(file.value()), temp);
    if (!os::is_exists_error(file.error())) return file.error();
  }
  return os::exists_error(temp);
}

}  // namespace

IoStatus replace_file(const fs::path& path, std::string_view bytes) { return replace_file(path, bytes, Env::standard()); }

IoStatus replace_file(const fs::path& path, std::string_view bytes, Env& env) {
  auto resolved = os::final_target(path);
  if (!resolved) return resolved.error();
  const fs::path target = resolved.value();

  auto examined = examine_target(env, target);
  if (!examined) return examined.error();
  const TargetState state = examined.value();
  if (state.exists) {
    switch (state.info.kind) {
      case FileKind::Regular: break;
      // A device (a link to the null device) is written as an open would.
      case FileKind::CharDevice: return write_in_place(env, target, bytes);
      case FileKind::Directory:
      case FileKind::Other: return os::not_regular_error(target, state.info.kind);
    }
    // A rename would cut a hard link from its other names: write in place.
    if (state.info.links > 1) return write_in_place(env, target, bytes);
  }

  remove_stale_temps(target);

  auto created = create_temp(env, target);
  if (!created) {
    // Only a directory that refuses new files for lack of permission sends an
    // existing file to the in-place write; any other failure (no space, no
    // inodes, too many open files, a name too long) leaves it untouched.
    if (state.exists && os::is_permission_error(created.error())) return write_in_place(env, target, bytes);
    return created.error();
  }
  // Named references, not a structured binding: clang 14 cannot capture one.
  FileHandle& file = created.value().first;
  const fs::path& temp = created.value().second;
  auto fail = [&](IoError error) -> IoStatus {
    file.reset();
    os::remove_quietly(temp);
    return error;
  };
  if (state.exists) {
    auto carried = os::carry_metadata(target, file, temp);
    if (!carried) return fail(carried.error());
    if (carried.value() != os::Carried::All) {
      // The new file would change owner or access: keep the file and both.
      file.reset();
      os::remove_quietly(temp);
      return write_in_place(env, target, bytes);
    }
  }
  if (auto st = os::write_all(file, bytes, temp); !st) return fail(st.error());
  if (auto st = os::flush(file, temp); !st) return fail(st.error());
  if (auto st = os::close_reporting(file, temp); !st) return fail(st.error());
  if (auto st = os::rename_over(temp, target); !st) {
    os::remove_quietly(temp);
    // The target passed the open for writing, so a refusal here means another
    // program holds it open without delete sharing (Windows): an open for
    // writing still works, so it is written in place.
    if (state.exists && os::is_in_use_error(st.error())) return write_in_place(env, target, bytes);
    return st;
  }
  os::sync_directory_of(target);
  return {};
}

std::vector<fs::path> backups_of(const fs::path& original) {
  // Numbered by index: ".bak" is 0, ".bak.N" is N.
  std::vector<std::pair<unsigned long long, fs::path>> found;
  const std::string name = path_to_utf8(original.filename()) + ".bak";
  std::error_code ec;
  const fs::path dir = original.parent_path().empty() ? fs::path(".") : original.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = path_to_utf8(it->path().filename());
    if (entry.compare(0, name.size(), name) != 0) continue;
    const std::string_view rest = std::string_view(entry).substr(name.size());
    unsigned long long index = 0;
    if (!rest.empty()) {
      const std::string_view digits = rest.substr(1);
      if (rest[0] != '.' || digits.empty() || digits.size() > 9 || digits[0] == '0' ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      index = std::stoull(std::string(digits));
    }
    if (file_kind(it->path()) == FileKind::Regular) found.emplace_back(index, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

Result<fs::path, IoError> write_backup(const fs::path& original, std::string_view bytes) {
  return write_backup(original, bytes, Env::standard());
}

Result<fs::path, IoError> write_backup(const fs::path& original, std::string_view bytes, Env& env) {
  for (unsigned index = 0; index < kMaxBackupNames; ++index) {
    const fs::path backup = backup_path_for(original, index);
    // Created private, then given the original's permissions: the backup is
    // never readable by anyone the original was not.
    auto file = env.open_file(backup, OpenMode::CreatePrivate);
    if (!file) {
      if (os::is_exists_error(file.error())) continue;  // taken (a file, a directory, a link): try the next name
      return file.error();
    }
    auto fail = [&](IoError error) -> Result<fs::path, IoError> {
      file.value().reset();
      os::remove_quietly(backup);
      return error;
    };
    // The owner is carried where we may; a backup of our own is fine too.
    // One that might be open to more people than the original is not.
    auto carried = os::carry_metadata(original, file.value(), backup);
    if (!carried) return fail(carried.error());
    if (carried.value() == os::Carried::AllButSecurity) {
      return fail(IoError{0, path_to_utf8(backup) + ": the access list of " + path_to_utf8(original) +
                                 " could not be given to its backup"});
    }
    if (auto st = os::write_all(file.value(), bytes, backup); !st) return fail(st.error());
    if (auto st = os::flush(file.value(), backup); !st) return fail(st.error());
    if (auto st = os::close_reporting(file.value(), backup); !st) return fail(st.error());
    os::sync_directory_of(backup);
    return backup;
  }
  return os::exists_error(backup_path_for(original, kMaxBackupNames));
}

struct FileLock::Impl {
  os::FileHandle file;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<std::optional<FileLock>, IoError> FileLock::acquire(const std::filesystem::path& path,
                                                            const Deadline& deadline) {
  auto file = os::open_file(path, os::OpenMode::CreateNoFollow);
  if (!file) return file.error();
  auto info = os::file_info(file.value(), path);
  if (!info) return info.error();
  if (info.value().kind != FileKind::Regular) return os::not_regular_error(path, info.value().kind);
  // Its holder's pid is written into it: never into a file that other names
  // share (a hard link, maybe outside the home).
  if (info.value().links > 1) {
    return IoError(0, path_to_utf8(path) + ": a file with " + std::to_string(info.value().links) +
                          " names (hard links): a lock is never taken through a name it shares");
  }
  std::uint32_t pause_ms = 5;
  for (;;) {
    auto locked = os::try_lock(file.value(), path);
    if (!locked) return locked.error();
    if (locked.value()) break;
    if (deadline.expired()) return std::optional<FileLock>();
    sleep_ms(std::min<std::uint32_t>(pause_ms, static_cast<std::uint32_t>(deadline.remaining_ms())));
    pause_ms = std::min<std::uint32_t>(pause_ms * 2, 100);
  }
  // Our pid, for the messages of those who find the lock taken; the lock
  // holds whether or not this write succeeds.
  if (os::set_length(file.value(), 0, path) && os::rewind(file.value(), path)) {
    (void)os::write_all(file.value(), std::to_string(current_pid()) + "\n", path);
  }
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file).value();
  return std::optional<FileLock>(FileLock(std::move(impl)));
}

std::optional<std::uint32_t> FileLock::last_holder(const std::filesystem::path& path) {
  auto text = read_file(path, 64);
  if (!text) return std::nullopt;
  try {
    const unsigned long pid = std::stoul(text.value());
    if (pid == 0 || pid > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
  } catch (...) {
    return std::nullopt;
  }
}

IoStatus create_private_file_if_missing(const std::filesystem::path& path) {
  auto file = os::open_file(path, os::OpenMode::CreatePrivate);
  if (file || os::is_exists_error(file.error())) return {};
  return file.error();
}

}  // namespace qor::platform
