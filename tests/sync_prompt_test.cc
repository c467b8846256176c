#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/system.h"
#include <qor/sync_prompt.h>
#include <qor/timestamp.h>
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// Leaves the other settings at their defaults, so a case depends only on what it names.
SyncSettings settings_of(SyncState state, std::optional<std::string> remind_after = std::nullopt) {
  SyncSettings s;
  s.state = state;
  s.remind_after_ts = std::move(remind_after);
  return s;
}

TEST(SyncPromptDue, DecidesByStateGhAndBytewiseOrder) {
  const std::string now = "2025-06-01T10:00:00Z";
  struct Case {
    SyncState state;
    std::optional<std::string> remind_after;
    std::string now;
    bool gh;
    bool due;
  };
  // Nothing is due without gh. Unset is then due whatever the reminder says, and RemindLater is
  // due once now is not less than the reminder, compared as bytes and not as times. So
  // 12:00:00+02:00 is not yet due at 11:00:00Z, although that instant has passed, because "12"
  // sorts after "11". An offset of +00:00 or a fraction .500Z is due at 10:00:00Z, since '+' and
  // '.' sort before 'Z'.
  const std::vector<Case> cases = {
      {SyncState::Unset, {}, now, true, true},
      {SyncState::Unset, {}, now, false, false},
      {SyncState::Unset, std::string("9999-01-01T00:00:00Z"), now, true, true},
      {SyncState::Enabled, {}, now, true, false},
      {SyncState::Declined, {}, now, true, false},
      {SyncState::Failing, {}, now, true, false},
      {SyncState::Enabled, {}, now, false, false},
      {SyncState::RemindLater, {}, now, true, true},
      {SyncState::RemindLater, {}, now, false, false},
      {SyncState::RemindLater, now, "2025-06-01T09:59:59Z", true, false},
      {SyncState::RemindLater, now, now, true, true},
      {SyncState::RemindLater, now, "2025-06-01T10:00:01Z", true, true},
      {SyncState::RemindLater, now, "2025-06-01T10:00:01Z", false, false},
      {SyncState::RemindLater, std::string(""), now, true, true},
      {SyncState::RemindLater, std::string("2025-06-01T12:00:00+02:00"), "2025-06-01T11:00:00Z", true, false},
      {SyncState::RemindLater, std::string("2025-06-01T10:00:00+00:00"), now, true, true},
      {SyncState::RemindLater, std::string("2025-06-01T10:00:00.500Z"), now, true, true},
      {SyncState::RemindLater, std::string("\xC3\xA9"), "z", true, false},  // unsigned: 0xC3 > 'z'
  };
  for (const auto& c : cases) {
    SyncSettings s = settings_of(c.state, c.remind_after);
    s.last_prompted_ts = c.now;  // never holds the prompt back
    EXPECT_EQ(sync_prompt_due(s, c.now, c.gh), c.due)
        << sync_state_name(c.state) << " remind_after=" << c.remind_after.value_or("(absent)") << " now=" << c.now
        << " gh=" << c.gh;
  }
}

TEST(SyncPromptEnvelope, IsTheFixedText) {
  // Checks the hash helper against the standard SHA-256 example first, so that a mismatch below
  // can only mean that the envelope text differs.
  ASSERT_EQ(testing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string e = sync_prompt_envelope();
  // Length and hash pin every byte of the text. A deliberate change to it must update both, and
  // also the frame size expected in the ReplyFrame test.
  EXPECT_EQ(e.size(), 1341u);
  EXPECT_EQ(testing::sha256_hex(e), "4de993c36cf09d2293c53ab370a2ca7733ce43f549242aa6427b45de913cb3d9");
}

TEST(SyncPromptRecord, SetsOnlyLastPromptedTs) {
  SyncSettings s = settings_of(SyncState::RemindLater, "2025-06-01T10:00:00Z");
  s.last_prompted_ts = "2020-01-01T00:00:00Z";
  // A value other than the default, so that a record step which rebuilt the settings from scratch
  // would be noticed.
  s.consecutive_failures = 3;
  SyncSettings r = sync_prompt_record(s, "2025-06-02T00:00:00Z");
  EXPECT_EQ(r.last_prompted_ts, std::optional<std::string>("2025-06-02T00:00:00Z"));
  // Putting the old timestamp back lets one comparison of the whole struct show that no other
  // compared field changed.
  r.last_prompted_ts = s.last_prompted_ts;
  EXPECT_EQ(r, s);
}

std::string format_now() { return format_utc_timestamp(platform::wall_clock_now().seconds); }

TEST(NowTimestamp, IsTwentyBytesOfUtcBetweenTwoReadings) {
  const std::string before = format_now();
  const std::string now = now_timestamp();
  const std::string after = format_now();
  // Must stop the test on failure, because the lines below index up to byte 19.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  // Comparing strings works as comparing times here, because the fields have fixed width and run
  // from year down to second. The two outer readings allow for a second ticking over during the
  // test.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(SocketAddress, ParsesLiteralAddressesOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // to_string of the parsed address
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", "127.0.0.1:5000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:1", "[::]:1"},
      {"[fe80::1%2]:9", "[fe80::1%2]:9"},
      {"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},  // one zero group stays
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},           // the longest run
      {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},         // the first of equal runs
      {"[::ffff:10.0.0.1]:1", "[::ffff:a00:1]:1"},
      {"[ABCD::]:1", "[abcd::]:1"},
      {"localhost:5000", std::nullopt},
      {"example.com:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.0.0:80", std::nullopt},
      {"127.0.0.1.1:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[1::2::3]:1", std::nullopt},
      {"[1:2:3:4:5:6:7:8:9]:1", std::nullopt},
      {"[1:2:3:4:5:6:7]:1", std::nullopt},
      {"[12345::]:1", std::nullopt},
      {"[::g]:1", std::nullopt},
      {"[1:]:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_socket_address(c.text);
    // Printing the parsed address lets one comparison cover both parser and formatter; a refusal
    // is compared as nullopt.
    EXPECT_EQ(parsed ? std::optional<std::string>(platform::to_string(*parsed)) : std::nullopt, c.expected)
        << "\"" << c.text << "\"";
  }
}

TEST(ReplyFrame, TextAndHeader) {
  EXPECT_EQ(reply_frame_text("psyche-sync-prompt", "body"), "__REPLY_TO__:psyche-sync-prompt\nbody\n");
  // An empty sender drops the whole header line, not just the name; the newline after the body
  // stays.
  EXPECT_EQ(reply_frame_text("", "body"), "body\n");
  EXPECT_EQ(reply_frame_text("", ""), "\n");
  // 13 bytes of prefix, 18 of sender, a newline, the 1341-byte envelope and the closing newline
  // make 1374.
  EXPECT_EQ(reply_frame_text("psyche-sync-prompt", sync_prompt_envelope())->size(), 1374u);
}

// ---- the gh probe, against a fake gh first on PATH ----

class GhProbe : public ::testing::Test {
 protected:
  GhProbe() : path_("PATH", platform::path_to_utf8(testing::fake_gh_dir())) {}

  // Returns the elapsed time and hands the answer back through the parameter. The steady clock
  // keeps changes of the system time out of the measurement.
  static std::chrono::milliseconds timed(bool& result) {
    auto start = std::chrono::steady_clock::now();
    result = gh_available();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  testing::TempDir dir_;
  testing::ScopedEnv path_;
};

// A no can never be load; a yes needs the stand-in to answer in time, which
// a loaded machine may not give (then the test skips, if it says so).
TEST_F(GhProbe, AnswersByExitCodeWithinOneFixedWait) {
  for (const char* no : {"fail", "slow"}) {
    SCOPED_TRACE(no);
    testing::ScopedEnv mode("FAKE_GH_MODE", no);
    bool result = true;
    auto took = timed(result);
    EXPECT_FALSE(result);
    // The probe waits its full 500 ms even when the answer is known sooner; the 10 ms of slack
    // allow for timer rounding.
    EXPECT_GE(took.count(), 490);  // never returns early
  }
  SCOPED_TRACE("ok");
  testing::ScopedEnv mode("FAKE_GH_MODE", "ok");
  QOR_EXPECT_YES_IN_TIME([&] {
    bool result = false;
    auto took = timed(result);
    EXPECT_GE(took.count(), 490);  // never returns early, even when gh ended at once
    return result;
  });
}

// A stand-in killed before it even wrote its process id proves nothing about
// the kill: a loaded machine gets a few tries, then a skip.
TEST_F(GhProbe, HangingChildIsTerminatedAndReaped) {
  testing::ScopedEnv mode("FAKE_GH_MODE", "hang");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A new file for each attempt, so a process id written in an earlier try cannot be taken for
    // this one's.
    const fs::path pid_file = dir_.path() / ("pid" + std::to_string(attempt));
    testing::ScopedEnv pid("FAKE_GH_PID_FILE", platform::path_to_utf8(pid_file));
    EXPECT_FALSE(gh_available());
    if (auto child_pid = testing::written_pid(pid_file)) {
      EXPECT_TRUE(testing::process_gone(*child_pid));  // terminated and reaped, not a zombie
      return;
    }
  }
  GTEST_SKIP() << "skipped: too loaded (the stand-in gh did not start within the probe's 500 ms, 3 times)";
}

TEST_F(GhProbe, ChildOutputNeverReachesOurStreams) {
  const fs::path out = dir_.path() / "console.txt";
  testing::ScopedEnv mode("FAKE_GH_MODE", "noisy");
  QOR_EXPECT_YES_IN_TIME([&] {
    // Lives only inside the lambda, so the streams are redirected just while the probe runs and
    // messages from the test framework do not land in the file that must stay empty.
    testing::RedirectStdStreams redirect(out);
    return gh_available();
  });
  EXPECT_EQ(testing::read_text(out), "");
}

// Slow only on a machine that, measured right after, is too loaded.
TEST_F(GhProbe, MissingGhIsFalseAtOnce) {
  // The temporary directory holds no gh, so there is nothing to start and nothing to wait for.
  testing::ScopedEnv empty_path("PATH", dir_.utf8());
  bool result = true;
  auto took = timed(result);
  EXPECT_FALSE(result);
  // The limit lies well below the 490 ms that a full wait takes, so a probe that sat out its
  // deadline cannot pass as immediate.
  if (took.count() >= 400) {
    if (auto too_loaded = testing::too_loaded_for_probe_deadline()) QOR_SKIP_SAYING(*too_loaded);
    ADD_FAILURE() << "a missing gh took " << took.count() << " ms to be told";
  }
}

TEST_F(GhProbe, GhInTheCurrentDirectoryOrARelativePathEntryIsNotRun) {
  // Copy the fake gh into a directory and make it both the working directory
  // and a relative PATH entry: neither may be searched.
  const fs::path here = dir_.path() / "cwd";
  fs::create_directory(here);
  for (const auto& entry : fs::directory_iterator(testing::fake_gh_dir())) {
    fs::copy_file(entry.path(), here / entry.path().filename());
  }
  // The working directory belongs to the whole process. The answers are therefore collected first
  // and compared only after it is restored, so that later tests and the removal of the temporary
  // directory are not affected.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(here);
  // ".", and empty entries, which shells read as the current directory.
  const std::string sep = platform::windows_file_names() ? ";" : ":";
  std::vector<bool> results;
  for (const std::string& path : {std::string("."), std::string(""), sep, "cwd" + sep}) {
    testing::ScopedEnv relative_path("PATH", path);
    results.push_back(gh_available());
  }
  fs::current_path(old_cwd);
  // The 4 is the number of PATH values tried above and must change along with that list.
  EXPECT_EQ(results, std::vector<bool>(4, false));
}

TEST(GhProbeReal, DebianGhAnswers) {
  if (platform::windows_file_names() || !fs::exists("/usr/bin/gh")) GTEST_SKIP() << "no Debian gh here";
  QOR_EXPECT_YES_IN_TIME([] { return gh_available(); }, "/usr/bin/gh");
}

}  // namespace
}  // namespace qor
