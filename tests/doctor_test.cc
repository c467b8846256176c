/*
 * Runs the sync prompt doctor against many kinds of temporary home and checks two things: what it
 * reports, and that it leaves the files as they were. The main pattern is a table row whose setup
 * builds a home under QOR_HOME, a record of the tree, a diagnosis, and the same record again for
 * comparison. One test then runs the real render on the home just diagnosed and compares where the
 * prompt went with what the doctor foretold. The environment must be set before a setup runs,
 * because several helpers find the home through it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <map>
#include <tuple>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/system.h"
#include "common/registry_store.h"
#include "common/spool_store.h"
#include "common/sqlite_db.h"
#include <qor/sync_prompt.h>
#include <qor/sync_settings.h>
#include "sync_prompt_doctor/doctor.h"
#include "test_support.h"
#include "common/platform/net.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using doctor::Json;

// Every entry of a tree: kind, size, permissions and modification time.
using Snapshot = std::map<std::string, std::tuple<int, std::uintmax_t, int, long long>>;

// Keys are paths relative to `root`, so two snapshots of one tree compare directly. A missing root
// gives an empty map, which lets a home that was not there before be compared too. Errors go into
// error codes instead of being thrown; one from the iterator ends the walk.
Snapshot snapshot(const fs::path& root) {
  Snapshot shot;
  std::error_code ec;
  if (!fs::exists(root, ec)) return shot;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Looks at the entry itself, not through a link, so a link replaced by what it points to shows
    // up as a change of kind.
    const fs::file_status st = it->symlink_status();
    std::error_code size_ec, time_ec;
    // Size is taken for regular files alone; a directory or a link counts as 0.
    const std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(it->path(), size_ec) : 0;
    const long long mtime = fs::last_write_time(it->path(), time_ec).time_since_epoch().count();
    shot[platform::path_to_utf8(fs::relative(it->path(), root))] =
        std::make_tuple(static_cast<int>(st.type()), size, static_cast<int>(st.permissions()), mtime);
  }
  return shot;
}

// Takes no path: the settings go to whichever home the environment names at the time of the call.
// A failed ASSERT returns from this helper only, so the caller has to ask for HasFatalFailure
// itself.
void save_state(SyncState state, std::optional<std::string> remind_after = std::nullopt) {
  SyncSettings s;
  s.state = state;
  s.remind_after_ts = std::move(remind_after);
  ASSERT_TRUE(save_sync_settings(s).ok());
}

// A gh that answered at once with 0: the rows that are not about gh do not
// depend on how fast the machine starts one.
GhCheck quick_gh() {
  // Exit code 0 after 5 ms lies well within the 500 ms budget, so gh never decides the verdict of
  // a row that uses this.
  GhCheck gh;
  gh.path = "gh";
  gh.exit_code = 0;
  gh.elapsed_ms = 5;
  return gh;
}

// One kind of home and what the doctor must say about it. A null `setup` means that the home
// directory is not even created. The rows below are filled in by position, so a new field in the
// middle shifts the meaning of all of them.
struct Row {
  std::string name;
  std::function<void(const fs::path& home)> setup;  // runs with QOR_HOME set
  // Nothing here asks for a report on every agent found, instead of one.
  std::optional<std::string> agent = std::string("owl");
  bool connect = false;
  std::optional<std::string> gh_mode;  // a stand-in's FAKE_GH_MODE; nothing: quick_gh()
  std::string verdict;                 // the start of the verdict
  // Does nothing by default, so the loop can call it for each row without a test for empty.
  std::function<void(const Json& report)> check = [](const Json&) {};
};

// The diagnosis, kept for the test command's check of the printed JSON
// against its schema (the program prints this document, indented).
Json diagnosed(const doctor::Options& options) {
  // Indent -1 puts the whole report on one line, as a file of JSON lines needs. The `replace`
  // handler turns bytes that are not UTF-8 into the replacement character; the default handler
  // would throw on them.
  Json report = doctor::diagnose(options);
  testing::keep_json_lines("doctor", report.dump(-1, ' ', false, Json::error_handler_t::replace));
  return report;
}

// The diagnosis of every kind of home, on both builds: the verdict, the
// members that tell why, and the home tree exactly as it was.
TEST(Doctor, DiagnosesEachHomeWithoutChangingIt) {
  const std::string far_future = "9999-01-01T00:00:00Z";
  // Stays open for the whole test but never accepts. The system completes a connect into the
  // listen queue by itself, which is enough for the rows that need something listening.
  auto listener = platform::TcpListener::bind_loopback();
  ASSERT_TRUE(listener.ok());
  const std::string live_address = platform::to_string(listener.value().address());
  std::string closed_address;
  {
    // Bound to get a real port and closed again at the end of the block, so that a connect to the
    // address fails because nothing listens there.
    auto closed = platform::TcpListener::bind_loopback();
    ASSERT_TRUE(closed.ok());
    closed_address = platform::to_string(closed.value().address());
  }

  const std::vector<Row> rows = {
      {"fresh: no home yet", nullptr, "owl", false, {}, "would be spooled into",
       [](const Json& r) {
         EXPECT_FALSE(r["home"]["exists"].get<bool>());
         EXPECT_EQ(r["home"]["source"], "QOR_HOME");
         EXPECT_EQ(r["settings"]["problem"], "not-found");
         EXPECT_TRUE(r["settings"]["default_record"].get<bool>());
       }},
      {"unset", [](const fs::path&) { save_state(SyncState::Unset); }, "owl", false, {}, "would be spooled into",
       [](const Json& r) { EXPECT_EQ(r["settings"]["problem"], "none"); }},
      {"enabled", [](const fs::path&) { save_state(SyncState::Enabled); }, "owl", false, {},
       "not due: the state is enabled"},
      {"declined", [](const fs::path&) { save_state(SyncState::Declined); }, "owl", false, {},
       "not due: the state is declined"},
      {"failing", [](const fs::path&) { save_state(SyncState::Failing); }, "owl", false, {},
       "not due: the state is failing"},
      {"remind-later before its time",
       [&](const fs::path&) { save_state(SyncState::RemindLater, far_future); }, "owl", false, {},
       "not due: the state is remind-later until 9999-01-01T00:00:00Z, not reached"},
      {"remind-later at its time", [](const fs::path&) { save_state(SyncState::RemindLater, now_timestamp()); }, "owl",
       false, {}, "would be spooled into",
       [](const Json& r) { EXPECT_NE(r["decision"]["reason"].get<std::string>().find(", reached"), std::string::npos); }},
      {"remind-later after its time",
       [](const fs::path&) { save_state(SyncState::RemindLater, "2000-01-01T00:00:00Z"); }, "owl", false, {},
       "would be spooled into"},
      {"malformed settings", [](const fs::path& home) { testing::write_text(home / "settings.json", "{\"sync\": ,}"); },
       "owl", false, {}, "would be spooled into",
       [](const Json& r) {
         EXPECT_EQ(r["settings"]["problem"], "malformed");
         // Counted from 0, the text {"sync": ,} has its brace at 0, the colon at 7, a space at 8
         // and the stray comma at 9, where a value should start. `rfind(text, 0) == 0` asks
         // whether the string starts with that text.
         EXPECT_EQ(r["settings"]["summary"].get<std::string>().rfind("malformed, at byte 9: ", 0), 0u)
             << r["settings"]["summary"];
       }},
      {"an unreadable sync member",
       [](const fs::path& home) {
         // Valid JSON, but the count of -1 makes the whole sync member unusable. The "declined"
         // beside it is dropped as well, which is why this row expects a prompt that is due.
         testing::write_text(home / "settings.json", R"({"sync":{"state":"declined","consecutive_failures":-1}})");
         testing::write_text(home / "settings.json.bak", "an earlier backup");
       },
       "owl", false, {}, "would be spooled into",
       [](const Json& r) {
         EXPECT_EQ(r["settings"]["problem"], "sync-unreadable");
         EXPECT_NE(r["settings"]["summary"].get<std::string>().find("consecutive_failures"), std::string::npos);
         EXPECT_EQ(r["settings"]["backups"], Json::array({"settings.json.bak"}));
       }},
      {"gh that fails", nullptr, "owl", false, std::string("fail"), "not due: the state is unset, but gh is not available",
       [](const Json& r) { EXPECT_EQ(r["gh"]["exit_code"], 1); }},
      {"gh that takes 700 ms", nullptr, "owl", false, std::string("slow"),
       "not due: the state is unset, but gh is not available",
       [](const Json& r) {
         // Exit code 0 is not enough: gh must also answer within the budget. The doctor waits
         // longer than that budget, so it can still report the exit code and the real time of a gh
         // that came too late.
         EXPECT_EQ(r["gh"]["exit_code"], 0);
         // A lower bound only, since a loaded machine adds its own delay to the 700 ms.
         EXPECT_GE(r["gh"]["elapsed_ms"].get<std::int64_t>(), 700);
         EXPECT_NE(r["gh"]["summary"].get<std::string>().find("over the 500 ms budget"), std::string::npos);
       }},
      {"gh that hangs", nullptr, "owl", false, std::string("hang"), "not due: the state is unset, but gh is not available",
       [](const Json& r) {
         EXPECT_TRUE(r["gh"]["hung"].get<bool>());
         // No exit code was ever obtained, and null keeps that apart from a code of 0 or 1.
         EXPECT_TRUE(r["gh"]["exit_code"].is_null());
       }},
      {"gh missing", nullptr, "owl", false, std::string("missing"), "not due: the state is unset, but gh is not available",
       [](const Json& r) { EXPECT_TRUE(r["gh"]["path"].is_null()); }},
      {"a registry row with a host name",
       [](const fs::path& home) {
         fs::create_directories(home / "owlery");
         ASSERT_TRUE(registry_register("owl", "localhost:4000", platform::current_pid(), home / "owlery").ok());
       },
       "owl", true, {}, "would be spooled into",
       [](const Json& r) {
         // The row asks for a connect, yet none is made: the address is not a literal one, and the
         // doctor does not look up host names.
         const Json& row = r["agents"][0]["registry"];
         EXPECT_FALSE(row["literal_address"].get<bool>());
         EXPECT_EQ(row["connect"], "not tried");
       }},
      {"a registry row with a dead pid",
       [&](const fs::path& home) {
         fs::create_directories(home / "owlery");
         // Pid 0 plays the process that is gone; the check below relies on its being reported as
         // not alive.
         ASSERT_TRUE(registry_register("owl", closed_address, 0, home / "owlery").ok());
       },
       "owl", true, {}, "would be spooled into",
       [](const Json& r) {
         const Json& row = r["agents"][0]["registry"];
         EXPECT_FALSE(row["process_alive"].get<bool>());
         // Just the prefix is compared, because the reason after it is the system's own wording.
         EXPECT_EQ(row["connect"].get<std::string>().rfind("failed: ", 0), 0u) << row["connect"];
       }},
      {"a live pid with a listener",
       [&](const fs::path& home) {
         fs::create_directories(home / "owlery");
         ASSERT_TRUE(registry_register("owl", live_address, platform::current_pid(), home / "owlery").ok());
       },
       "owl", true, {}, "would be delivered live to " + live_address,
       [](const Json& r) {
         EXPECT_TRUE(r["agents"][0]["registry"]["process_alive"].get<bool>());
         EXPECT_TRUE(r["agents"][0]["perch"].is_string()) << r["agents"][0];  // named also when live
       }},
      {"a registry row with a dead pid, not connected",
       [&](const fs::path& home) {
         fs::create_directories(home / "owlery");
         ASSERT_TRUE(registry_register("owl", closed_address, 0, home / "owlery").ok());
       },
       "owl", false, {}, "would be spooled into",
       [](const Json& r) {
         const std::string verdict = r["verdict"].get<std::string>();
         // "Removed" tells what a delivery would do, not what the doctor did: the snapshots around
         // the diagnosis show that the registry is still as it was.
         EXPECT_NE(verdict.find("the agent's stale registry row removed"), std::string::npos) << verdict;
         EXPECT_NE(verdict.find("nothing listens at"), std::string::npos) << verdict;
       }},
      {"a registry row whose address is not text",
       [&](const fs::path& home) {
         fs::create_directories(home / "owlery");
         ASSERT_TRUE(registry_register("owl", live_address, platform::current_pid(), home / "owlery").ok());
         auto db = Database::open(home / "owlery" / ".registry");
         // SQLite keeps a blob as a blob even in a TEXT column, so this gets past the column type
         // and NOT NULL. The process lives and something listens, but without a readable address
         // the message can only go to the spool.
         ASSERT_TRUE(execute(db.value(), "UPDATE agents SET address = X'00ff'", {}).ok());
       },
       "owl", false, {}, "would be spooled into",
       [](const Json& r) { EXPECT_TRUE(r["agents"][0]["registry"]["address"].is_null()) << r["agents"][0]; }},
      {"a live listener, not connected", 
       [&](const fs::path& home) {
         // The same home as the live row above, but with no connect tried. The verdict therefore
         // has to carry the condition "if it accepts".
         fs::create_directories(home / "owlery");
         ASSERT_TRUE(registry_register("owl", live_address, platform::current_pid(), home / "owlery").ok());
       },
       "owl", false, {}, "would be delivered live to " + live_address + " if it accepts"},
      {"a spool with rows, every agent",
       [](const fs::path& home) {
         ASSERT_TRUE(spool_enqueue(home / "owlery" / "owl", "someone", "hello").ok());
         ASSERT_TRUE(spool_enqueue(home / "owlery" / "owl", kSyncPromptSender, sync_prompt_envelope()).ok());
         // A perch may lie deeper in the tree. Its agent id is the last part of the path, here
         // "owl-psyche", and not the folders above it.
         ASSERT_TRUE(spool_enqueue(home / "owlery" / "owl" / "nested" / "owl-psyche", "x", "y").ok());
       },
       std::nullopt, false, {}, "see each agent",
       [](const Json& r) {
         // ASSERT and not EXPECT, because indexing a const JSON array past its end is undefined,
         // and the next lines use elements 0 and 1.
         ASSERT_EQ(r["agents"].size(), 2u);
         EXPECT_EQ(r["agents"][1]["id"], "owl-psyche");
         const Json& spool = r["agents"][0]["spool"];
         // Both messages count as waiting, the one from "someone" and the prompt; one of the two
         // was sent by the prompt's sender.
         EXPECT_EQ(spool["waiting"], 2);
         EXPECT_EQ(spool["sync_prompts"], 1);
         EXPECT_TRUE(spool["marker"].get<bool>());
         // The two messages may be stored within the same tick of the clock, so equal times are
         // accepted.
         EXPECT_LE(spool["oldest_created_at"].get<std::int64_t>(), spool["newest_created_at"].get<std::int64_t>());
       }},
      {"a registry whose write-ahead log waits to be recovered",
       [&](const fs::path& home) {
         fs::create_directories(home / "owlery");
         const fs::path registry = home / "owlery" / ".registry";
         ASSERT_TRUE(registry_register("owl", live_address, platform::current_pid(), home / "owlery").ok());
         {
           // A writer that died before its log was checkpointed: the log is
           // there, its index is not.
           auto db = Database::open(registry);
           ASSERT_TRUE(db.ok());
           ASSERT_TRUE(run_batch(db.value(), "PRAGMA journal_mode=WAL; INSERT INTO agents VALUES ('other', '127.0.0.1:1', 1, 'x')").ok());
           // Must happen while the connection is open: when the last connection closes, SQLite
           // moves the log into the database and deletes it.
           fs::copy_file(home / "owlery" / ".registry-wal", home / "saved-wal");
           ASSERT_GT(fs::file_size(home / "saved-wal"), 0u);
         }
         // The block above has closed the database, so the saved log can be put back. Moving it,
         // not copying it, leaves no extra file in the home.
         fs::rename(home / "saved-wal", home / "owlery" / ".registry-wal");
         // Without its index the log cannot be read until SQLite builds a new one, which would
         // write to the home. Removing a file that is already gone is no error here.
         fs::remove(home / "owlery" / ".registry-shm");
       },
       "owl", false, {}, "would be spooled into",
       [](const Json& r) {
         // The owl row names a live process and a listener, yet the verdict is the spool: the
         // doctor says in a note that it did not read the registry, and does not recover the log
         // to find out.
         ASSERT_TRUE(r["agents"][0]["registry"].contains("note")) << r["agents"][0]["registry"];
         EXPECT_NE(r["agents"][0]["registry"]["note"].get<std::string>().find("write-ahead log"), std::string::npos)
             << r["agents"][0]["registry"];
       }},
      {"a refused id", nullptr, std::string(".registry-wal"), false, {}, "would reach nobody: invalid agent id"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The home is a folder inside the temporary one, and the snapshots cover the outer folder. A
    // diagnosis that created a missing home would therefore be noticed.
    testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(home));
    if (row.setup) {
      fs::create_directories(home);
      row.setup(home);
      // An ASSERT that fails inside a setup leaves that lambda only; without this check the row
      // would go on with a half-built home.
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::optional<testing::ScopedEnv> path, mode;
    if (row.gh_mode) {
      // For "missing", PATH names just the temporary folder, which holds no gh.
      path.emplace("PATH", platform::path_to_utf8(*row.gh_mode == "missing" ? dir.path() : testing::fake_gh_dir()));
      mode.emplace("FAKE_GH_MODE", *row.gh_mode);
    }
    doctor::Options options;
    options.agent = row.agent;
    options.connect = row.connect;
    if (row.gh_mode) {
      // The doctor's own wait, but a short one for the stand-in that hangs.
      const int wait_ms = *row.gh_mode == "hang" ? 2000 : doctor::kGhWaitMs;
      // The wait is captured by value, because `wait_ms` is gone by the time the doctor calls
      // this.
      options.gh = [wait_ms] { return check_gh(wait_ms); };
    } else {
      options.gh = quick_gh;
    }
    const Snapshot before = snapshot(dir.path());
    const Json report = diagnosed(options);
    EXPECT_EQ(snapshot(dir.path()), before) << "the diagnosis changed the home";
    ASSERT_TRUE(report["ran"].get<bool>());
    // Compares the start alone, so a row need not spell out the temporary path that follows "would
    // be spooled into".
    EXPECT_EQ(report["verdict"].get<std::string>().rfind(row.verdict, 0), 0u) << report["verdict"];
    row.check(report);
    // The text report says the same.
    const std::string text = doctor::render_text(report);
    EXPECT_NE(text.find("Verdict: " + report["verdict"].get<std::string>() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

#ifndef _WIN32
// Every path of the store another user could have written is named with
// its fix, a link by what it leads to, and the verdict says the spool is
// not written there; nothing is changed.
TEST(Doctor, NamesEveryPathOfTheStoreAnotherUserCouldHaveWritten) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a perch that is a link to another user's folder" : "a perch others may write");
    // Skips this round alone; the round with open permissions has already run by then and needs no
    // root.
    if (link && !testing::running_as_root()) continue;  // another user's folder needs root to make
    testing::TempDir dir;
    testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(dir.path()));
    const fs::path perch = perch_dir("owl").value();
    // Comes first because it creates the perch and its spool, which the steps below then expose.
    ASSERT_TRUE(spool_enqueue(perch, kSyncPromptSender, "written by another").ok());
    std::string why = "group and others may write";
    if (link) {
      const fs::path theirs = dir.path() / "theirs";
      // The real folder moves away and a link takes its name, so the perch path still leads to the
      // same spool but through a folder of another owner.
      fs::rename(perch, theirs);
      for (const auto& e : fs::recursive_directory_iterator(theirs)) ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
      fs::create_directory_symlink(theirs, perch);
      why = "owned by uid 65534";
    } else {
      // Mode 0777 with the owner unchanged, so the complaint has to be about who may write and not
      // about who owns it.
      fs::permissions(perch, fs::perms::all);
    }
    save_state(SyncState::Unset);
    const auto before = snapshot(dir.path());
    doctor::Options options;
    options.agent = "owl";
    options.gh = quick_gh;
    const Json report = diagnosed(options);
    EXPECT_EQ(snapshot(dir.path()), before) << "the diagnosis changed the home";
    const std::string verdict = report["verdict"];
    EXPECT_EQ(verdict.rfind("would reach nobody: not the user's own: " + perch.string() + ": ", 0), 0u) << verdict;
    EXPECT_NE(verdict.find(why), std::string::npos) << verdict;
    bool named = false;
    for (const Json& e : report["exposed"]) {
      const std::string path = e["path"];
      const std::string who = e["who"];
      // A path is the path itself, one that is there; a link's target has a member of its own.
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
      // One fitting entry is enough. For open permissions that is any path that starts with the
      // perch, says who may write and offers a fix. For the link it must be the perch path itself,
      // with the owner's uid in `who` and the target folder in `link`.
      named = named || (path.rfind(perch.string(), 0) == 0 && who.find(link ? why : "write") != std::string::npos &&
                        !e["fix"].get<std::string>().empty() &&
                        (!link || (path == perch.string() && e["link"] == (dir.path() / "theirs").string())));
    }
    EXPECT_TRUE(named) << report["exposed"].dump(1);
  }
}
#endif

// A listener that takes one delivery: it accepts until a connection brings
// bytes (the doctor's --connect brings none), reads to the end and closes in
// order, as an agent does.
class TakingListener {
 public:
  // The thread starts in the constructor's body, when all members exist, and it holds `this`. The
  // object therefore must not move; the atomic member already rules that out, and the test builds
  // it in place with `emplace`.
  TakingListener() : listener_(std::move(platform::TcpListener::bind_loopback().value())) {
    thread_ = std::thread([this] {
      const auto until = platform::Deadline::after_ms(30000);
      while (!stop_ && !until.expired()) {
        auto conn = listener_.accept(until);
        if (!conn) return;
        auto bytes = platform::receive_all(conn.value(), 1 << 20, until);
        // A connection that ends without a byte does not count, and the loop accepts again. This
        // is how the doctor's probe can come first and the real delivery still find a listener.
        if (bytes && !bytes.value().empty()) {
          received_ = bytes.value();
          return;
        }
      }
    });
  }
  // Joins the thread if nobody asked for the bytes; destroying a thread that can still be joined
  // ends the program.
  ~TakingListener() { (void)received(); }
  std::string address() const { return platform::to_string(listener_.address()); }
  // What the delivery brought; ends the listener.
  const std::string& received() {
    // On a second call the thread is already joined, and the stored bytes are returned again. They
    // are read after the join alone, so `received_` needs no lock.
    if (thread_.joinable()) {
      // Set before the wake-up connection. In the other order the thread could handle that empty
      // connection, find the flag still false and go back to waiting in accept.
      stop_ = true;
      // Wakes an accept that still waits.
      (void)platform::TcpConnection::connect(listener_.address(), platform::Deadline::after_ms(2000));
      thread_.join();
    }
    return received_;
  }

 private:
  platform::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

// The doctor's answer and the real render agree on where the prompt goes, in
// every kind of home, including an id the perch rules refuse that a live
// listener still takes.
TEST(Doctor, SaysWhereTheRenderDelivers) {
  struct PlanRow {
    const char* name;
    std::string agent;
    bool listening;                                   // a listener takes deliveries at the row's address
    std::function<void(const fs::path& home, const std::string& address)> setup;
    const char* expected;                             // live, spooled or nobody
    bool stale = false;                               // the row is removed on the way
  };
  // Makes a setup that registers `id` with `pid` at the address the loop passes in. The id and pid
  // are captured by value, since the setup runs long after this call has returned.
  auto register_as = [](std::string id, std::uint32_t pid) {
    return [id, pid](const fs::path& home, const std::string& address) {
      fs::create_directories(home / "owlery");
      ASSERT_TRUE(registry_register(id, address, pid, home / "owlery").ok());
    };
  };
  const std::uint32_t me = platform::current_pid();
  // The id "owl:1" shows that the registry is asked before the perch rules: with a listener it is
  // delivered live, and without one there is no perch to fall back on, so it reaches nobody. A row
  // goes stale where nothing listens and its pid is 0; with a living pid it stays.
  const std::vector<PlanRow> rows = {
      {"no registry", "owl", false, nullptr, "spooled"},
      {"a live listener", "owl", true, register_as("owl", me), "live"},
      {"a refused id at a live listener", "owl:1", true, register_as("owl:1", me), "live"},
      {"a refused id, no row", "owl:1", false, nullptr, "nobody"},
      {"a refused id nobody listens for", "owl:1", false, register_as("owl:1", 0), "nobody", true},
      {"nobody listens, the process is gone", "owl", false, register_as("owl", 0), "spooled", true},
      {"nobody listens, the process lives", "owl", false, register_as("owl", me), "spooled"},
      {"a host name", "owl", false,
       [](const fs::path& home, const std::string&) {
         fs::create_directories(home / "owlery");
         ASSERT_TRUE(registry_register("owl", "localhost:4000", platform::current_pid(), home / "owlery").ok());
       },
       "spooled"},
      {"the perch is a file", "owl", false,
       [](const fs::path& home, const std::string&) {
         fs::create_directories(home / "owlery");
         testing::write_text(home / "owlery" / "owl", "not a directory");
       },
       "nobody"},
      {"spool.db is a directory", "owl", false,
       [](const fs::path& home, const std::string&) { fs::create_directories(home / "owlery" / "owl" / "spool.db"); },
       "nobody"},
      {"spool.db is not a database", "owl", false,
       [](const fs::path& home, const std::string&) {
         fs::create_directories(home / "owlery" / "owl");
         // A file of 4096 x bytes lacks the header that SQLite requires, so it opens as no
         // database.
         testing::write_text(home / "owlery" / "owl" / "spool.db", std::string(4096, 'x'));
       },
       "nobody"},
      {"a messages table the insert cannot use", "owl", false,
       [](const fs::path& home, const std::string&) {
         fs::create_directories(home / "owlery" / "owl");
         auto db = Database::open(home / "owlery" / "owl" / "spool.db");
         // The table has the right name but no `created_at`, for one. The doctor has to look at
         // the columns, not just at whether a messages table exists.
         ASSERT_TRUE(run_batch(db.value(), "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT)").ok());
       },
       "nobody"},
      {"a spool without a messages table", "owl", false,
       [](const fs::path& home, const std::string&) {
         fs::create_directories(home / "owlery" / "owl");
         auto db = Database::open(home / "owlery" / "owl" / "spool.db");
         // A valid database that merely lacks the table is no obstacle: the delivery adds it, and
         // the count of waiting prompts goes from 0 to 1.
         ASSERT_TRUE(run_batch(db.value(), "CREATE TABLE other (x)").ok());
       },
       "spooled"},
  };
  for (const PlanRow& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(home));
    std::optional<TakingListener> listener;
    std::string address;
    if (row.listening) {
      listener.emplace();
      address = listener->address();
    } else {
      auto closed = platform::TcpListener::bind_loopback();
      ASSERT_TRUE(closed.ok());
      address = platform::to_string(closed.value().address());
    }  // closed: nothing listens there any more
    fs::create_directories(home);
    if (row.setup) row.setup(home, address);
    if (::testing::Test::HasFatalFailure()) return;

    doctor::Options options;
    options.agent = row.agent;
    // Makes the doctor settle whether the address answers, so `delivery` can be compared with one
    // plain word.
    options.connect = true;
    options.gh = quick_gh;
    // Matters twice here: the render below runs on this same home, so a change made by the
    // diagnosis could alter where the prompt goes.
    const Snapshot before = snapshot(dir.path());
    const Json report = diagnosed(options);
    EXPECT_EQ(snapshot(dir.path()), before) << "the diagnosis changed the home";
    const Json& agent = report["agents"][0];
    EXPECT_EQ(agent["delivery"], row.expected) << agent;

    // The render, on the same home.
    auto waiting = [&] {
      // Counts the prompts waiting in the agent's spool. An id without a perch gives 0, and so
      // does a spool that cannot be read.
      auto perch = perch_path_in(owlery_path_in(home), row.agent);
      return perch ? spool_summary(perch.value(), kSyncPromptSender).waiting.value_or(0) : 0;
    };
    const std::int64_t waiting_before = waiting();
    // The gh answer is given as yes and no settings were saved, so the prompt is due and the
    // outcome depends on the delivery alone.
    const RenderOutcome outcome = render_sync_prompt(row.agent, [] { return true; });
    std::string went = "nobody";
    // Asking for the bytes also stops the listener and joins its thread. Without bytes, a spool
    // that grew by exactly one means "spooled"; anything else stays "nobody".
    if (listener && !listener->received().empty()) {
      went = "live";
    } else if (waiting() == waiting_before + 1) {
      went = "spooled";
    }
    EXPECT_EQ(went, row.expected);
    EXPECT_EQ(outcome, went == "nobody" ? RenderOutcome::NotDelivered : RenderOutcome::Delivered);
    // The plan's stale row is the row the render removed.
    if (agent["registry"]["present"].get<bool>()) {
      EXPECT_EQ(agent["registry"]["removes_stale_row"].get<bool>(), row.stale) << agent;
      // The row must be gone exactly when the plan called it stale. A row removed too eagerly
      // fails this as much as one left behind.
      EXPECT_EQ(registry_pid(row.agent, owlery_dir()).has_value(), !row.stale);
    }
  }
}

// Every byte of every file under `root`.
std::map<std::string, std::string> contents(const fs::path& root) {
  // Compares bytes where `snapshot` compares sizes and times, so a rewrite of equal length is
  // found as well. A missing root throws here.
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) all[platform::path_to_utf8(fs::relative(entry.path(), root))] = testing::read_text(entry.path());
  }
  return all;
}

// Stores whose writer was killed (its write-ahead log and the log's index
// left behind, the rows only in the log) are read through the log, and all
// three files of each stay byte for byte as they were.
TEST(Doctor, ReadsAKilledWritersStoresWithoutChangingThem) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  testing::ScopedEnv env("QOR_HOME", platform::path_to_utf8(home));
  const fs::path perch = home / "owlery" / "owl";
  fs::create_directories(perch);
  // A writer that never checkpoints; its files are copied while it is open,
  // which is what a kill leaves.
  auto leave_as_killed = [&](const fs::path& file, const std::string& sql) {
    // Lies outside the home, so the working database never counts among the files that are
    // compared.
    const fs::path live = dir.path() / "live.db";
    auto db = Database::open(live);
    ASSERT_TRUE(db.ok());
    // With automatic checkpoints off, the tables and rows stay in the log. A reader that ignored
    // the log would find neither.
    ASSERT_TRUE(run_batch(db.value(), "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + sql).ok());
    // The empty suffix is the database itself, followed by its log and the log's index. All three
    // are copied before `db` closes, since closing would fold the log in and delete the side
    // files.
    for (const char* side : {"", "-wal", "-shm"}) {
      fs::path from = live, to = file;
      from += side;
      to += side;
      ASSERT_TRUE(fs::exists(from)) << side;
      fs::copy_file(from, to);
    }
  };
  leave_as_killed(perch / "spool.db",
                  "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT "
                  "NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT "
                  "NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0); "
                  "INSERT INTO messages (from_id, body, created_at) VALUES ('psyche-sync-prompt', 'b', 1), ('x', 'y', 2)");
  if (::testing::Test::HasFatalFailure()) return;
  // The second store is built under the same working name and must start from an empty database;
  // otherwise the messages table would end up in the registry too. Side files already gone are no
  // error.
  fs::remove(dir.path() / "live.db");
  fs::remove(dir.path() / "live.db-wal");
  fs::remove(dir.path() / "live.db-shm");
  leave_as_killed(home / "owlery" / ".registry",
                  "CREATE TABLE agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, started TEXT "
                  "NOT NULL); INSERT INTO agents VALUES ('owl', 'localhost:1', 7, 'then')");
  if (::testing::Test::HasFatalFailure()) return;

  const auto before = contents(home);
  // Two stores of three files each. This catches a setup that lost a log before the comparison
  // could pass for the wrong reason.
  ASSERT_EQ(before.size(), 6u);
  doctor::Options options;
  options.agent = "owl";
  options.gh = quick_gh;
  const Json report = diagnosed(options);
  EXPECT_EQ(contents(home), before) << "a read-only open changed a store";
  const Json& agent = report["agents"][0];
  // The two rows inserted above exist in the log alone, so this count proves that it was read.
  EXPECT_EQ(agent["spool"]["waiting"], 2) << agent;
  EXPECT_EQ(agent["spool"]["sync_prompts"], 1) << agent;
  EXPECT_EQ(agent["registry"]["address"], "localhost:1") << agent;
  EXPECT_EQ(agent["registry"]["pid"], 7) << agent;
}

// A gh that answers at once is available, unless the machine is too loaded
// to start one within the probe's budget.
TEST(Doctor, AQuickGhIsAvailable) {
  testing::ScopedEnv path("PATH", platform::path_to_utf8(testing::fake_gh_dir()));
  testing::ScopedEnv mode("FAKE_GH_MODE", "ok");
  QOR_EXPECT_YES_IN_TIME([] {
    const GhCheck gh = check_gh(doctor::kGhWaitMs);
    // A slow start returns false here without failing an expectation; the exit code is checked
    // once gh did answer in time.
    if (!gh.available()) return false;
    EXPECT_EQ(gh.exit_code, std::optional<int>(0));
    return true;
  });
}

TEST(Doctor, CommandLine) {
  EXPECT_TRUE(doctor::parse_args({}).options);
  auto parsed = doctor::parse_args({"--agent", "owl", "--connect", "--format", "json"});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->agent, std::optional<std::string>("owl"));
  EXPECT_TRUE(parsed.options->connect);
  EXPECT_TRUE(parsed.options->json);
  // Options with a missing value, an unknown format and a stray word must give neither options nor
  // text to print, which sets a usage error apart from a request for help.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--agent"}, {"--format", "xml"}, {"--format"}, {"owl"}}) {
    EXPECT_FALSE(doctor::parse_args(bad).options) << bad[0];
    EXPECT_FALSE(doctor::parse_args(bad).print) << bad[0];
  }
  // Help wins even after another valid option.
  EXPECT_EQ(doctor::parse_args({"--connect", "--help"}).print, std::optional<std::string>(doctor::kHelp));
}

// Without any variable that names a home, the diagnosis cannot run.
TEST(Doctor, NoHomeMeansItCannotRun) {
  // A nullopt unsets the variable. All five have to go, since any one left over from the machine
  // could still name a home.
  testing::ScopedEnv a("QOR_HOME", std::nullopt), b("LOCALAPPDATA", std::nullopt), c("USERPROFILE", std::nullopt),
      d("XDG_DATA_HOME", std::nullopt), e("HOME", std::nullopt);
  doctor::Options options;
  options.gh = quick_gh;
  const Json report = diagnosed(options);
  EXPECT_FALSE(report["ran"].get<bool>());
  // A report that did not run still has to be printable as text, starting with the reason.
  EXPECT_EQ(doctor::render_text(report).rfind("Home: none can be resolved: ", 0), 0u);
}

}  // namespace
}  // namespace qor
