/*
 * Exercises the platform layer against the real operating system: environment variables, paths,
 * files, program lookup, CPU count, sockets and child processes, together with the UTF-8 helpers.
 * Expected values are chosen at run time through windows_file_names(), so the same source compiles
 * and runs on both families of systems. Tests that touch the disk work inside a TempDir. Where
 * another process is needed, this same binary is started again with "--child" and a mode, so those
 * modes must stay in step with the arguments given here. A result is checked with ASSERT before
 * its value or error is read, because EXPECT would let the test run on into a part that is not
 * there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/process.h"
#include "common/platform/system.h"
#include <qor/utf8.h>
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// One variable is walked through each state in turn, so the order of the steps matters: every
// check relies on what the previous step left behind.
TEST(Environment, DistinguishesAbsentNotUnicodeAndPresent) {
  const char* name = "QOR_TEST_ENV_VALUE";
  testing::ScopedEnv guard(name, std::nullopt);
  EXPECT_EQ(platform::env_get(name).kind, platform::EnvKind::Absent);
  ASSERT_TRUE(platform::env_set(name, "\xC3\xA9t\xC3\xA9").ok());
  auto v = platform::env_get(name);
  EXPECT_EQ(v.kind, platform::EnvKind::Present);
  EXPECT_EQ(v.text, "\xC3\xA9t\xC3\xA9");
  // An empty value still counts as Present. Code that treats empty as unset must decide that for
  // itself, after looking at the kind.
  ASSERT_TRUE(platform::env_set(name, "").ok());
  v = platform::env_get(name);
  EXPECT_EQ(v.kind, platform::EnvKind::Present);
  EXPECT_EQ(v.text, "");
  ASSERT_TRUE(testing::env_set_not_unicode(name).ok());
  v = platform::env_get(name);
  EXPECT_EQ(v.kind, platform::EnvKind::NotUnicode);
  EXPECT_FALSE(v.text.empty());
  ASSERT_TRUE(platform::env_remove(name).ok());
  EXPECT_EQ(platform::env_get(name).kind, platform::EnvKind::Absent);
  // Removing a variable that is already gone succeeds, so callers need not look first.
  EXPECT_TRUE(platform::env_remove(name).ok());
  // The first '=' ends the name in an environment entry, so a name holding one could not be read
  // back and is refused.
  EXPECT_FALSE(platform::env_set("A=B", "x").ok());
}

TEST(Paths, RoundTripNonAsciiText) {
  testing::TempDir dir;
  // The name mixes two-, three- and four-byte sequences. The last lies above U+FFFF and needs a
  // surrogate pair where paths are UTF-16, so a conversion limited to single units would fail
  // here.
  const std::string name = "\xC3\xA9\xE2\x80\x94\xF0\x9F\xA6\x89";  // é — 🦉
  fs::path p = platform::path_from_utf8(dir.utf8() + "/" + name);
  ASSERT_TRUE(platform::write_file(p, "x").ok());
  EXPECT_EQ(p.filename(), platform::path_from_utf8(name));
  EXPECT_EQ(platform::path_to_utf8(p.filename()), name);
  EXPECT_EQ(testing::read_text(p), "x");
}

TEST(Files, ReplaceFileSwapsWholeContent) {
  testing::TempDir dir;
  fs::path p = dir.path() / "f";
  ASSERT_TRUE(platform::replace_file(p, "one").ok());
  ASSERT_TRUE(platform::replace_file(p, "two two").ok());
  EXPECT_EQ(testing::read_text(p), "two two");
  // The directory must hold just "f": a temporary file left behind by either replacement would
  // raise the count to 2.
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator{});
  EXPECT_EQ(entries.size(), 1u);
  auto missing = platform::read_file(dir.path() / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().describe().find("none"), std::string::npos);
}

TEST(Paths, JoinInsertsTheSeparatorOnlyWhereNeeded) {
  const bool windows = platform::windows_file_names();
  // A bare "C:" needs the separator, since "C:x" would be relative to the drive's current
  // directory. On POSIX a backslash is an ordinary character in a name, so "a\" still gets a
  // slash. An empty base adds nothing, as "/x" would turn a relative name into an absolute one.
  const std::vector<std::pair<std::string, std::string>> cases =
      windows ? std::vector<std::pair<std::string, std::string>>{{"C:", "C:\\x"},
                                                                 {"C:\\", "C:\\x"},
                                                                 {"C:/", "C:/x"},
                                                                 {"a", "a\\x"},
                                                                 {"", "x"}}
              : std::vector<std::pair<std::string, std::string>>{{"/a", "/a/x"}, {"/a/", "/a/x"}, {"a\\", "a\\/x"}, {"", "x"}};
  for (const auto& [base, joined] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(platform::path_to_utf8(platform::join_path(platform::path_from_utf8(base), "x")), joined);
  }
}

TEST(Files, DirectoriesAreCreatedWithTheirAncestors) {
  testing::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_directories(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(platform::create_directories(deep).ok());  // already there
  testing::write_text(dir.path() / "f", "x");
  auto under_file = platform::create_directories(dir.path() / "f" / "d");
  ASSERT_FALSE(under_file.ok());
  EXPECT_NE(under_file.error().describe().find("d"), std::string::npos);
  // Success for an existing path holds only for directories: a regular file at the target itself
  // is an error.
  EXPECT_FALSE(platform::create_directories(dir.path() / "f").ok());
}

TEST(FindProgram, WithoutPathTheSystemsDefaultSearchIsUsed) {
  testing::ScopedEnv no_path("PATH", std::nullopt);
  const char* program = platform::windows_file_names() ? "cmd" : "sh";
  // With PATH unset there is no list to walk, yet a standard system program must still be found,
  // and as an absolute path.
  std::optional<fs::path> found = platform::find_program(program);
  ASSERT_TRUE(found) << program;
  EXPECT_TRUE(found->is_absolute()) << found->string();
  EXPECT_FALSE(platform::find_program("qor-no-such-program"));
}

TEST(AvailableCpus, CountsOnlyTheCpusThisProcessMayUse) {
  EXPECT_GE(platform::available_cpus(), 1u);
  // The Windows test comes first so that the POSIX shell line is not run there. The lower bound
  // above has been checked by then, even when the rest is skipped.
  if (platform::windows_file_names() || std::system("command -v taskset >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no taskset here";
  }
  // The child is pinned to CPU 0, so it must report 1 however many CPUs the machine has. A count
  // of installed CPUs would print 8 on an eight-CPU machine.
  const std::string command = "taskset -c 0 '" + platform::path_to_utf8(testing::self_path()) + "' --child cpus";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[32] = {};
  // The outcome is stored rather than asserted at once, because a failing ASSERT returns from the
  // test and would skip the pclose below.
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(line), "1\n");
}

TEST(Files, DirectoriesCreatedSideBySideAllSucceed) {
  // Several creators racing on the same missing ancestors (as processes
  // enqueueing into a spool that does not exist yet do): each one succeeds.
  for (int round = 0; round < 100; ++round) {
    // Each round needs a fresh directory: once "a/b/c" exists, the threads no longer race to
    // create it.
    testing::TempDir dir;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      // The index is captured by value because the loop changes it while threads run. Failures are
      // only counted here and asserted after the join, on the main thread.
      threads.emplace_back([&, t] {
        if (!platform::create_directories(dir.path() / "a" / "b" / "c" / ("leaf" + std::to_string(t)))) ++failures;
      });
    }
    // All threads must end before the count is read and before the directory they refer to is
    // destroyed.
    for (auto& th : threads) th.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
  }
}

TEST(Files, PrivateDirectoryIsCreatedOnce) {
  testing::TempDir dir;
  auto first = platform::create_private_directory(dir.path() / "d");
  ASSERT_TRUE(first.ok());
  // The value tells whether this call made the directory: true for the creator, false for a later
  // caller that finds it there. Both are successes.
  EXPECT_TRUE(first.value());
  auto second = platform::create_private_directory(dir.path() / "d");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  // Unlike create_directories, this makes one level only: with "no" missing, the call fails.
  EXPECT_FALSE(platform::create_private_directory(dir.path() / "no" / "d").ok());
}

// An error code means something only in its domain: the file layer's own
// questions never take a code of another domain for theirs, and each error
// says where its code came from and names its path or peer.
TEST(Errors, ACodeMeansSomethingOnlyInItsDomain) {
  testing::TempDir dir;
  auto missing = platform::read_file(dir.path() / "missing.json");
  ASSERT_FALSE(missing.ok());
  const IoError& e = missing.error();
  const ErrorDomain os = platform::windows_file_names() ? ErrorDomain::Win32 : ErrorDomain::Posix;
  EXPECT_EQ(e.domain, os);
  EXPECT_TRUE(platform::is_not_found(e));
  EXPECT_NE(e.describe().find("missing.json"), std::string::npos) << e.describe();
  for (const ErrorDomain other : {ErrorDomain::None, ErrorDomain::Posix, ErrorDomain::Win32, ErrorDomain::Winsock,
                                  ErrorDomain::Std}) {
    if (other == os) continue;
    // Only the domain changes and the number stays. ENOENT and ERROR_FILE_NOT_FOUND are both 2, so
    // a check on the number alone would wrongly accept the other system's code.
    IoError same_code = e;
    same_code.domain = other;
    EXPECT_FALSE(platform::is_not_found(same_code)) << static_cast<int>(other);
  }
  const IoError from_std =
      platform::io_error_from(std::make_error_code(std::errc::no_such_file_or_directory), dir.path() / "x");
  EXPECT_EQ(from_std.domain, ErrorDomain::Std);
  EXPECT_EQ(from_std.category, "generic");

  auto closed = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(closed.ok());
  const platform::SocketAddress nobody = closed.value().address();
  // The right-hand side runs before the assignment, so the new listener is bound while the first
  // still holds its port and gets a different one. The saved address is then left with no
  // listener.
  closed = platform::TcpListener::bind_loopback();  // the first one is closed now
  auto refused = platform::TcpConnection::connect(nobody, platform::Deadline::after_ms(2000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, platform::windows_file_names() ? ErrorDomain::Winsock : ErrorDomain::Posix);
  EXPECT_NE(refused.error().describe().find(platform::to_string(nobody)), std::string::npos)
      << refused.error().describe();
}

TEST(Utf8, ValidatesAndEscapes) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The entries sit on the limits of the encoding. F4 8F BF BF is U+10FFFF, the last code point,
  // and F4 90 80 80 is one past it. C0 AF and E0 80 AF are overlong forms of '/', ED A0 80 is the
  // surrogate U+D800, and "a\x80" has a continuation byte with no lead.
  const std::vector<Case> cases = {
      {"", true},           {"abc", true},          {"\xC3\xA9", true},       {"\xF4\x8F\xBF\xBF", true},
      {"\xC3", false},      {"\xC0\xAF", false},    {"\xE0\x80\xAF", false},  {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xFF", false}, {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << escape_invalid_utf8(c.text);
  // Quote and backslash each gain a backslash and the valid two-byte letter passes through, while
  // the stray FF and the newline become \xFF and \x0A, with upper-case digits.
  EXPECT_EQ(escape_invalid_utf8("a\"\\\xC3\xA9\xFF\n"), "a\\\"\\\\\xC3\xA9\\xFF\\x0A");
}

// Each byte that is not part of a valid sequence becomes one U+FFFD; valid
// text, quotes and backslashes included, is left exactly as it was.
TEST(Utf8, ReplacesEachInvalidByte) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain \"quoted\" \\ text\n", "plain \"quoted\" \\ text\n"},
      {"\xFF", r},
      {"a\"\xFF\\", "a\"" + r + "\\"},
      {"\xC3", r},                          // a sequence cut short
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},          // valid, then cut short
      {"\xE0\x80\xAF", r + r + r},              // overlong: three bytes, three marks
      {"\xED\xA0\x80x", r + r + r + "x"},        // a surrogate
      {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r},  // a stray continuation byte
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(replace_invalid_utf8(in), expected) << escape_invalid_utf8(in);
    // The output must itself be valid, whatever the input was.
    EXPECT_TRUE(utf8_valid(replace_invalid_utf8(in)));
  }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

TEST(ProcessAlive, OnlyExistingProcessesAreAlive) {
  // 0x80000000 is the lowest value that turns negative when held as a signed 32-bit pid, so it
  // must be turned down as the two before it are.
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {platform::current_pid(), true},
      {0u, false},           // kill(0, ...) would ask about the whole process group
      {4294967295u, false},  // kill(-1, ...) would ask about every process
      {0x80000000u, false},
  };
  for (const auto& [pid, alive] : cases) EXPECT_EQ(platform::process_alive(pid), alive) << pid;

  // Kept outside the block so that the pid can still be asked about once the child object is gone.
  std::uint32_t child_pid = 0;
  {
    auto child = platform::ChildProcess::start(platform::path_to_utf8(testing::self_path()), {"--child", "sleep"});
    ASSERT_TRUE(child.ok()) << child.error().describe();
    child_pid = static_cast<std::uint32_t>(child.value().pid());
    EXPECT_TRUE(platform::process_alive(child_pid));
    child.value().terminate_and_wait();
  }
  EXPECT_TRUE(testing::process_gone(child_pid));

  // A process that has ended is not alive, also while a handle to it is
  // still open (Windows keeps it around for the handle's sake).
  auto ended = platform::ChildProcess::start(platform::path_to_utf8(testing::self_path()), {"--child", "exit", "0"});
  ASSERT_TRUE(ended.ok()) << ended.error().describe();
  // Waiting also reaps the child. On POSIX an ended but unreaped process still answers kill(pid,
  // 0) and would count as alive.
  ASSERT_TRUE(ended.value().wait().ok());
  EXPECT_FALSE(platform::process_alive(static_cast<std::uint32_t>(ended.value().pid())));
}

TEST(Files, ReplaceFileKeepsThePermissionsOfTheOldFile) {
  if (platform::windows_file_names()) GTEST_SKIP() << "POSIX permissions";
  testing::TempDir dir;
  const fs::path p = dir.path() / "private";
  ASSERT_TRUE(platform::replace_file(p, "one").ok());
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::replace_file(p, "two").ok());
  // The mask keeps the nine read, write and execute bits, leaving set-id and sticky bits out of
  // the comparison with 0600.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace qor
