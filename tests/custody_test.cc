// Whose the owlery's files are, in the states a real home reaches: a link
// left by a script, a folder or a FIFO where a file should be, a file
// another user made. Only what another user could have written or read is
// refused; the user's own odd file is the user's, a best-effort file (the
// marker) never loses a message, the drain never runs without its lock, and
// nothing a link leads to is changed.
#include "common/custody.h"
#include <qor/delivery.h>
#include <qor/listener.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/spool_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qor {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// A file outside the home, with its bytes and mode, to show it unchanged.
struct Outside {
  testing::TempDir dir;
  fs::path file = dir.path() / "elsewhere.txt";
  Outside() {
    testing::write_text(file, "the user's own file\n");
    ::chmod(file.c_str(), 0644);
  }
  unsigned mode() const {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  bool unchanged() const { return testing::read_text(file) == "the user's own file\n" && mode() == 0644; }
};

// What a file name of the perch is made into for a case.
using Make = std::function<void(const fs::path& name, const Outside& outside)>;
const Make kFolder = [](const fs::path& p, const Outside&) { fs::create_directory(p); };
const Make kFifo = [](const fs::path& p, const Outside&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
const Make kLinkToDevice = [](const fs::path& p, const Outside&) { fs::create_symlink("/dev/null", p); };
const Make kLinkOut = [](const fs::path& p, const Outside& o) { fs::create_symlink(o.file, p); };
const Make kDangling = [](const fs::path& p, const Outside& o) { fs::create_symlink(o.dir.path() / "gone", p); };
const Make kHardLinkOut = [](const fs::path& p, const Outside& o) { fs::create_hard_link(o.file, p); };

std::int64_t waiting(const fs::path& perch) { return spool_summary(perch, "").waiting.value_or(-1); }

// The user's own marker of any kind never loses the message: it is spooled,
// the marker's trouble is noted, and nothing the marker leads to changes.
TEST(Custody, TheUsersOwnOddMarkerNeverLosesTheMessage) {
  const std::vector<std::pair<const char*, Make>> cases = {
      {"a folder", kFolder}, {"a FIFO", kFifo}, {"a link to a device", kLinkToDevice}, {"a link out of the home", kLinkOut},
      {"a hard link out of the home", kHardLinkOut}};
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testing::ScopedHome home;
    Outside outside;
    const fs::path perch = perch_dir("owl").value();
    ASSERT_TRUE(spool_enqueue(perch, "a", "first").ok());
    fs::remove(marker_file(perch));
    make(marker_file(perch), outside);
    std::vector<std::string> notes;
    EXPECT_EQ(deliver_to_agent("owl", "me", "second", &notes), DeliveryResult::Spooled);
    EXPECT_EQ(waiting(perch), 2);
    std::string all;
    for (const std::string& n : notes) all += n + "\n";
    EXPECT_EQ(all.find("not the user's own"), std::string::npos) << all;
    EXPECT_TRUE(outside.unchanged());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  }
}

// The drain never runs without its lock: a lock file that is a link (to a
// file of the user's, or to nothing), a FIFO or a folder stops it, with the
// path and the fix; nothing is handed on, and nothing it leads to changes.
TEST(Custody, ADrainLockThatCannotBeTakenStopsTheDrain) {
  const std::vector<std::pair<const char*, Make>> cases = {
      {"a link out of the home", kLinkOut}, {"a dangling link", kDangling}, {"a FIFO", kFifo}, {"a folder", kFolder},
      {"a hard link out of the home", kHardLinkOut}};
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testing::ScopedHome home;
    Outside outside;
    const fs::path perch = perch_dir("owl").value();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool_enqueue(perch, "a", "row").ok());
    make(drain_lock_file(perch), outside);
    std::size_t handed = 0;
    AgentEvents events;
    events.message = [&](const ReceivedMessage&, MessageSource, const MessageTag&) { return ++handed > 0; };
    auto drained = drain_agent_spool("owl", events);
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error().kind, StoreError::Kind::NoLock) << drained.error().describe();
    EXPECT_NE(drained.error().describe().find(drain_lock_file(perch).string()), std::string::npos);
    EXPECT_NE(drained.error().describe().find("fix: "), std::string::npos);
    EXPECT_EQ(handed, 0u);
    EXPECT_EQ(waiting(perch), 3);
    EXPECT_TRUE(outside.unchanged());
  }
}

// A spool that is a link, even to a store of the user's own, is never
// opened through it: the message is not spooled there (reported, and the
// plan says so beforehand), and what the link leads to is unchanged.
TEST(Custody, AStoreIsNeverOpenedThroughALink) {
  testing::ScopedHome home;
  Outside outside;
  const fs::path elsewhere = outside.dir.path() / "spool.db";
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, "a", "first").ok());
  fs::rename(spool_file(perch), elsewhere);
  fs::create_symlink(elsewhere, spool_file(perch));
  const std::string before = testing::read_text(elsewhere);
  const DeliveryPlan plan = plan_delivery("owl", false);
  EXPECT_EQ(plan.result, DeliveryResult::Lost);
  ASSERT_TRUE(plan.spool_obstacle);
  EXPECT_NE(plan.spool_obstacle->find("symbolic link"), std::string::npos) << *plan.spool_obstacle;
  std::vector<std::string> notes;
  EXPECT_EQ(deliver_to_agent("owl", "me", "second", &notes), DeliveryResult::Lost);
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  EXPECT_NE(all.find("never opened through one"), std::string::npos) << all;
  EXPECT_EQ(testing::read_text(elsewhere), before);
}

// A store whose file shares its data with a name outside the home (a hard
// link) is never written: writing it would change that file too. The
// message is not spooled there (the plan says so beforehand); a listener
// does not register in such a registry.
TEST(Custody, AStoreWithASecondNameOutsideIsNeverWritten) {
  testing::ScopedHome home;
  Outside outside;
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, "a", "first").ok());
  const fs::path elsewhere = outside.dir.path() / "spool-copy.db";
  fs::copy_file(spool_file(perch), elsewhere);
  fs::remove(spool_file(perch));
  fs::create_hard_link(elsewhere, spool_file(perch));
  const std::string before = testing::read_text(elsewhere);
  const DeliveryPlan plan = plan_delivery("owl", false);
  EXPECT_EQ(plan.result, DeliveryResult::Lost);
  std::vector<std::string> notes;
  EXPECT_EQ(deliver_to_agent("owl", "me", "second", &notes), DeliveryResult::Lost);
  std::string all;
  for (const std::string& n : notes) all += n + "\n";
  EXPECT_NE(all.find("hard links"), std::string::npos) << all;
  EXPECT_EQ(all.find("not the user's own"), std::string::npos) << all;
  EXPECT_EQ(testing::read_text(elsewhere), before);

  const fs::path registry_elsewhere = outside.dir.path() / "registry-copy";
  testing::write_text(registry_elsewhere, "");
  for (const char* name : {".registry", ".registry-wal", ".registry-shm"}) fs::remove(owlery_dir() / name);
  fs::create_hard_link(registry_elsewhere, owlery_dir() / ".registry");
  StopSource stop;
  AgentEvents events;
  events.message = [](const ReceivedMessage&, MessageSource, const MessageTag&) { return true; };
  const ListenerResult r = run_listener(testing::options_for("owl"), events, stop);
  EXPECT_EQ(r.end, ListenerEnd::Failed);
  EXPECT_NE(r.detail.find("hard links"), std::string::npos) << r.detail;
  EXPECT_EQ(testing::read_text(registry_elsewhere), "");
}

// A home reached through a link is the user's choice: its stores open as
// usual (only a link at a store's own name is refused).
TEST(Custody, AHomeReachedThroughALinkServesAsUsual) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "real-home");
  fs::create_directory_symlink(dir.path() / "real-home", dir.path() / "home");
  testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(dir.path() / "home"));
  EXPECT_EQ(deliver_to_agent("owl", "me", "through a link"), DeliveryResult::Spooled);
  std::vector<std::string> bodies;
  AgentEvents events;
  events.message = [&](const ReceivedMessage& m, MessageSource, const MessageTag&) {
    bodies.push_back(m.body);
    return true;
  };
  ASSERT_TRUE(drain_agent_spool("owl", events).ok());
  EXPECT_EQ(bodies, std::vector<std::string>{"through a link"});
  EXPECT_TRUE(fs::exists(dir.path() / "real-home" / "owlery" / "owl" / "spool.db"));
}

// A walk judges, and repairs, what it opened, not a path beside it: a
// folder swapped for another after it was opened does not change what the
// walk goes on from, and the stores are opened where it really is.
TEST(Custody, AWalkJudgesWhatItOpenedNotAPathBeside) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directory(a);
  testing::write_text(a / "x", "opened");
  ::chmod((a / "x").c_str(), 0644);
  auto folder = platform::Folder::open(a);
  ASSERT_TRUE(folder.ok());
  fs::rename(a, b);
  fs::create_directory(a);
  testing::write_text(a / "x", "put in its place");
  ::chmod((a / "x").c_str(), 0644);
  const platform::Custody c = folder.value().judge("x", false, true);
  EXPECT_EQ(c.kind, platform::Custody::Kind::MadePrivate);
  struct stat st {};
  ASSERT_EQ(::stat((b / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the file opened is the one made private";
  ASSERT_EQ(::stat((a / "x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the one put beside it is untouched";
  EXPECT_EQ(folder.value().real_path(), fs::canonical(b));
}

// An older home whose files others may read is made private on the way,
// through what was opened and never through a link: files the marker and
// the lock lead to outside the home keep their mode.
TEST(Custody, MakingPrivateNeverFollowsALink) {
  testing::ScopedHome home;
  Outside marker_target, lock_target;
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, "a", "row").ok());
  ::chmod(spool_file(perch).c_str(), 0644);
  ::chmod(perch.c_str(), 0755);
  fs::remove(marker_file(perch));
  fs::create_symlink(marker_target.file, marker_file(perch));
  fs::create_symlink(lock_target.file, drain_lock_file(perch));
  for (const PerchUse use : {PerchUse::Send, PerchUse::Drain}) {
    const StoreCustody custody = perch_custody(owlery_dir(), perch, true, use);
    EXPECT_FALSE(custody.untrusted) << *custody.untrusted;
  }
  struct stat st {};
  ASSERT_EQ(::stat(spool_file(perch).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the spool itself is made private";
  ASSERT_EQ(::stat(perch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "and its perch";
  EXPECT_TRUE(marker_target.unchanged());
  EXPECT_TRUE(lock_target.unchanged());
}

// A perch removed while its listener runs goes with one removal: a drain
// of a perch without a spool makes nothing there, and the listener does
// not make the perch again.
TEST(Custody, APerchRemovedWhileListeningStaysRemoved) {
  testing::ScopedHome home;
  const fs::path perch = perch_dir("owl").value();
  ASSERT_TRUE(spool_enqueue(perch, "a", "row").ok());
  StopSource stop;
  AgentEvents events;
  std::atomic<int> handed{0};
  events.message = [&](const ReceivedMessage&, MessageSource, const MessageTag&) { return ++handed > 0; };
  std::thread listener([&] { (void)run_listener(testing::options_for("owl"), events, stop); });
  const auto until = platform::Deadline::after_ms(20000);
  while (handed == 0 && !until.expired()) platform::sleep_ms(5);
  ASSERT_EQ(handed, 1);
  const std::string rm = "rm -rf '" + perch.string() + "'";
  for (int i = 0; i < 20; ++i) {
    // As a user does it: rm -rf, which takes a file that goes meanwhile (the
    // store's log at its close) in its stride, but not a folder left full.
    EXPECT_EQ(std::system(rm.c_str()), 0) << "rm -rf of the perch failed";
    // A pause can only miss a fault, never make one: the listener looks at
    // least every 250 ms.
    platform::sleep_ms(30);
  }
  platform::sleep_ms(600);
  EXPECT_FALSE(fs::exists(perch)) << "made again";
  stop.request();
  listener.join();
  // And a drain with no spool makes no lock.
  fs::create_directories(perch);
  AgentEvents quiet;
  quiet.message = [](const ReceivedMessage&, MessageSource, const MessageTag&) { return true; };
  ASSERT_TRUE(drain_agent_spool("owl", quiet).ok());
  EXPECT_FALSE(fs::exists(drain_lock_file(perch)));
}
#endif  // links, FIFOs and modes as POSIX has them

}  // namespace
}  // namespace qor
