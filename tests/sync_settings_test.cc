#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/platform/fs.h"
#include "common/platform/system.h"
#include <qor/sync_settings.h>
#include "common/platform/os_env.h"
#include "common/sync_settings_internal.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;  // "...\0..."s keeps the NUL byte

SyncSettings with_state(SyncState s) {
  SyncSettings r;
  r.state = s;
  return r;
}

const char* const kDeclinedFile =
    "{\n"
    "  \"sync\": {\n"
    "    \"state\": \"declined\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }\n"
    "}";

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(SyncSettingsReading, FollowsTheReadingRules) {
  SyncSettings full;
  full.state = SyncState::Failing;
  full.remote_url = "git@example:r.git";
  full.consecutive_failures = 4294967295u;
  full.recovered_aborts = 7;
  full.last_failure_reason = "x";
  SyncSettings counters;
  counters.consecutive_failures = 4294967295u;

  struct Case {
    std::string text;
    std::optional<SyncSettings> expected;  // nothing: the text is unusable
  };
  const std::vector<Case> cases = {
      {R"({"sync":{"state":"enabled"}})", with_state(SyncState::Enabled)},
      {R"({"sync":{"state":{"remind-later":null}}})", with_state(SyncState::RemindLater)},
      {R"({"sync":["declined"]})", with_state(SyncState::Declined)},
      {R"({"sync":{"state":"declined","note":[1,{"a":2}]}})", with_state(SyncState::Declined)},
      {R"({"sync":{"state":"declined"},"sync":{"state":"enabled"}})", with_state(SyncState::Enabled)},
      {R"({"sync":{"state":"declined","state":"failing"}})", with_state(SyncState::Failing)},
      {R"({"sync":{"consecutive_failures":4294967295}})", counters},
      {R"({"sync":["failing","git@example:r.git",null,null,null,4294967295,7,null,"x",null]})", full},
      {" \t\r\n{\"sync\":{}} \n", SyncSettings{}},
      {"{\"sync\":" + nested(126) + "}", std::nullopt},  // an array is read, but holds the wrong types
      // Unusable documents and values.
      {R"({"sync":["failing",null,null,null,null,0,0,null,null,null,null]})", std::nullopt},
      {R"({"sync":{"state":"Enabled"}})", std::nullopt},
      {R"({"sync":{"state":null}})", std::nullopt},
      {R"({"sync":{"state":{"enabled":1}}})", std::nullopt},
      {R"({"sync":{"state":{}}})", std::nullopt},
      {R"({"sync":{"state":{"enabled":null,"declined":null}}})", std::nullopt},
      {R"({"sync":{"consecutive_failures":4294967296}})", std::nullopt},
      {R"({"sync":{"consecutive_failures":-1}})", std::nullopt},
      {R"({"sync":{"consecutive_failures":2.0}})", std::nullopt},
      {R"({"sync":{"recovered_aborts":1e3}})", std::nullopt},
      {R"({"sync":{"remote_url":5}})", std::nullopt},
      {R"({"sync":{"state":"enabled","remote_url":5}})", std::nullopt},
      {R"({"sync":null})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"(["sync"])", std::nullopt},
      {R"("sync")", std::nullopt},
      {"{}x", std::nullopt},
      {"{\"sync\":{},}", std::nullopt},
      {"{\"sync\":{}} // c", std::nullopt},
      {"\xEF\xBB\xBF{\"sync\":{}}", std::nullopt},
      {"\f{\"sync\":{}}", std::nullopt},
      {"{\"sync\":{\"remote_url\":\"\xFF\"}}", std::nullopt},
      {"{\"sync\":{},\"deep\":" + nested(127) + "}", std::nullopt},  // 128 levels with the root
      {"{\"sync\":{},\"n\":1e400}", std::nullopt},
      {"", std::nullopt},
      {"{\"sync\":{\"state\":\"enabled\"}}\0{junk"s, std::nullopt},
      {"{\"sync\":{\"state\":\"enabled\"}}\0"s, std::nullopt},
      {"{\"sync\":{\"remote_url\":\"a\0b\"}}"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(sync_settings_from_text(c.text), c.expected);
  }
}

TEST(SyncSettingsReading, AcceptsNestingUpTo127Levels) {
  EXPECT_TRUE(sync_settings_from_text("{\"sync\":{},\"deep\":" + nested(126) + "}"));
  EXPECT_FALSE(sync_settings_from_text("{\"sync\":{},\"deep\":" + nested(127) + "}"));
}

// The old text's fate in a save: kept as the base, or backed up because the
// new text would lose something of it.
TEST(SyncSettingsWriting, KnowsWhenTheOldTextWouldBeLost) {
  struct Case {
    std::optional<std::string> old_text;
    bool loses;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {R"({"theme":"dark"})", false},
      {R"({"sync":{"state":"declined","note":1}})", false},
      {R"({"sync":["enabled"],"a":[]})", false},
      {"{\"theme\":\"dark\",}", true},
      {"[1]", true},
      {"\xEF\xBB\xBF{}", true},
      {"{\"sync\":{}}\0{junk"s, true},
      {R"({"sync":{"state":"paused","remote_url":"git@x:r.git"}})", true},
      {R"({"sync":{"state":"enabled","consecutive_failures":-1}})", true},
      {R"({"sync":{"state":"enabled","acked_ts":7}})", true},
      {R"({"sync":null})", true},
      {R"({"sync":"declined"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_text.value_or("(no file)"));
    SettingsMerge merge = merge_settings_text(c.old_text, with_state(SyncState::Declined));
    ASSERT_TRUE(merge.text);
    EXPECT_EQ(merge.loses_old_content, c.loses);
  }
}

TEST(SyncSettingsWriting, WritesNumbersInTheirShortestForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1e3", "1000.0"},
      {"1E2", "100.0"},
      {"1e15", "1000000000000000.0"},
      {"9007199254740993.5", "9007199254740994.0"},
      {"1e16", "1e16"},
      {"1.5e300", "1.5e300"},
      {"1e20", "1e20"},
      {"1e-5", "0.00001"},
      {"1.25e-5", "0.0000125"},
      {"1e-7", "1e-7"},
      {"2.5e-8", "2.5e-8"},
      {"-2.5e-8", "-2.5e-8"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"0.1", "0.1"},
      {"-123.456", "-123.456"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"0e5", "0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"7", "7"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    SettingsMerge merge = merge_settings_text("{\"n\":" + in + "}", SyncSettings{});
    ASSERT_TRUE(merge.text);
    EXPECT_EQ(merge.text->substr(0, merge.text->find(",\n")), "{\n  \"n\": " + out);
  }
}

TEST(SyncSettingsWriting, WritesTheDeclinedFileByteForByte) {
  EXPECT_EQ(merge_settings_text(std::nullopt, with_state(SyncState::Declined)).text, kDeclinedFile);
}

TEST(SyncSettingsWriting, KeepsOtherMembersInPlaceWithTheirValues) {
  const std::string base =
      R"({"theme":{"a":[],"b":{},"u":"\u00e9\/"},"sync":1,"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"f":1e3,"g":0.1,"z":true})";
  std::optional<std::string> text = merge_settings_text(base, with_state(SyncState::Enabled)).text;
  ASSERT_TRUE(text);
  const std::string expected =
      "{\n"
      "  \"theme\": {\n"
      "    \"a\": [],\n"
      "    \"b\": {},\n"
      "    \"u\": \"\xC3\xA9/\"\n"
      "  },\n"
      "  \"sync\": {\n"
      "    \"state\": \"enabled\",\n";
  EXPECT_EQ(text->substr(0, expected.size()), expected);
  const std::string tail =
      "  },\n"
      "  \"big\": 18446744073709551615,\n"
      "  \"neg\": -9223372036854775808,\n"
      "  \"f\": 1000.0,\n"
      "  \"g\": 0.1,\n"
      "  \"z\": true\n"
      "}";
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
}

TEST(SyncSettingsWriting, AppendsSyncAndReplacesUnusableBases) {
  auto appended = merge_settings_text(R"({"a":1})", SyncSettings{}).text;
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->rfind("{\n  \"a\": 1,\n  \"sync\": {\n", 0), 0u);
  for (const char* bad : {"[1]", "\"s\"", "{}x", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(merge_settings_text(std::string(bad), with_state(SyncState::Declined)).text, kDeclinedFile);
  }
}

TEST(SyncSettingsWriting, EscapesOnlyWhatIsNecessary) {
  SyncSettings s;
  s.last_failure_reason = std::string("q\"b\\s/\n\t\x01\b\f\r \xC3\xA9");
  auto text = merge_settings_text(std::nullopt, s).text;
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("last_failure_reason": "q\"b\\s/\n\t\u0001\b\f\r )" "\xC3\xA9\""),
            std::string::npos)
      << *text;
  EXPECT_EQ(sync_settings_from_text(*text), s);
  s.remote_url = "\xFF";
  EXPECT_FALSE(merge_settings_text(std::nullopt, s).text);
}

TEST(SyncSettingsFile, MissingFileLoadsDefaultsAndSaveRoundTrips) {
  testing::ScopedHome home;
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(fs::exists(home.path() / "settings.json"));

  SyncSettings s;
  s.state = SyncState::RemindLater;
  s.remind_after_ts = "2025-06-01T10:00:00Z";
  s.last_failure_reason = "line\n\"quoted\" \xC3\xA9";
  s.recovered_aborts = 3;
  ASSERT_TRUE(save_sync_settings(s).ok());
  EXPECT_EQ(load_sync_settings(), s);

  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  EXPECT_EQ(testing::read_text(home.path() / "settings.json"), kDeclinedFile);
  EXPECT_FALSE(fs::exists(home.path() / "settings.json.bak"));
}

// Names in the home other than settings.json itself.
// The OS on a full disk: no file can be created, none can grow.
class DiskFull : public platform::EnvWrapper {
 public:
  DiskFull() : EnvWrapper(platform::Env::standard()) {}
  Result<platform::os::FileHandle, IoError> open_file(const fs::path& path, platform::os::OpenMode mode) override {
    using Mode = platform::os::OpenMode;
    if (mode != Mode::Read && mode != Mode::WriteExisting) return platform::os::disk_full_error(path);
    return EnvWrapper::open_file(path, mode);
  }
  IoStatus reserve(const platform::os::FileHandle& file, std::uint64_t current, std::uint64_t length,
                   const fs::path& path) override {
    if (length > current) return platform::os::disk_full_error(path);
    return EnvWrapper::reserve(file, current, length, path);
  }
};

// The OS with a device that fails one step of a write the next `times`
// times it runs (the write itself, then the writing back of the old bytes,
// ...). A write that fails does so after half of its bytes.
class FailingStep : public platform::EnvWrapper {
 public:
  enum Step { Reserve, SetLength, Write, Flush };
  FailingStep(Step step, int times) : EnvWrapper(platform::Env::standard()), step_(step), times_(times) {}
  IoStatus reserve(const platform::os::FileHandle& file, std::uint64_t current, std::uint64_t length,
                   const fs::path& path) override {
    if (fails(Reserve)) return platform::os::device_error(path);
    return EnvWrapper::reserve(file, current, length, path);
  }
  IoStatus set_length(const platform::os::FileHandle& file, std::uint64_t length, const fs::path& path) override {
    if (fails(SetLength)) return platform::os::device_error(path);
    return EnvWrapper::set_length(file, length, path);
  }
  IoStatus write_all(const platform::os::FileHandle& file, std::string_view bytes, const fs::path& path) override {
    if (fails(Write)) {
      (void)EnvWrapper::write_all(file, bytes.substr(0, bytes.size() / 2), path);
      return platform::os::device_error(path);
    }
    return EnvWrapper::write_all(file, bytes, path);
  }
  IoStatus flush(const platform::os::FileHandle& file, const fs::path& path) override {
    if (fails(Flush)) return platform::os::device_error(path);
    return EnvWrapper::flush(file, path);
  }

 private:
  bool fails(Step step) {
    if (step != step_ || times_ <= 0) return false;
    --times_;
    return true;
  }
  const Step step_;
  int times_;
};

std::vector<std::string> other_entries(const fs::path& home) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) {
    std::string name = platform::path_to_utf8(e.path().filename());
    if (name != "settings.json") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SyncSettingsFile, WhatASaveWouldLoseIsBackedUpWithoutOverwritingEarlierBackups) {
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  const std::string malformed = "{\"theme\": \"dark\",}";
  const std::string unreadable_sync =
      R"({"a":1,"sync":{"state":"paused","remote_url":"git@x:r.git","declined":true}})";
  const std::string nul_tail = "{\"sync\":{\"state\":\"enabled\"}}\0{junk"s;
  // Something already holds the first backup name.
  fs::create_directory(home.path() / "settings.json.bak");

  std::vector<std::string> olds = {malformed, unreadable_sync, nul_tail};
  for (const std::string& old : olds) {
    SCOPED_TRACE(old);
    testing::write_text(file, old);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  }
  EXPECT_EQ(other_entries(home.path()),
            (std::vector<std::string>{"settings.json.bak", "settings.json.bak.1", "settings.json.bak.2",
                                      "settings.json.bak.3"}));
  EXPECT_EQ(testing::read_text(home.path() / "settings.json.bak.1"), malformed);
  EXPECT_EQ(testing::read_text(home.path() / "settings.json.bak.2"), unreadable_sync);
  EXPECT_EQ(testing::read_text(home.path() / "settings.json.bak.3"), nul_tail);
  EXPECT_EQ(testing::read_text(file), kDeclinedFile);

  // The unreadable sync member's file kept its other members in the new text.
  testing::write_text(file, unreadable_sync);
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)).ok());
  EXPECT_EQ(testing::read_text(file).rfind("{\n  \"a\": 1,\n  \"sync\": {\n    \"state\": \"enabled\",", 0), 0u);

  // Readable files are merged without a backup.
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  EXPECT_EQ(other_entries(home.path()).size(), 5u);
}

TEST(SyncSettingsFile, BackupAndNewFileKeepThePermissionsOfAPrivateFile) {
  if (platform::windows_file_names()) GTEST_SKIP() << "POSIX permissions";
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  testing::write_text(file, "not json");
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(file, owner_rw);
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, owner_rw);
  EXPECT_EQ(fs::status(home.path() / "settings.json.bak").permissions() & fs::perms::all, owner_rw);
}

TEST(SyncSettingsFile, AHiddenFileStaysHiddenAndSoDoesItsBackup) {
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  testing::write_text(file, "not json");
  if (!testing::set_hidden(file)) GTEST_SKIP() << "no hidden attribute on this system";
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  EXPECT_TRUE(testing::is_hidden(file));
  EXPECT_TRUE(testing::is_hidden(home.path() / "settings.json.bak"));
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)).ok());
  EXPECT_TRUE(testing::is_hidden(file));
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Enabled));
}

TEST(SyncSettingsFile, ALinkedFileStaysLinkedAndItsTargetGetsTheText) {
  testing::ScopedHome home;
  const fs::path dotfiles = home.path() / "dotfiles";
  fs::create_directory(dotfiles);
  testing::write_text(dotfiles / "settings.json", R"({"theme":"dark"})");
  const std::string why_not = testing::make_file_symlink(fs::path("dotfiles") / "settings.json", home.path() / "settings.json");
  if (!why_not.empty()) GTEST_SKIP() << "symbolic links cannot be created here: " << why_not;

  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Enabled)).ok());
  EXPECT_TRUE(fs::is_symlink(home.path() / "settings.json"));
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Enabled));
  EXPECT_EQ(testing::read_text(dotfiles / "settings.json").rfind("{\n  \"theme\": \"dark\",\n  \"sync\"", 0), 0u);
  EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{"dotfiles"});
  EXPECT_EQ(other_entries(dotfiles), std::vector<std::string>{});
}

// Runs a permission test as itself, or again as an unprivileged user when
// root would pass every permission check.
#define QOR_RUN_UNPRIVILEGED(test_name)                                                      \
  if (testing::running_as_root()) {                                                          \
    testing::ChildRun run = testing::run_test_unprivileged(test_name);                       \
    if (!run.unavailable.empty()) GTEST_SKIP() << "needs a non-root user: " << run.unavailable; \
    EXPECT_EQ(run.exit_code, 0) << run.output;                                               \
    return;                                                                                  \
  }

TEST(SyncSettingsFile, AReadOnlyFileIsRefusedAndLeftAsItWas) {
  QOR_RUN_UNPRIVILEGED("SyncSettingsFile.AReadOnlyFileIsRefusedAndLeftAsItWas");
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  const std::string old = "{\"theme\": \"dark\",}";  // unusable: a save would back it up
  testing::write_text(file, old);
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto st = save_sync_settings(with_state(SyncState::Declined));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().describe().find("settings.json"), std::string::npos) << st.error().describe();
  EXPECT_EQ(testing::read_text(file), old);
  EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{});
}

// A directory that refuses new files leaves only an in-place write, and that
// needs a copy of the old text beside the file first: none can be made, so
// nothing is written, and the error says why.
TEST(SyncSettingsFile, AWritableFileInAReadOnlyDirectoryIsLeftAsItWas) {
  if (platform::windows_file_names()) GTEST_SKIP() << "a read-only directory attribute does not stop creation on Windows";
  QOR_RUN_UNPRIVILEGED("SyncSettingsFile.AWritableFileInAReadOnlyDirectoryIsLeftAsItWas");
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  const std::string old = R"({"theme":"dark","sync":{"state":"enabled"}})";
  testing::write_text(file, old);
  fs::permissions(home.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto st = save_sync_settings(with_state(SyncState::Declined));
  fs::permissions(home.path(), fs::perms::owner_all);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().describe().find("no copy of its old content could be kept first"), std::string::npos)
      << st.error().describe();
  EXPECT_EQ(testing::read_text(file), old);
  EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{});
}

TEST(SyncSettingsFile, AFileAnotherProgramHoldsOpenIsSavedOrLeftAlone) {
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  testing::write_text(file, R"({"theme":"dark"})");
  {
    testing::HeldOpen reader(file, /*share_read_write=*/true);
    ASSERT_TRUE(reader.ok());
    auto st = save_sync_settings(with_state(SyncState::Declined));
    ASSERT_TRUE(st.ok()) << st.error().describe();
  }
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Declined));
  EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{});

  if (!platform::windows_file_names()) return;  // POSIX has no exclusive opens
  const std::string before = testing::read_text(file);
  {
    testing::HeldOpen exclusive(file, /*share_read_write=*/false);
    ASSERT_TRUE(exclusive.ok());
    EXPECT_FALSE(save_sync_settings(with_state(SyncState::Enabled)).ok());
  }
  EXPECT_EQ(testing::read_text(file), before);
  EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{});
}

TEST(SyncSettingsFile, StaleTemporaryFilesOfKilledSavesAreRemoved) {
  testing::ScopedHome home;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"settings.json.tmp123", "settings.json.tmp456", "settings.json.tmpabc", "other.tmp1"}) {
    testing::write_text(home.path() / name, "x");
    fs::last_write_time(home.path() / name, old_time);
  }
  testing::write_text(home.path() / "settings.json.tmp789", "fresh: a save may be about to rename it");
  ASSERT_TRUE(save_sync_settings(SyncSettings{}).ok());
  EXPECT_EQ(other_entries(home.path()),
            (std::vector<std::string>{"other.tmp1", "settings.json.tmp789", "settings.json.tmpabc"}));
}

TEST(SyncSettingsFile, FailedSaveLeavesNothingBehind) {
  testing::ScopedHome home;
  fs::create_directory(home.path() / "settings.json");
  auto st = save_sync_settings(SyncSettings{});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().describe().find("settings.json"), std::string::npos) << st.error().describe();
  EXPECT_TRUE(fs::is_directory(home.path() / "settings.json"));
  std::vector<fs::path> entries(fs::directory_iterator(home.path()), fs::directory_iterator{});
  EXPECT_EQ(entries.size(), 1u);  // no temporary file, no backup
}

// ---- files a save must neither damage nor wait on ----

// A settings text of `bytes` bytes or a little more, with another feature's
// member that a save must keep.
std::string settings_of_size(std::size_t bytes) {
  return R"({"notes":")" + std::string(bytes, 'n') + R"(","sync":{"state":"enabled"}})";
}

// A full disk (here simulated, on both systems) never damages the file: a
// save that would need room fails and leaves the old bytes. So does the
// in-place write of a hard-linked file, which needs room for a copy of the
// old text before it starts, even when the new text is shorter.
TEST(SyncSettingsFile, AFullDiskLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    bool hard_link;
    std::string old_text;
  };
  const std::vector<Case> cases = {
      {"no room for a temporary file", false, settings_of_size(100)},
      // Needs no room in place, but a full disk is no reason to write in place.
      {"no room for a temporary file, the new text is shorter", false,
       R"({"sync":{"state":"enabled"}})" + std::string(2000, ' ')},
      {"hard-linked, the new text is longer", true, settings_of_size(10)},
      {"hard-linked, the new text is shorter", true, R"({"sync":{"state":"enabled"}})" + std::string(2000, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    const fs::path file = home.path() / "settings.json";
    testing::write_text(file, c.old_text);
    if (c.hard_link) {
      std::error_code ec;
      fs::create_hard_link(file, home.path() / "linked.json", ec);
      if (ec) GTEST_SKIP() << "hard links cannot be made here: " << ec.message();
    }
    DiskFull full;
    const IoStatus st = save_sync_settings(with_state(SyncState::Declined), full);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(testing::read_text(file), c.old_text);
    // Both names still show one content: the link holds. (MinGW's
    // hard_link_count always says 1, so the content is what is compared.)
    if (c.hard_link) {
      EXPECT_EQ(testing::read_text(home.path() / "linked.json"), testing::read_text(file));
    }
    EXPECT_EQ(other_entries(home.path()), c.hard_link ? std::vector<std::string>{"linked.json"} : std::vector<std::string>{});
  }
}

// The same on a file system that is really full (Linux, as root).
TEST(SyncSettingsFile, AFullFileSystemLeavesTheFileAsItWas) {
  // The root directory, the file, a filler that takes the room left and a
  // spare file take every inode, so no temporary file can be created.
  testing::ScopedTmpfs tmpfs(/*size_kib=*/256, /*inodes=*/4);
  if (!tmpfs.unavailable().empty()) GTEST_SKIP() << tmpfs.unavailable();
  testing::ScopedEnv home("QOR_HOME", platform::path_to_utf8(tmpfs.path()));
  const fs::path file = tmpfs.path() / "settings.json";
  // Exactly 25 pages: the longer new text needs one more.
  const std::string old = settings_of_size(100 * 1024 - settings_of_size(0).size());
  ASSERT_EQ(old.size(), 100u * 1024);
  testing::write_text(file, old);
  testing::write_text(tmpfs.path() / "spare", "");
  testing::fill_file_system(tmpfs.path() / "filler");

  auto st = save_sync_settings(with_state(SyncState::Declined));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().describe().find("settings.json"), std::string::npos) << st.error().describe();
  EXPECT_EQ(testing::read_text(file), old);

  // Hard-linked, it is written in place: the room for the longer text is
  // reserved first, and its lack leaves the old bytes. (A link takes an
  // inode on tmpfs: the spare one.)
  fs::remove(tmpfs.path() / "spare");
  fs::create_hard_link(file, tmpfs.path() / "linked.json");
  testing::fill_file_system(tmpfs.path() / "filler");
  st = save_sync_settings(with_state(SyncState::Declined));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(testing::read_text(file), old);
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Enabled));
  EXPECT_EQ(other_entries(tmpfs.path()), (std::vector<std::string>{"filler", "linked.json"}));
}

// An in-place write (here of a hard-linked file) that fails at any step
// never loses the old text: it is written back, or, when that fails too, kept
// whole in the backup the error names.
TEST(SyncSettingsFile, AFailedInPlaceWriteKeepsTheOldText) {
  struct Step {
    const char* name;
    FailingStep::Step step;
  };
  const std::vector<Step> steps = {{"reserve", FailingStep::Reserve},
                                   {"length", FailingStep::SetLength},
                                   {"write", FailingStep::Write},
                                   {"flush", FailingStep::Flush}};
  const std::vector<std::pair<const char*, std::string>> olds = {
      {"the new text is longer", settings_of_size(10)},
      {"the new text is shorter", settings_of_size(3000)},
  };
  for (const Step& step : steps) {
    for (const auto& [length_name, old] : olds) {
      for (const bool write_back_fails : {false, true}) {
        SCOPED_TRACE(std::string(step.name) + ", " + length_name + (write_back_fails ? ", writing back fails" : ""));
        testing::ScopedHome home;
        const fs::path file = home.path() / "settings.json";
        testing::write_text(file, old);
        std::error_code ec;
        fs::create_hard_link(file, home.path() / "linked.json", ec);
        if (ec) GTEST_SKIP() << "hard links cannot be made here: " << ec.message();
        FailingStep fault(step.step, write_back_fails ? 2 : 1);
        const IoStatus st = save_sync_settings(with_state(SyncState::Declined), fault);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(testing::read_text(home.path() / "linked.json"), testing::read_text(file));
        if (!write_back_fails) {
          EXPECT_EQ(testing::read_text(file), old);
          EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{"linked.json"});
          continue;
        }
        const std::string error = st.error().describe();
        const std::string kept = "; its old content is kept in ";
        ASSERT_NE(error.find(kept), std::string::npos) << error;
        const fs::path backup = platform::path_from_utf8(error.substr(error.find(kept) + kept.size()));
        EXPECT_EQ(backup, home.path() / "settings.json.bak");
        EXPECT_EQ(testing::read_text(backup), old);
        EXPECT_EQ(other_entries(home.path()), (std::vector<std::string>{"linked.json", "settings.json.bak"}));
      }
    }
  }
}

// A settings file past the size limit is neither read whole nor changed: it
// loads as the default record ("too large"), and a save refuses it, with no
// backup. One at the limit is read as usual.
TEST(SyncSettingsFile, AFileOverTheSizeLimitIsLeftAsItIs) {
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  const std::string record = R"({"sync":{"state":"declined"}})";
  testing::write_text(file, record + std::string(kSettingsMaxBytes - record.size(), ' '));
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Declined));

  // One byte more, and then far more (sparse, so the test costs no disk).
  for (const std::uint64_t size : {kSettingsMaxBytes + 1, std::uint64_t{2} << 30}) {
    SCOPED_TRACE(size);
    fs::resize_file(file, size);
    const auto written = fs::last_write_time(file);
    const SettingsLoad load = load_sync_settings_from(file);
    EXPECT_EQ(load.problem, SettingsProblem::TooLarge);
    EXPECT_EQ(load.settings, SyncSettings{});
    EXPECT_EQ(load.describe().rfind("too large, ", 0), 0u) << load.describe();
    auto st = save_sync_settings(with_state(SyncState::Enabled));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().describe().find("too large"), std::string::npos) << st.error().describe();
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{});
  }
}

// A rename would cut the link between the names; the file is written in place.
TEST(SyncSettingsFile, AHardLinkedFileKeepsItsLinks) {
  testing::ScopedHome home;
  const fs::path file = home.path() / "settings.json";
  testing::write_text(file, R"({"theme":"dark"})");
  std::error_code ec;
  fs::create_hard_link(file, home.path() / "linked.json", ec);
  if (ec) GTEST_SKIP() << "hard links cannot be made here: " << ec.message();
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  // A rename would have left the other name with the old text.
  EXPECT_EQ(testing::read_text(home.path() / "linked.json"), testing::read_text(file));
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Declined));
  EXPECT_EQ(testing::read_text(file).rfind("{\n  \"theme\": \"dark\",\n", 0), 0u);
}

#ifndef _WIN32
// A FIFO at the name would block a read for ever; a device linked there
// would be replaced by a regular file. Neither is read; the device is written
// as an open would; nothing waits.
TEST(SyncSettingsFile, FilesThatAreNotRegularAreNeitherWaitedOnNorReplaced) {
  {
    SCOPED_TRACE("a FIFO");
    testing::ScopedHome home;
    const fs::path file = home.path() / "settings.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    auto st = save_sync_settings(with_state(SyncState::Declined));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().describe().find("not a regular file"), std::string::npos) << st.error().describe();
    EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
    EXPECT_EQ(other_entries(home.path()), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a link to a device");
    testing::ScopedHome home;
    // A device node of our own where we may make one (root), so that a save
    // that replaced it would not touch the system's null device.
    // (A file system mounted nodev refuses to open it: then the system's.)
    fs::path device = "/dev/null";
    const fs::path own = home.path() / "null-device";
    if (::mknod(own.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
      const int fd = ::open(own.c_str(), O_WRONLY);
      if (fd >= 0) {
        ::close(fd);
        device = own;
      } else {
        fs::remove(own);
      }
    }
    fs::create_symlink(device, home.path() / "settings.json");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    auto st = save_sync_settings(with_state(SyncState::Declined));
    EXPECT_TRUE(st.ok()) << st.error().describe();
    EXPECT_EQ(fs::status(device).type(), fs::file_type::character);
    EXPECT_TRUE(fs::is_symlink(home.path() / "settings.json"));
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
  }
}

// A group-writable file of another user, saved by a member of the group: a
// new file could not be given the owner, so the file is written in place and
// stays theirs. Root prepares the file; the save runs as nobody.
TEST(SyncSettingsFile, AFileWhoseOwnerCannotBeKeptIsWrittenInPlace) {
  constexpr const char* kTest = "SyncSettingsFile.AFileWhoseOwnerCannotBeKeptIsWrittenInPlace";
  if (testing::running_as_root()) {
    testing::TempDir shared;
    fs::permissions(shared.path(), fs::perms::all);
    const fs::path file = shared.path() / "settings.json";
    testing::write_text(file, R"({"theme":"dark"})");
    ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);  // root's, group nogroup (nobody's group)
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    testing::ScopedEnv where("QOR_TEST_SHARED_HOME", shared.utf8());
    testing::ChildRun run = testing::run_test_unprivileged(kTest);
    if (!run.unavailable.empty()) GTEST_SKIP() << "needs a non-root user: " << run.unavailable;
    ASSERT_EQ(run.exit_code, 0) << run.output;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(other_entries(shared.path()), std::vector<std::string>{});
    return;
  }
  platform::EnvValue shared = platform::env_get("QOR_TEST_SHARED_HOME");
  if (shared.kind != platform::EnvKind::Present) GTEST_SKIP() << "needs root to prepare another user's file";
  testing::ScopedEnv home("QOR_HOME", shared.text);
  auto st = save_sync_settings(with_state(SyncState::Declined));
  ASSERT_TRUE(st.ok()) << st.error().describe();
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::Declined));
}
#endif

}  // namespace
}  // namespace qor
