// Test entry. With "--child MODE" the binary acts as a child process for the
// process tests instead of running the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/frame_io.h"
#include "common/platform/net.h"
#include "common/platform/system.h"
#include <qor/sync_prompt.h>
#include "common/platform/net.h"
#include "test_support.h"

#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

namespace {

// Becomes user `uid` (its group too, no supplementary groups): a process of
// another user, for the tests of who may reach an agent. False when not
// allowed (not root) or on Windows.
bool become_user(const char* uid_text) {
#ifdef _WIN32
  (void)uid_text;
  return false;
#else
  const auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
#endif
}

// "listen [UID]": listens on a loopback port (as user UID when given),
// prints its address, then takes connections one after another and reads
// each to its end, answering with an orderly end, for at most a minute.
int child_listen(int argc, char** argv) {
  if (argc >= 4 && !become_user(argv[3])) return 98;
  auto listener = qor::platform::TcpListener::bind_loopback();
  if (!listener) return 97;
  std::printf("%s\n", qor::platform::to_string(listener.value().address()).c_str());
  std::fflush(stdout);
  const qor::platform::Deadline end = qor::platform::Deadline::after_ms(60000);
  while (!end.expired()) {
    auto connection = listener.value().accept(end);
    if (!connection) continue;
    auto received = qor::platform::receive_all(connection.value(), 1 << 20, qor::platform::Deadline::after_ms(10000));
    if (received) {
      std::printf("received %zu bytes\n", received.value().size());
      std::fflush(stdout);
    }
    (void)connection.value().shutdown_send();
  }
  return 0;
}

// "send UID ADDRESS FROM BODY": as user UID, one reply-to frame to ADDRESS;
// exits 0 when the listener took it (an orderly end), 3 when it did not.
int child_send(int argc, char** argv) {
  if (argc < 7) return 99;
  if (!become_user(argv[3])) return 98;
  const auto address = qor::platform::parse_socket_address(argv[4]);
  if (!address) return 97;
  auto connection = qor::platform::TcpConnection::connect(*address, qor::platform::Deadline::after_ms(10000));
  if (!connection) return 3;
  if (!qor::write_reply_frame(connection.value(), argv[5], argv[6], qor::platform::Deadline::after_ms(10000)) ||
      !connection.value().shutdown_send()) {
    return 3;
  }
  return connection.value().wait_for_peer_end(qor::platform::Deadline::after_ms(10000)) ==
                 qor::platform::PeerEnd::Closed
             ? 0
             : 3;
}

// A run split into shards (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) has chosen
// its tests before the environments are set up. The variables are removed
// then, so that a child that re-runs this binary for one test runs that
// test, not its share of it.
class NoShardsInChildren : public ::testing::Environment {
 public:
  void SetUp() override {
    total_.emplace("GTEST_TOTAL_SHARDS", std::nullopt);
    index_.emplace("GTEST_SHARD_INDEX", std::nullopt);
  }
  void TearDown() override {
    index_.reset();
    total_.reset();
  }

 private:
  std::optional<qor::testing::ScopedEnv> total_;
  std::optional<qor::testing::ScopedEnv> index_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    std::string mode = argv[2];
    if (mode == "exit") return argc >= 4 ? std::atoi(argv[3]) : 0;
    if (mode == "cpus") {
      std::printf("%u\n", qor::platform::available_cpus());
      return 0;
    }
    if (mode == "listen") return child_listen(argc, argv);
    if (mode == "send") return child_send(argc, argv);
    if (mode == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(argc >= 4 ? std::atoi(argv[3]) : 60000));
      return 0;
    }
    return 99;
  }
  qor::testing::set_self_path(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(std::make_unique<NoShardsInChildren>().release());
  return RUN_ALL_TESTS();
}
