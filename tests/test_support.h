// Shared test fixtures: temporary directories and environment guards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/env.h"

namespace qor {
struct ListenerOptions;
}

namespace qor::testing {

// A fresh directory under the system's temporary folder, removed with its
// contents when the object ends.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string utf8() const;

 private:
  std::filesystem::path path_;
};

// Where the test command collects the JSON the programs print, to check it
// against the published schemas afterwards: when QOR_JSON_LINES_DIR names a
// folder, the lines of `text` that hold a JSON document are appended to
// "<program>-<pid>.jsonl" there. Otherwise nothing happens.
void keep_json_lines(std::string_view program, std::string_view text);

// Sets a variable to a value that is not valid Unicode on this OS (a lone
// 0xFF byte on POSIX, an unpaired surrogate on Windows).
IoStatus env_set_not_unicode(std::string_view name);

// Sets or removes an environment variable for the life of the object, then
// puts back exactly what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  platform::EnvValue old_;
};

// Points QOR_HOME at a fresh temporary directory for the life of the object.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The path of the running test binary (for child-process tests).
const std::filesystem::path& self_path();
void set_self_path(const char* argv0);

// Options to serve the agent `agent_id`, everything else as the defaults.
ListenerOptions options_for(std::string agent_id);

// The directory holding the fake "gh" program of the test build.
std::filesystem::path fake_gh_dir();

// Sends this process's standard output and error (the OS-level streams that
// a child would inherit) to a file for the life of the object.
class RedirectStdStreams {
 public:
  explicit RedirectStdStreams(const std::filesystem::path& file);
  RedirectStdStreams(const RedirectStdStreams&) = delete;
  RedirectStdStreams& operator=(const RedirectStdStreams&) = delete;
  ~RedirectStdStreams();

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// True once no process with this id is alive, waiting up to one second: Wine
// frees an ended process a moment after its last handle is closed. A zombie
// (an ended POSIX child nobody reaped) stays alive and gives false.
bool process_gone(std::uint32_t pid);

// The process id a stand-in wrote into `file` (FAKE_GH_PID_FILE), once it
// got that far: nothing while the file is missing or not yet complete.
std::optional<std::uint32_t> written_pid(const std::filesystem::path& file);

// True when this Windows binary runs under Wine (never on POSIX).
bool under_wine();

// True when this process may ignore file permissions (root on POSIX), so a
// permission test must run as another user to mean anything.
bool running_as_root();

// Runs the single test `test_name` (Suite.Name) of this binary again as an
// unprivileged user (nobody, through setpriv), from a copy of the binary in a
// directory that user can reach. The exit code and output, or a reason why it
// cannot be done here (no setpriv, not root, no such user).
struct ChildRun {
  int exit_code = -1;
  std::string output;
  std::string unavailable;  // non-empty: the run did not happen, and why
};
ChildRun run_test_unprivileged(const std::string& test_name);

// Keeps a file open for the life of the object, as another program would.
// `share_read_write`: others may read and write it but not delete or rename
// it (a typical reader or editor on Windows); otherwise nobody else may open
// it at all. On POSIX both are a plain open descriptor.
class HeldOpen {
 public:
  HeldOpen(const std::filesystem::path& path, bool share_read_write);
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen();
  bool ok() const;

 private:
  std::intptr_t handle_ = -1;
};

// Creates a symbolic link to a file (CreateSymbolicLinkW on Windows, where
// the standard library's MinGW build has none). Empty on success, else why not.
std::string make_file_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// The Windows "hidden" file attribute; false where there is none (POSIX).
bool set_hidden(const std::filesystem::path& path);
bool is_hidden(const std::filesystem::path& path);

// Whether this machine is, right now, quiet enough to test the gh probe's
// 500 ms deadline: starts `program` ("--version"; by default the stand-in gh
// of the test build) three times, each to its end. Nothing when the slowest
// took at most 250 ms; otherwise the skip line "skipped: machine too loaded
// to test a 500 ms deadline (stand-in took N ms)".
std::optional<std::string> too_loaded_for_probe_deadline(const std::string& program = "");

// What `probe` says, where a yes needs the stand-in `program` to answer
// within the probe's 500 ms: asked up to three times, until it says yes. A
// no is then a fault only if the machine, measured right after, was quick
// enough; on a loaded one it is the right answer, and `too_loaded` holds the
// skip line.
struct InTime {
  bool answer = false;
  std::optional<std::string> too_loaded;
};
InTime answer_in_time(const std::function<bool()>& probe, const std::string& program = "");

// Skips the test with `line`, printed too (ctest shows what a test printed,
// not gtest's skip message).
#define QOR_SKIP_SAYING(line)                \
  do {                                       \
    std::printf("%s\n", (line).c_str());    \
    GTEST_SKIP() << (line);                  \
  } while (false)

// Expects a yes from `probe` (see answer_in_time), or skips when a no came
// from a machine too loaded to give a yes in time.
#define QOR_EXPECT_YES_IN_TIME(probe, ...)                                                                 \
  do {                                                                                                     \
    const ::qor::testing::InTime in_time = ::qor::testing::answer_in_time(probe __VA_OPT__(, ) __VA_ARGS__); \
    if (!in_time.answer && in_time.too_loaded) QOR_SKIP_SAYING(*in_time.too_loaded);                       \
    EXPECT_TRUE(in_time.answer);                                                                           \
  } while (false)

// A small, fresh tmpfs mounted on a temporary directory for the life of the
// object (Linux, as root): a file system that can be filled up for real.
// `unavailable` says why there is none (not root, not Linux, mount refused).
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::size_t size_kib, std::size_t inodes);
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  ~ScopedTmpfs();
  const std::filesystem::path& path() const { return dir_.path(); }
  const std::string& unavailable() const { return unavailable_; }

 private:
  TempDir dir_;
  std::string unavailable_;
};

// Writes zeros into `file` until the file system has no room left.
void fill_file_system(const std::filesystem::path& file);

// The SHA-256 digest of `bytes`, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace qor::testing
