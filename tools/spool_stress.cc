// Races several processes enqueueing into one spool that does not exist yet,
// round after round, and checks that every message landed.
//
//   spool_stress [--procs N] [--enqueues M] [--rounds R]
//
// Each round uses a fresh perch in a fresh temporary directory. Afterwards the
// rows are counted, their bodies must all be distinct and complete, and the
// spool must be in WAL mode. Exit 0 when every round is complete.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/platform/fs.h"
#include "common/platform/process.h"
#include "common/sqlite_db.h"
#include "common/spool_store.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

// Enqueues `enqueues` messages; each failure's description goes to `log`.
int child(const char* perch, int enqueues, const char* tag, const char* log) {
  int failed = 0;
  std::string errors;
  for (int i = 0; i < enqueues; ++i) {
    std::string body = std::string(tag) + ":" + std::to_string(i);
    const auto start = std::chrono::steady_clock::now();
    if (auto st = spool_enqueue(platform::path_from_utf8(perch), tag, body); !st) {
      ++failed;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      errors += st.error().describe() + " (after " + std::to_string(took.count()) + " ms)\n";
    }
  }
  if (!errors.empty()) (void)platform::write_file(platform::path_from_utf8(log), errors);
  return failed > 100 ? 100 : failed;
}

// prefix + n + suffix, appended piece by piece: g++ 12 at -O3 warns falsely
// (-Wrestrict) on a short literal added to a temporary string.
std::string numbered(std::string_view prefix, long long n, std::string_view suffix = "") {
  std::string text(prefix);
  text += std::to_string(n);
  text += suffix;
  return text;
}

long long count(Database& db, const char* sql) {
  auto n = query_int64(db, sql, {});
  return n && n.value() ? *n.value() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv[2], std::atoi(argv[3]), argv[4], argv[5]);

  int procs = 8, enqueues = 200, rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (opt == "--procs") procs = value;
    else if (opt == "--enqueues") enqueues = value;
    else if (opt == "--rounds") rounds = value;
    else {
      std::fprintf(stderr, "usage: spool_stress [--procs N] [--enqueues M] [--rounds R]\n");
      return 2;
    }
  }
  const fs::path self = fs::absolute(argv[0]);
  std::mt19937_64 rng(std::random_device{}());
  long long total_expected = 0, total_rows = 0, failed_enqueues = 0, bad_rounds = 0;

  for (int round = 1; round <= rounds; ++round) {
    fs::path dir = fs::temp_directory_path() / numbered("spool-stress-", static_cast<long long>(rng() % 1000000000));
    fs::path perch = dir / "owlery" / "stress-owl";
    std::vector<platform::ChildProcess> children;
    for (int p = 0; p < procs; ++p) {
      auto c = platform::ChildProcess::start(
          platform::path_to_utf8(self),
          {"--child", platform::path_to_utf8(perch), std::to_string(enqueues), numbered("p", p),
           platform::path_to_utf8(dir / numbered("errors-", p, ".log"))});
      if (!c) {
        std::fprintf(stderr, "cannot start a child: %s\n", c.error().describe().c_str());
        return 1;
      }
      children.push_back(std::move(c.value()));
    }
    long long round_failed = 0;
    for (auto& c : children) {
      auto code = c.wait();
      round_failed += code ? code.value() : enqueues;
    }
    const long long expected = static_cast<long long>(procs) * enqueues;
    long long rows = -1, distinct = -1;
    std::string mode = "?";
    if (auto db = Database::open(perch / "spool.db"); db) {
      rows = count(db.value(), "SELECT COUNT(*) FROM messages");
      distinct = count(db.value(), "SELECT COUNT(DISTINCT body) FROM messages");
      if (auto m = query_text(db.value(), "PRAGMA journal_mode", {}); m && m.value()) mode = *m.value();
    }
    const bool good = rows == expected && distinct == expected && round_failed == 0 && mode == "wal";
    std::printf("round %d: %lld of %lld rows, %lld distinct, %lld failed enqueues, journal %s%s\n", round, rows,
                expected, distinct, round_failed, mode.c_str(), good ? "" : "  <-- INCOMPLETE");
    for (int p = 0; p < procs; ++p) {
      if (auto log = platform::read_file(dir / numbered("errors-", p, ".log")); log) {
        std::printf("  process %d: %s", p, log.value().c_str());
      }
    }
    total_expected += expected;
    total_rows += rows > 0 ? rows : 0;
    failed_enqueues += round_failed;
    bad_rounds += good ? 0 : 1;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::printf("%d processes x %d enqueues x %d rounds: %lld of %lld rows, %lld failed enqueues, %lld bad rounds\n",
              procs, enqueues, rounds, total_rows, total_expected, failed_enqueues, bad_rounds);
  return bad_rounds == 0 ? 0 : 1;
}
