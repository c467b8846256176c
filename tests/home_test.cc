/*
 * Checks how the home directory is chosen and then how it is created. The table test feeds
 * resolve_home a rule set and a fake environment, so Windows and POSIX rules both run on either
 * system without touching the real variables. The QorHome tests call qor_home with real variables
 * and real directories, covering creation, repeated calls, failure and fallback. A failure
 * surfaces as a FatalError whose text is part of what is checked.
 */
#include <gtest/gtest.h>

#include <map>

#include <qor/error.h>
#include <qor/owlery.h>
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using platform::EnvKind;
using platform::EnvValue;

EnvValue present(std::string s) { return {EnvKind::Present, std::move(s)}; }
// The argument is the printable form of the value, which reappears between the quotes of
// NotUnicode("...") in the fatal message.
EnvValue not_unicode(std::string shown) { return {EnvKind::NotUnicode, std::move(shown)}; }

// One row of the table. When fatal is set, expected holds the complete error text and message is
// not looked at.
struct HomeCase {
  const char* name;
  HomeRules rules;
  std::map<std::string, EnvValue> env;
  std::string expected;  // the path, or the fatal text when `fatal`
  bool fatal = false;
  // The default fits homes derived from other variables; rows where QOR_HOME itself is used
  // override it with kQor.
  std::string message = "Failed to create qor home directory";
};

TEST(HomeResolution, FollowsTheRulesOfEachSystem) {
  const std::string kQor = "Failed to create QOR_HOME directory";
  // Joining adds a separator only when the base lacks one, and keeps the style it finds: "C:\L"
  // and "C:\L\" both give "C:\L\qor", while "C:/L/" gives "C:/L/qor". An explicit QOR_HOME is not
  // normalized at all, so "rel/../x\" stays as written. Empty and non-Unicode values usually fall
  // through to the next variable, but an empty USERPROFILE is accepted and gives a relative path.
  const std::vector<HomeCase> cases = {
      {"explicit home wins", HomeRules::Windows,
       {{"QOR_HOME", present("D:\\q")}, {"LOCALAPPDATA", present("C:\\L")}}, "D:\\q", false, kQor},
      {"explicit home kept as written", HomeRules::Windows, {{"QOR_HOME", present("rel/../x\\")}}, "rel/../x\\",
       false, kQor},
      {"empty QOR_HOME is absent", HomeRules::Windows,
       {{"QOR_HOME", present("")}, {"LOCALAPPDATA", present("C:\\Users\\a\\AppData\\Local")}},
       "C:\\Users\\a\\AppData\\Local\\qor"},
      {"non-Unicode QOR_HOME is absent", HomeRules::Windows,
       {{"QOR_HOME", not_unicode("\\u{d800}")}, {"LOCALAPPDATA", present("C:\\L")}}, "C:\\L\\qor"},
      {"trailing backslash", HomeRules::Windows, {{"LOCALAPPDATA", present("C:\\L\\")}}, "C:\\L\\qor"},
      {"trailing slash", HomeRules::Windows, {{"LOCALAPPDATA", present("C:/L/")}}, "C:/L/qor"},
      {"profile when LOCALAPPDATA absent", HomeRules::Windows, {{"USERPROFILE", present("C:\\Users\\a")}},
       "C:\\Users\\a\\AppData\\Local\\qor"},
      {"profile when LOCALAPPDATA empty", HomeRules::Windows,
       {{"LOCALAPPDATA", present("")}, {"USERPROFILE", present("C:\\Users\\a")}},
       "C:\\Users\\a\\AppData\\Local\\qor"},
      {"profile when LOCALAPPDATA not Unicode", HomeRules::Windows,
       {{"LOCALAPPDATA", not_unicode("x")}, {"USERPROFILE", present("C:\\u")}}, "C:\\u\\AppData\\Local\\qor"},
      {"empty profile is a relative base", HomeRules::Windows, {{"USERPROFILE", present("")}},
       "AppData\\Local\\qor"},
      {"nothing set", HomeRules::Windows, {},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent", true},
      {"profile not Unicode", HomeRules::Windows, {{"USERPROFILE", not_unicode("C:\\\\u\\u{d800}")}},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(\"C:\\\\u\\u{d800}\")", true},
      {"posix explicit home", HomeRules::Posix, {{"QOR_HOME", present("/q")}, {"HOME", present("/h")}}, "/q",
       false, kQor},
      {"posix data home", HomeRules::Posix, {{"XDG_DATA_HOME", present("/x")}, {"HOME", present("/h")}},
       "/x/qor"},
      {"posix relative data home ignored", HomeRules::Posix,
       {{"XDG_DATA_HOME", present("x")}, {"HOME", present("/h/")}}, "/h/.local/share/qor"},
      {"posix home", HomeRules::Posix, {{"QOR_HOME", present("")}, {"HOME", present("/h")}},
       "/h/.local/share/qor"},
      {"posix windows variables mean nothing", HomeRules::Posix, {{"LOCALAPPDATA", present("/L")}},
       "HOME must be set: NotPresent", true},
      {"posix home not Unicode", HomeRules::Posix, {{"HOME", not_unicode("/h\\xFF")}},
       "HOME must be set: NotUnicode(\"/h\\xFF\")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name missing from the row gives a default EnvValue, which must mean absent: the "nothing
    // set" row relies on it to end in NotPresent.
    EnvLookup env = [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? EnvValue{} : it->second;
    };
    if (c.fatal) {
      try {
        resolve_home(c.rules, env);
        // ADD_FAILURE records the problem and goes on, so one bad row does not hide the results of
        // those after it.
        ADD_FAILURE() << "expected a fatal failure";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.what(), c.expected);
      }
    } else {
      HomeChoice choice = resolve_home(c.rules, env);
      EXPECT_EQ(choice.path, c.expected);
      // The choice carries the text to use if creating the directory fails later, which tells an
      // explicit home from a derived one.
      EXPECT_EQ(choice.failure_message, c.message);
    }
  }
}

TEST(QorHome, UsesQorHomeAsGivenAndCreatesMissingLevels) {
  testing::TempDir dir;
  fs::path nested = dir.path() / "a" / "b" / "c";
  {
    // The block undoes this setting before the second half installs its own. None of a, b and c
    // exists beforehand, so one call has to create all three levels.
    testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(nested));
    EXPECT_EQ(qor_home(), nested);
    EXPECT_TRUE(fs::is_directory(nested));
  }
  // An existing plain file is returned as it is; nothing is created.
  fs::path file = dir.path() / "plain";
  testing::write_text(file, "x");
  testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(file));
  EXPECT_EQ(qor_home(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(QorHome, FollowsChangesOfQorHome) {
  testing::TempDir a, b;
  testing::ScopedEnv env("QOR_HOME", a.utf8());
  EXPECT_EQ(qor_home(), a.path());
  // Changes the variable between two calls in one process; a result cached by the first call would
  // fail the next check. The guard above still restores the original value at the end.
  ASSERT_TRUE(platform::env_set("QOR_HOME", b.utf8()).ok());
  EXPECT_EQ(qor_home(), b.path());
}

TEST(QorHome, UncreatableHomeIsFatal) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  // The parent of the requested home is a plain file, so creating the directory fails even for a
  // privileged user.
  testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(dir.path() / "file" / "home"));
  try {
    qor_home();
    FAIL() << "expected a fatal failure";
  } catch (const FatalError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Failed to create QOR_HOME directory: ", 0), 0u) << what;
    // The operating system's own error: ENOTDIR on POSIX, ERROR_PATH_NOT_FOUND
    // with the system's text on Windows (never an errno value there).
    const std::string code = platform::windows_file_names() ? "(os error 3)" : "(os error 20)";
    // Only the fixed start and the closing error code are compared, since the text between them
    // varies with the path and the system.
    EXPECT_EQ(what.substr(what.size() - code.size()), code) << what;
    // The search is case-sensitive, so QOR_HOME in the fixed prefix cannot satisfy it; the match
    // has to come from later text, such as the path.
    EXPECT_NE(what.find("home"), std::string::npos) << what;
  }
}

TEST(QorHome, NonUnicodeQorHomeFallsBackToTheDefault) {
  testing::TempDir dir;
  // Installed first so that the original value is restored at the end; the raw non-Unicode value
  // is then set underneath it.
  testing::ScopedEnv home("QOR_HOME", std::nullopt);
  ASSERT_TRUE(testing::env_set_not_unicode("QOR_HOME").ok());
  // Both variables point to the same directory, so the expected result is dir/qor whichever
  // system's rules apply.
  testing::ScopedEnv local("LOCALAPPDATA", dir.utf8());
  testing::ScopedEnv data("XDG_DATA_HOME", dir.utf8());
  EXPECT_EQ(qor_home(), dir.path() / "qor");
  EXPECT_TRUE(fs::is_directory(dir.path() / "qor"));
}

}  // namespace
}  // namespace qor
