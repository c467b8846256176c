#include <gtest/gtest.h>

#include "common/platform/fs.h"
#include "common/sync_settings.h"
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(sync_settings_from_text(c.text), c.expected);
  }
}

TEST(SyncSettingsReading, AcceptsNestingUpTo127Levels) {
  EXPECT_TRUE(usable_settings_base("{\"deep\":" + nested(126) + "}"));
  EXPECT_FALSE(usable_settings_base("{\"deep\":" + nested(127) + "}"));
}

TEST(SyncSettingsWriting, WritesTheDeclinedFileByteForByte) {
  EXPECT_EQ(merged_settings_text(std::nullopt, with_state(SyncState::Declined)), kDeclinedFile);
}

TEST(SyncSettingsWriting, KeepsOtherMembersInPlaceWithTheirValues) {
  const std::string base =
      R"({"theme":{"a":[],"b":{},"u":"\u00e9\/"},"sync":1,"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"f":1e3,"g":0.1,"z":true})";
  std::optional<std::string> text = merged_settings_text(base, with_state(SyncState::Enabled));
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
  auto appended = merged_settings_text(R"({"a":1})", SyncSettings{});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->rfind("{\n  \"a\": 1,\n  \"sync\": {\n", 0), 0u);
  for (const char* bad : {"[1]", "\"s\"", "{}x", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(merged_settings_text(std::string(bad), with_state(SyncState::Declined)), kDeclinedFile);
  }
}

TEST(SyncSettingsWriting, EscapesOnlyWhatIsNecessary) {
  SyncSettings s;
  s.last_failure_reason = std::string("q\"b\\s/\n\t\x01\b\f\r \xC3\xA9");
  auto text = merged_settings_text(std::nullopt, s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("last_failure_reason": "q\"b\\s/\n\t\u0001\b\f\r )" "\xC3\xA9\""),
            std::string::npos)
      << *text;
  EXPECT_EQ(sync_settings_from_text(*text), s);
  s.remote_url = "\xFF";
  EXPECT_FALSE(merged_settings_text(std::nullopt, s));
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

TEST(SyncSettingsFile, UnusableFileIsKeptAsBackup) {
  testing::ScopedHome home;
  const std::string old = "{\"theme\": \"dark\",}";  // trailing comma: malformed
  testing::write_text(home.path() / "settings.json", old);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_TRUE(save_sync_settings(with_state(SyncState::Declined)).ok());
  EXPECT_EQ(testing::read_text(home.path() / "settings.json"), kDeclinedFile);
  EXPECT_EQ(testing::read_text(home.path() / "settings.json.bak"), old);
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

}  // namespace
}  // namespace qor
