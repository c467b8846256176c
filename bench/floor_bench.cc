// Our operations beside a floor doing the same work in the same run, with
// the ratios printed at the end:
//  - spool_enqueue against the same SQLite statements on the C API;
//  - registry_address likewise;
//  - settings load + save of a 1.1 MB settings.json against the JSON
//    library reading and parsing it twice, dumping and writing it once (plus
//    the flush that crash safety costs);
//  - loading 5,000 and 40,000 settings members: time per member, which a
//    linear load keeps flat;
//  - one render minus the probe's fixed 500 ms wait (no floor: its parts are
//    above);
//  - a live delivery to our listener against a raw socket client doing the
//    same connect, frame, half-close and wait for the end;
//  - draining 10,000 spool rows against a raw select and one transaction
//    that marks them;
//  - the owner checks: the listener's of each accepted connection, beside
//    a plain connect and accept, and the sender's of the listening socket;
//  - a live delivery to `owlery listen --ack` whose reader acknowledges
//    each line, against one to `owlery listen` whose reader only reads, in
//    interleaved pairs: the acknowledgement's round trip.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include <qor/delivery.h>
#include <qor/owlery.h>
#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/system.h"
#include <qor/listener.h>
#include <qor/frame.h>
#include "common/registry_store.h"
#include "common/platform/socket_owner.h"
#include "common/spool_store.h"
#include <qor/sync_prompt.h>
#include <qor/sync_settings.h>

namespace fs = std::filesystem;
using namespace qor;
using Json = nlohmann::ordered_json;

namespace {

struct BenchHome {
  BenchHome() {
    path = fs::temp_directory_path() / ("settings-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
    (void)platform::env_set("QOR_HOME", platform::path_to_utf8(path));
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// About 1 MB of other features' settings around "sync": objects, arrays,
// strings with escapes and non-ASCII text, integers and doubles.
std::string large_settings_text() {
  Json doc = Json::object();
  doc["theme"] = "dark";
  Json projects = Json::array();
  for (int i = 0; i < 4500; ++i) {
    Json p = Json::object();
    p["name"] = "project-" + std::to_string(i);
    p["path"] = "/home/user/src/project-" + std::to_string(i) + "/w\u00e9rk";
    p["tags"] = Json::array({"alpha", "beta\n", i % 7});
    p["score"] = i * 0.37;
    p["count"] = i * 41;
    p["enabled"] = i % 2 == 0;
    p["notes"] = nullptr;
    projects.push_back(p);
  }
  doc["projects"] = projects;
  doc["sync"] = Json::object({{"state", "declined"}});
  return doc.dump(2);  // about 1.1 MB
}

void BM_OurLoadAndSave(benchmark::State& state) {
  BenchHome home;
  const std::string text = large_settings_text();
  (void)platform::write_file(home.path / "settings.json", text);
  for (auto _ : state) {
    SyncSettings s = load_sync_settings();
    benchmark::DoNotOptimize(save_sync_settings(s));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurLoadAndSave)->Unit(benchmark::kMillisecond);

// Loading a settings object of N members: the time per member must not grow
// with N (linear loading; a member lookup by scanning would make it grow).
void BM_LoadManyMembers(benchmark::State& state) {
  BenchHome home;
  Json doc = Json::object();
  for (std::int64_t i = 0; i < state.range(0); ++i) doc["member-" + std::to_string(i)] = i;
  doc["sync"] = Json::object({{"state", "declined"}});
  (void)platform::write_file(home.path / "settings.json", doc.dump(2));
  for (auto _ : state) benchmark::DoNotOptimize(load_sync_settings());
}
BENCHMARK(BM_LoadManyMembers)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Two reads and parses, one dump, one plain write: what any load + save of
// this file must at least do.
void BM_FloorTwoParsesOneDumpOneWrite(benchmark::State& state) {
  BenchHome home;
  const fs::path file = home.path / "settings.json";
  const std::string text = large_settings_text();
  (void)platform::write_file(file, text);
  for (auto _ : state) {
    Json first = Json::parse(platform::read_file(file).value());
    benchmark::DoNotOptimize(first);
    Json second = Json::parse(platform::read_file(file).value());
    second["sync"] = Json::object({{"state", "declined"}});
    (void)platform::write_file(file, second.dump(2));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorTwoParsesOneDumpOneWrite)->Unit(benchmark::kMillisecond);

// The price of crash safety for the same bytes: a crash-safe replacement
// minus a plain write.
void BM_CrashSafeReplace(benchmark::State& state) {
  BenchHome home;
  const fs::path file = home.path / "settings.json";
  const std::string text = large_settings_text();
  (void)platform::write_file(file, text);
  for (auto _ : state) benchmark::DoNotOptimize(platform::replace_file(file, text));
}
BENCHMARK(BM_CrashSafeReplace)->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  BenchHome home;
  const fs::path file = home.path / "settings.json";
  const std::string text = large_settings_text();
  for (auto _ : state) benchmark::DoNotOptimize(platform::write_file(file, text));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

// ---- spool and registry beside the C API ---------------------------------

const char* const kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";
const char* const kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

// The connection every store operation opens: flags, busy time-out, WAL, the table.
sqlite3* open_direct(const fs::path& file, const char* create) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE,
                  nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode='WAL'", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout=5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, create, nullptr, nullptr, nullptr);
  return db;
}

void BM_OurSpoolEnqueue(benchmark::State& state) {
  BenchHome home;
  const fs::path perch = home.path / "owlery" / "owl";
  const std::string body = sync_prompt_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(spool_enqueue(perch, kSyncPromptSender, body));
}
BENCHMARK(BM_OurSpoolEnqueue)->Unit(benchmark::kMicrosecond);

void BM_FloorSpoolEnqueue(benchmark::State& state) {
  BenchHome home;
  const fs::path perch = home.path / "owlery" / "owl";
  fs::create_directories(perch);
  const std::string body = sync_prompt_envelope();
  for (auto _ : state) {
    sqlite3* db = open_direct(perch / "spool.db", kCreateMessages);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v3(db,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES (?1, ?2, ?3, ?4, 0)",
                       -1, 0, &insert, nullptr);
    sqlite3_bind_text(insert, 1, kSyncPromptSender.data(), static_cast<int>(kSyncPromptSender.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, platform::wall_clock_now().seconds);
    sqlite3_bind_int64(insert, 4, 0);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    (void)platform::write_file(perch / ".has-messages", "");
  }
}
BENCHMARK(BM_FloorSpoolEnqueue)->Unit(benchmark::kMicrosecond);

void register_owl(const fs::path& owlery) {
  (void)registry_register("owl", "127.0.0.1:5000", 4242, owlery);
}

void BM_OurRegistryAddress(benchmark::State& state) {
  BenchHome home;
  const fs::path owlery = owlery_dir();
  register_owl(owlery);
  for (auto _ : state) benchmark::DoNotOptimize(registry_address("owl", owlery));
}
BENCHMARK(BM_OurRegistryAddress)->Unit(benchmark::kMicrosecond);

void BM_FloorRegistryAddress(benchmark::State& state) {
  BenchHome home;
  const fs::path owlery = owlery_dir();
  register_owl(owlery);
  for (auto _ : state) {
    sqlite3* db = open_direct(owlery / ".registry", kCreateAgents);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v3(db, "SELECT address FROM agents WHERE id = ?1", -1, 0, &select, nullptr);
    sqlite3_bind_text(select, 1, "owl", 3, SQLITE_STATIC);
    std::string address;
    if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_type(select, 0) == SQLITE_TEXT) {
      address.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
    }
    benchmark::DoNotOptimize(address);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_FloorRegistryAddress)->Unit(benchmark::kMicrosecond);

// ---- one render, without the probe's fixed wait ---------------------------

void BM_RenderWithoutProbe(benchmark::State& state) {
  BenchHome home;
  (void)save_sync_settings(SyncSettings{});
  for (auto _ : state) {
    benchmark::DoNotOptimize(render_sync_prompt("render-owl", [] { return true; }));
  }
}
BENCHMARK(BM_RenderWithoutProbe)->Unit(benchmark::kMillisecond);

// ---- the agent's side: live delivery and the spool's drain -----------------

// An agent served on a thread of its own that takes every message quietly.
struct QuietAgent {
  explicit QuietAgent(const char* id) {
    ListenerOptions options;
    options.agent_id = id;
    events.listening = [this](const std::string& a, std::uint32_t) {
      std::lock_guard hold(mutex);
      address = a;
    };
    events.message = [](const ReceivedMessage&, MessageSource, const MessageTag&) { return true; };
    events.problem = [](const std::string&) {};
    thread = std::thread([this, options] { (void)run_listener(options, events, stop); });
    for (;;) {
      {
        std::lock_guard hold(mutex);
        if (!address.empty()) return;
      }
      platform::sleep_ms(1);
    }
  }
  ~QuietAgent() {
    stop.request();
    thread.join();
  }
  AgentEvents events;
  StopSource stop;
  std::mutex mutex;
  std::string address;
  std::thread thread;
};

void BM_OurLiveDelivery(benchmark::State& state) {
  BenchHome home;
  QuietAgent agent("owl");
  const std::string body = sync_prompt_envelope();
  for (auto _ : state) {
    if (deliver_to_agent("owl", kSyncPromptSender, body) != DeliveryResult::Live) state.SkipWithError("not live");
  }
}
BENCHMARK(BM_OurLiveDelivery)->Unit(benchmark::kMicrosecond);

// A raw socket client: connect, the frame, half-close, read to the agent's
// end; with `lookup`, first the registry lookup every delivery makes, on the
// C API.
class RawClient {
 public:
  explicit RawClient(const std::string& address_text) : registry_(owlery_dir() / ".registry") {
    const platform::SocketAddress address = *platform::parse_socket_address(address_text);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(address.port);
    std::memcpy(&to_.sin_addr, address.ip.data(), 4);
    const std::string text = reply_frame_text(kSyncPromptSender, sync_prompt_envelope()).value();
    frame_ = frame_header(static_cast<std::uint32_t>(text.size())).append(text);
  }
  void deliver(bool lookup) {
    if (lookup) {
      sqlite3* db = open_direct(registry_, kCreateAgents);
      sqlite3_stmt* select = nullptr;
      sqlite3_prepare_v3(db, "SELECT address FROM agents WHERE id = ?1", -1, 0, &select, nullptr);
      sqlite3_bind_text(select, 1, "owl", 3, SQLITE_STATIC);
      benchmark::DoNotOptimize(sqlite3_step(select));
      sqlite3_finalize(select);
      sqlite3_close(db);
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    std::size_t sent = 0;
    while (sent < frame_.size()) {
      const ssize_t n = ::send(s, frame_.data() + sent, frame_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    char buffer[256];
    while (::recv(s, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(s);
  }

 private:
  fs::path registry_;
  sockaddr_in to_{};
  std::string frame_;
};

void BM_FloorRawClientLive(benchmark::State& state) {
  BenchHome home;
  QuietAgent agent("owl");
  RawClient client(agent.address);
  for (auto _ : state) client.deliver(state.range(0) != 0);
}
BENCHMARK(BM_FloorRawClientLive)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double median_of(std::vector<double> values);

// Our live delivery and the floor (lookup + raw client) in turn, in
// alternating order, each timed: the median of the pairs' ratios, which the
// machine's drift between the two cannot decide.
void BM_LiveDeliveryPairs(benchmark::State& state) {
  BenchHome home;
  QuietAgent agent("owl");
  RawClient client(agent.address);
  const std::string body = sync_prompt_envelope();
  std::vector<double> ours_us, floor_us, ratios;
  bool ours_first = false;
  auto time_us = [](const auto& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    bool live = true;
    auto ours = [&] { live = deliver_to_agent("owl", kSyncPromptSender, body) == DeliveryResult::Live; };
    auto floor = [&] { client.deliver(true); };
    double o, f;
    if (ours_first) {
      o = time_us(ours);
      f = time_us(floor);
    } else {
      f = time_us(floor);
      o = time_us(ours);
    }
    ours_first = !ours_first;
    if (!live) {
      state.SkipWithError("not live");
      return;
    }
    ours_us.push_back(o);
    floor_us.push_back(f);
    ratios.push_back(o / f);
  }
  state.counters["ours_us"] = median_of(ours_us);
  state.counters["floor_us"] = median_of(floor_us);
  state.counters["ours/floor"] = median_of(ratios);
}
BENCHMARK(BM_LiveDeliveryPairs)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A connect and an accept on loopback, with range(0) also the listener's
// check of who owns the peer's socket.
void BM_AcceptAndCheck(benchmark::State& state) {
  auto listener = platform::TcpListener::bind_loopback();
  const platform::SocketAddress address = listener.value().address();
  for (auto _ : state) {
    auto client = platform::TcpConnection::connect(address, platform::Deadline::after_ms(2000));
    auto accepted = listener.value().accept(platform::Deadline::after_ms(2000));
    if (!client || !accepted) state.SkipWithError("no connection");
    if (state.range(0) != 0 && platform::check_peer(accepted.value()).owner != platform::PeerOwner::Ours) {
      state.SkipWithError("not ours");
    }
  }
}
BENCHMARK(BM_AcceptAndCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The sender's check: who holds the socket listening at an address, and
// whether it is the registered pid.
void BM_ListenerCheck(benchmark::State& state) {
  auto listener = platform::TcpListener::bind_loopback();
  const platform::SocketAddress address = listener.value().address();
  for (auto _ : state) {
    if (platform::check_listener(address, platform::current_pid()).holder != platform::ListenerHolder::Expected) {
      state.SkipWithError("not ours");
    }
  }
}
BENCHMARK(BM_ListenerCheck)->Unit(benchmark::kMicrosecond);

constexpr int kDrainRows = 10000;

// A spool of kDrainRows undelivered prompts.
fs::path spool_of_rows(const fs::path& home) {
  const fs::path perch = home / "owlery" / "owl";
  (void)spool_enqueue(perch, kSyncPromptSender, "first");
  sqlite3* db = open_direct(perch / "spool.db", kCreateMessages);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  const std::string body = sync_prompt_envelope();
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('psyche-sync-prompt', ?1, 0)", -1,
                     0, &insert, nullptr);
  for (int i = 1; i < kDrainRows; ++i) {
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return perch;
}

// Every row back to undelivered, outside the timing.
void undeliver(const fs::path& perch) {
  sqlite3* db = open_direct(perch / "spool.db", kCreateMessages);
  sqlite3_exec(db, "UPDATE messages SET delivered = 0", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  (void)platform::write_file(perch / ".has-messages", "");
}

void BM_OurDrain(benchmark::State& state) {
  BenchHome home;
  const fs::path perch = spool_of_rows(home.path);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    undeliver(perch);
    state.ResumeTiming();
    auto taken = spool_drain(perch, [&](const SpoolRow& row) {
      bytes += row.body.size();
      return true;
    });
    if (!taken || taken.value() != kDrainRows) state.SkipWithError("drain failed");
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_OurDrain)->Unit(benchmark::kMillisecond);

// A raw select of the same rows, then one transaction that marks them.
void BM_FloorDrain(benchmark::State& state) {
  BenchHome home;
  const fs::path perch = spool_of_rows(home.path);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    undeliver(perch);
    state.ResumeTiming();
    sqlite3* db = open_direct(perch / "spool.db", kCreateMessages);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v3(db, "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id", -1,
                       0, &select, nullptr);
    int rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::string from(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
      std::string body(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select, 2)));
      bytes += body.size() + from.size();
      ++rows;
    }
    sqlite3_finalize(select);
    sqlite3_exec(db, "BEGIN; UPDATE messages SET delivered = 1 WHERE delivered = 0; COMMIT", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
    if (rows != kDrainRows) state.SkipWithError("floor read too few rows");
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_FloorDrain)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean time per iteration, and prints the ratios at the end.
// ---- acknowledgements: `owlery listen --ack` against `owlery listen` --------

extern "C" char** environ;

// owlery beside this program, as the build puts it.
fs::path owlery_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "owlery"; }

// `owlery listen --format json` (with --ack or without) run as an agent runs
// it: a thread of ours reads its lines and, with --ack, writes each token
// back at once.
class ProgramAgent {
 public:
  ProgramAgent(const char* id, bool ack) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = owlery_program().string();
    std::vector<std::string> args = {program, "listen", "--agent", id, "--format", "json"};
    if (ack) args.push_back("--ack");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_listener_ = in[1];
    from_listener_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
    std::unique_lock hold(mutex_);
    listening_changed_.wait_for(hold, std::chrono::seconds(20), [this] { return listening_; });
  }
  ~ProgramAgent() {
    if (pid_ > 0) ::kill(pid_, SIGINT);
    ::close(to_listener_);
    if (reader_.joinable()) reader_.join();
    ::close(from_listener_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool listening() {
    std::lock_guard hold(mutex_);
    return listening_;
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from_listener_, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        if (line.find("\"event\":\"listening\"") != std::string::npos) {
          std::lock_guard hold(mutex_);
          listening_ = true;
          listening_changed_.notify_all();
        }
        // The token is the line's last member.
        const std::size_t at = line.rfind("\"ack\":\"");
        if (at == std::string::npos) continue;
        const std::string token = line.substr(at + 7, line.size() - at - 7 - 2) + "\n";
        (void)!::write(to_listener_, token.data(), token.size());
      }
    }
  }

  pid_t pid_ = -1;
  int to_listener_ = -1, from_listener_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable listening_changed_;
  bool listening_ = false;
};

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One delivery to each agent per iteration, in alternating order, each
// timed: the medians, and the median of the pairs' differences and ratios,
// which the machine's drift between them cannot decide.
void BM_LiveAckPairs(benchmark::State& state) {
  BenchHome home;
  ProgramAgent plain("owl-plain", false);
  ProgramAgent acked("owl-ack", true);
  if (!plain.listening() || !acked.listening()) {
    state.SkipWithError("owlery listen did not start");
    return;
  }
  const std::string body = sync_prompt_envelope();
  std::vector<double> plain_us, ack_us, cost_us, ratios;
  bool ack_first = false;
  auto timed = [&](const char* id) {
    const auto start = std::chrono::steady_clock::now();
    const DeliveryResult result = deliver_to_agent(id, kSyncPromptSender, body);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return result == DeliveryResult::Live ? us : -1.0;
  };
  for (auto _ : state) {
    double p, a;
    if (ack_first) {
      a = timed("owl-ack");
      p = timed("owl-plain");
    } else {
      p = timed("owl-plain");
      a = timed("owl-ack");
    }
    ack_first = !ack_first;
    if (p < 0 || a < 0) {
      state.SkipWithError("not live");
      return;
    }
    plain_us.push_back(p);
    ack_us.push_back(a);
    cost_us.push_back(a - p);
    ratios.push_back(a / p);
  }
  state.counters["plain_us"] = median_of(plain_us);
  state.counters["ack_us"] = median_of(ack_us);
  state.counters["ack_cost_us"] = median_of(cost_us);
  state.counters["ack/plain"] = median_of(ratios);
}
BENCHMARK(BM_LiveAckPairs)->Unit(benchmark::kMicrosecond)->Iterations(400);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) ms_[run.benchmark_name() + ":" + name] = counter.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [&](const char* name) { return ms_.count(name) ? ms_[name] : 0.0; };
    auto ratio = [&](const char* label, double ours, double floor, const char* note) {
      if (ours > 0 && floor > 0) std::printf("%-40s %.2f%s\n", label, ours / floor, note);
    };
    std::printf("\nours / floor\n");
    ratio("spool_enqueue / C API:", get("BM_OurSpoolEnqueue"), get("BM_FloorSpoolEnqueue"), "");
    ratio("registry_address / C API:", get("BM_OurRegistryAddress"), get("BM_FloorRegistryAddress"), "");
    const double flush = get("BM_CrashSafeReplace") - get("BM_PlainWrite");
    ratio("settings load + save / floor:", get("BM_OurLoadAndSave"), get("BM_FloorTwoParsesOneDumpOneWrite"), "");
    char note[64];
    std::snprintf(note, sizeof note, "   (flush %.2f ms; target <= 1.15)", flush);
    ratio("settings / (floor + flush):", get("BM_OurLoadAndSave"), get("BM_FloorTwoParsesOneDumpOneWrite") + flush,
          note);
    const double small = get("BM_LoadManyMembers/5000"), large = get("BM_LoadManyMembers/40000");
    if (small > 0 && large > 0) {
      // Instructions per member are flat (callgrind); the larger document
      // no longer fits the caches, which lifts the time per member somewhat.
      std::printf("%-34s %.2f   (quadratic would be 8)\n", "load time per member, 40000 / 5000:",
                  (large / 40000) / (small / 5000));
    }
    ratio("live delivery / raw client:", get("BM_OurLiveDelivery"), get("BM_FloorRawClientLive/0"),
          "   (target <= 1.2; the raw client looks nothing up)");
    ratio("live delivery / (lookup + raw client):", get("BM_OurLiveDelivery"), get("BM_FloorRawClientLive/1"),
          "   (the same with the registry lookup every delivery makes; medians of separate runs)");
    ratio("drain of 10,000 rows / floor:", get("BM_OurDrain"), get("BM_FloorDrain"), "   (target <= 1.5)");
    if (get("BM_AcceptAndCheck/1") > 0) {
      std::printf("%-40s %.1f us   (plain connect + accept %.1f us; target <= 20 us)\n",
                  "listener's peer check per connection:", get("BM_AcceptAndCheck/1") - get("BM_AcceptAndCheck/0"),
                  get("BM_AcceptAndCheck/0"));
      std::printf("%-40s %.1f us\n", "sender's check of the listening socket:", get("BM_ListenerCheck"));
    }
    if (get("BM_LiveDeliveryPairs/iterations:2000:ours/floor") > 0) {
      std::printf("%-40s %.2f   (medians of interleaved pairs: %.0f us ours, %.0f us the floor; target <= 1.2)\n",
                  "live delivery / (lookup + raw client):", get("BM_LiveDeliveryPairs/iterations:2000:ours/floor"),
                  get("BM_LiveDeliveryPairs/iterations:2000:ours_us"),
                  get("BM_LiveDeliveryPairs/iterations:2000:floor_us"));
    }
    if (get("BM_LiveAckPairs/iterations:400:ack/plain") > 0) {
      std::printf("%-40s %.2f   (medians of interleaved pairs: %.0f us with --ack, %.0f us without; "
                  "the round trip %.0f us)\n",
                  "live delivery, --ack / without:", get("BM_LiveAckPairs/iterations:400:ack/plain"),
                  get("BM_LiveAckPairs/iterations:400:ack_us"), get("BM_LiveAckPairs/iterations:400:plain_us"),
                  get("BM_LiveAckPairs/iterations:400:ack_cost_us"));
    }
    if (get("BM_RenderWithoutProbe") > 0) {
      std::printf("%-34s %.2f ms\n", "render without the probe's wait:", get("BM_RenderWithoutProbe"));
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
