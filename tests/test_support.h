// Shared test fixtures: temporary directories and environment guards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/env.h"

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

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace qor::testing
