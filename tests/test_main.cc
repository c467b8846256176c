// Test entry. With "--child MODE" the binary acts as a child process for the
// process tests instead of running the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <qor/platform/system.h>
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    std::string mode = argv[2];
    if (mode == "exit") return argc >= 4 ? std::atoi(argv[3]) : 0;
    if (mode == "cpus") {
      std::printf("%u\n", qor::platform::available_cpus());
      return 0;
    }
    if (mode == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(argc >= 4 ? std::atoi(argv[3]) : 60000));
      return 0;
    }
    return 99;
  }
  qor::testing::set_self_path(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
