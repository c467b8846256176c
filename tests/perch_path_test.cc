/*
 * Checks how an agent id becomes a directory beneath the owlery. Two table-driven tests cover the
 * pure steps, classifying an id by its suffix and splitting it into path components, and two more
 * work on disk, checking the joined path and the creation of the owlery itself. The component
 * table passes the Windows choice as an argument, so both sets of naming rules run on any host,
 * while the perch directory test follows the host's own rules.
 */
#include <gtest/gtest.h>

#include <qor/error.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// A suffix counts only when something precedes it, so "-w3" stays Plain. The last suffix decides:
// "a-w1-psyche" is Psyche, not Numbered. Matching is case-sensitive, and a numbered suffix needs
// ASCII digits running to the end of the id.
TEST(AgentIdKind, ClassifiesBySuffix) {
  const std::vector<std::pair<std::string, AgentIdKind>> cases = {
      {"render-owl", AgentIdKind::Plain},     {"render-owl-psyche", AgentIdKind::Psyche},
      {"render-owl-w2", AgentIdKind::Numbered}, {"a-w12-w3", AgentIdKind::Numbered},
      {"-w3", AgentIdKind::Plain},            {"a-w", AgentIdKind::Plain},
      {"a-w2x", AgentIdKind::Plain},          {"a-w3-z", AgentIdKind::Plain},
      {"a-w1-psyche", AgentIdKind::Psyche},   {"-psyche", AgentIdKind::Plain},
      {"x-psyche", AgentIdKind::Psyche},      {"-spine", AgentIdKind::Plain},
      {"x-spine", AgentIdKind::Spine},        {"-touch", AgentIdKind::Plain},
      {"x-touch", AgentIdKind::Touch},        {"a-w\xD9\xA3", AgentIdKind::Plain},  // Arabic-Indic three
      {"x-Psyche", AgentIdKind::Plain},       {"x-SPINE", AgentIdKind::Plain},
      {"x-w2-spine", AgentIdKind::Spine},     {"", AgentIdKind::Plain},
  };
  for (const auto& [id, kind] : cases) EXPECT_EQ(agent_id_kind(id), kind) << id;
}

// Psyche and numbered ids nest as parent, "nested", full id; the other kinds give a single
// component. A derived parent loses only the last suffix, so "a-w12-w3" sits under "a-w12". The
// parent must pass the name checks too, which is why "aux-psyche" is refused on Windows.
TEST(PerchComponents, NestsAndRefuses) {
  using Parts = std::vector<std::string>;
  struct Case {
    std::string id;
    // Replaces the derived parent, but only for an id that nests. An empty string counts as a
    // given parent and is refused, unlike no value at all.
    std::optional<std::string> parent;
    bool windows;
    std::optional<Parts> expected;  // nothing: refused
  };
  // Ids with an embedded NUL are built with an explicit length, because conversion from a plain
  // literal would stop at the NUL. Windows device names are matched on the part before the first
  // dot with trailing spaces dropped, so "nul  .tar.gz" is refused while "COM10" passes.
  const std::vector<Case> cases = {
      {"render-owl", {}, false, Parts{"render-owl"}},
      {"render-owl-psyche", {}, false, Parts{"render-owl", "nested", "render-owl-psyche"}},
      {"render-owl-w2", {}, false, Parts{"render-owl", "nested", "render-owl-w2"}},
      {"a-w12-w3", {}, false, Parts{"a-w12", "nested", "a-w12-w3"}},
      {"a-w1-psyche", {}, false, Parts{"a-w1", "nested", "a-w1-psyche"}},
      {"x-spine", {}, false, Parts{"x-spine"}},
      {"x-psyche", std::string("p"), false, Parts{"p", "nested", "x-psyche"}},
      {"render-owl", std::string("p"), false, Parts{"render-owl"}},
      {"render-owl", std::string("../bad"), false, Parts{"render-owl"}},  // ignored for a flat id
      {"CON", {}, false, Parts{"CON"}},
      {"render-owl.", {}, false, Parts{"render-owl."}},
      {"", {}, false, std::nullopt},
      {".", {}, false, std::nullopt},
      {"..", {}, false, std::nullopt},
      {"a/b", {}, false, std::nullopt},
      {"a\\b", {}, false, std::nullopt},
      {"c:x", {}, false, std::nullopt},
      {std::string("a\0b", 3), {}, false, std::nullopt},
      {"..-psyche", {}, false, std::nullopt},
      {"x-psyche", std::string(""), false, std::nullopt},
      {"x-w1", std::string("a/b"), false, std::nullopt},
      {"x-w1", std::string("p\0", 2), false, std::nullopt},
      {"render-owl.", {}, true, std::nullopt},
      {"render-owl ", {}, true, std::nullopt},
      {"con", {}, true, std::nullopt},
      {"Nul.txt", {}, true, std::nullopt},
      {"com7.tar.gz", {}, true, std::nullopt},
      {"LPT1", {}, true, std::nullopt},
      {"aux-psyche", {}, true, std::nullopt},  // the derived parent is a device name
      {"COM0", {}, true, std::nullopt},
      {"lpt0.log", {}, true, std::nullopt},
      {"COM\xC2\xB9", {}, true, std::nullopt},
      {"com\xC2\xB2.x", {}, true, std::nullopt},
      {"LPT\xC2\xB3", {}, true, std::nullopt},
      {"CONIN$", {}, true, std::nullopt},
      {"conout$.txt", {}, true, std::nullopt},
      {"con .x", {}, true, std::nullopt},
      {"nul  .tar.gz", {}, true, std::nullopt},
      {"COM10", {}, true, Parts{"COM10"}},
      {"COM\xC2\xB4", {}, true, Parts{"COM\xC2\xB4"}},  // acute accent, not a superscript digit
      {"CONIN", {}, true, Parts{"CONIN"}},
      {"COM0", {}, false, Parts{"COM0"}},
      // Not UTF-8: refused on every platform (Windows would store U+FFFD).
      {"owl\xFF", {}, false, std::nullopt},
      {"owl\xC3", {}, true, std::nullopt},
      {"x-w1", std::string("p\xFE"), false, std::nullopt},
      {"\xC3\xA9-owl", {}, false, Parts{"\xC3\xA9-owl"}},
      {"CONSOLE", {}, true, Parts{"CONSOLE"}},
      // The registry and its SQLite side files share the owlery with the perches.
      {".registry", {}, false, std::nullopt},
      {".registry-wal", {}, false, std::nullopt},
      {".registry-shm", {}, false, std::nullopt},
      {".registry-journal", {}, false, std::nullopt},
      {".registry-wal-psyche", {}, false, std::nullopt},  // the derived parent
      {".registry-w1", {}, false, std::nullopt},
      {"x-psyche", std::string(".registry-shm"), false, std::nullopt},
      {".Registry-WAL", {}, true, std::nullopt},
      {".Registry-WAL", {}, false, Parts{".Registry-WAL"}},  // another file where case counts
      {".registry-spine", {}, false, Parts{".registry-spine"}},
      {".registry-wall", {}, false, Parts{".registry-wall"}},
      {"render.owl", {}, true, Parts{"render.owl"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\" parent " + c.parent.value_or("(none)") + (c.windows ? " windows" : ""));
    std::optional<std::string_view> parent;
    // The view borrows from the string held in the table, which outlives the call below.
    if (c.parent) parent = *c.parent;
    auto parts = perch_components(c.id, parent, c.windows);
    if (c.expected) {
      // ASSERT leaves the test on failure, so value() is never read from an error result.
      ASSERT_TRUE(parts.ok()) << parts.error().describe();
      EXPECT_EQ(parts.value(), *c.expected);
    } else {
      EXPECT_FALSE(parts.ok());
    }
  }
}

TEST(PerchDir, JoinsUnderTheOwleryAndCreatesNothingOnRefusal) {
  testing::ScopedHome home;
  auto perch = perch_dir("render-owl-w2");
  ASSERT_TRUE(perch.ok());
  EXPECT_EQ(perch.value(), home.path() / "owlery" / "render-owl" / "nested" / "render-owl-w2");
  EXPECT_TRUE(fs::is_directory(home.path() / "owlery"));
  EXPECT_FALSE(fs::exists(perch.value()));  // the spool creates the perch

  // The first home already has an owlery from the call above, so only a fresh one can show that
  // refusal comes before any directory is created.
  testing::ScopedHome fresh;
  EXPECT_FALSE(perch_dir("a/b").ok());
  EXPECT_FALSE(fs::exists(fresh.path() / "owlery"));
  // Windows would store "render-owl." as "render-owl": refused there.
  EXPECT_EQ(perch_dir("render-owl.").ok(), !platform::windows_file_names());
}

TEST(OwleryDir, CreatesOnlyTheOwleryAndFailsFatallyBehindAFile) {
  testing::ScopedHome home;
  EXPECT_EQ(owlery_dir(), home.path() / "owlery");
  // The second call must accept the directory that the first one made.
  EXPECT_EQ(owlery_dir(), home.path() / "owlery");
  std::vector<fs::path> entries(fs::directory_iterator(home.path()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{home.path() / "owlery"});

  testing::ScopedHome blocked;
  fs::create_directory(blocked.path() / "x");
  // A regular file stands where the home should be, so creating a directory beneath it fails
  // whatever the permissions are.
  testing::write_text(blocked.path() / "x" / "owlery-parent", "");
  testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(blocked.path() / "x" / "owlery-parent"));
  try {
    owlery_dir();
    FAIL() << "expected a fatal failure";
  } catch (const FatalError& e) {
    // Searching backwards from position 0 can match only at the start, making this a prefix test
    // that leaves the rest of the message free to vary.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create owlery directory: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace qor
