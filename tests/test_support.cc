#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <random>
#ifdef _WIN32
#include <io.h>
#define QOR_DUP _dup
#define QOR_DUP2 _dup2
#define QOR_CLOSE _close
#else
#include <unistd.h>
#define QOR_DUP dup
#define QOR_DUP2 dup2
#define QOR_CLOSE close
#endif

#include "common/platform/fs.h"
#include "common/platform/system.h"

namespace qor::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("qor-test-" + std::to_string(rng() % 1000000000000ULL));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::utf8() const { return platform::path_to_utf8(path_); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(platform::env_get(name_)) {
  if (value) {
    EXPECT_TRUE(platform::env_set(name_, *value).ok());
  } else {
    EXPECT_TRUE(platform::env_remove(name_).ok());
  }
}

ScopedEnv::~ScopedEnv() {
  switch (old_.kind) {
    case platform::EnvKind::Present: (void)platform::env_set(name_, old_.text); break;
    case platform::EnvKind::NotUnicode: (void)platform::env_set_not_unicode(name_); break;
    case platform::EnvKind::Absent: (void)platform::env_remove(name_); break;
  }
}

ScopedHome::ScopedHome() : env_("QOR_HOME", dir_.utf8()) {}

namespace {
fs::path& self_storage() {
  static fs::path p;
  return p;
}
}  // namespace

const fs::path& self_path() { return self_storage(); }

void set_self_path(const char* argv0) { self_storage() = fs::absolute(fs::path(argv0)); }

fs::path fake_gh_dir() { return self_path().parent_path() / "fakegh"; }

RedirectStdStreams::RedirectStdStreams(const fs::path& file) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* f = std::fopen(platform::path_to_utf8(file).c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot open " + platform::path_to_utf8(file));
  saved_out_ = QOR_DUP(1);
  saved_err_ = QOR_DUP(2);
  QOR_DUP2(fileno(f), 1);
  QOR_DUP2(fileno(f), 2);
  std::fclose(f);
}

RedirectStdStreams::~RedirectStdStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  QOR_DUP2(saved_out_, 1);
  QOR_DUP2(saved_err_, 2);
  QOR_CLOSE(saved_out_);
  QOR_CLOSE(saved_err_);
}

bool process_gone(std::uint32_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (!platform::process_alive(pid)) return true;
    platform::sleep_ms(10);
  }
  return !platform::process_alive(pid);
}

std::string read_text(const fs::path& path) {
  auto r = platform::read_file(path);
  if (!r) throw std::runtime_error(r.error().describe());
  return r.value();
}

void write_text(const fs::path& path, std::string_view text) {
  auto st = platform::write_file(path, text);
  if (!st) throw std::runtime_error(st.error().describe());
}

}  // namespace qor::testing
