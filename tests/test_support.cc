#include "test_support.h"

#include <gtest/gtest.h>

#include <random>

#include "common/platform/fs.h"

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
