// A small agent served by the library: it listens as an agent (the registry
// row, live frames, the spool), prints what it is handed, and stops after a
// number of messages or a time limit.
//   cpp_agent --agent ID [--max-messages N] [--seconds S]
// The first line is "listening on ADDRESS (pid N)"; each message follows as
// "message from SENDER (live|spool #ID[, unidentified]): BODY", the body's
// line feeds shown as "\n". Problems go to standard error. Exit status: 0
// once stopped, 1 when it could not listen, 2 for a bad command line or id.
#include <qor/listener.h>
#include <qor/stop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

qor::StopSource* g_stop = nullptr;  // for the signal handler: request() is safe there

void on_signal(int) {
  if (g_stop) g_stop->request();
}

// The body on one line: line feeds shown as "\n", other controls as "\xNN".
std::string one_line(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      shown += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else {
      shown += ch;
    }
  }
  return shown;
}

int usage(const std::string& why) {
  std::cerr << "cpp_agent: " << why << "\nusage: cpp_agent --agent ID [--max-messages N] [--seconds S]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qor::ListenerOptions options;
  std::optional<long> max_messages;
  long seconds = 0;  // 0: no time limit
  bool have_agent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("unexpected argument or missing value: " + arg);
    const std::string value = argv[++i];
    char* end = nullptr;
    if (arg == "--agent") {
      options.agent_id = value;
      have_agent = true;
    } else if (arg == "--max-messages") {
      max_messages = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || *max_messages < 1) return usage("--max-messages takes a number of at least 1");
    } else if (arg == "--seconds") {
      seconds = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || seconds < 1) return usage("--seconds takes a number of at least 1");
    } else {
      return usage("unexpected argument: " + arg);
    }
  }
  if (!have_agent) return usage("--agent is required");

  qor::StopSource stop;
  g_stop = &stop;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  // The listener calls each of the three, one at a time, from its threads:
  // all three must be set.
  std::atomic<long> handed{0};
  qor::AgentEvents events;
  events.listening = [](const std::string& address, std::uint32_t pid) {
    std::cout << "listening on " << address << " (pid " << pid << ")" << std::endl;
  };
  events.message = [&](const qor::ReceivedMessage& m, qor::MessageSource source, const qor::MessageTag& tag) {
    std::string where =
        source == qor::MessageSource::Live ? "live" : "spool #" + std::to_string(tag.spool_id.value_or(0));
    if (!m.sender_identified) where += ", unidentified";
    std::cout << "message from " << (m.from_id.empty() ? std::string("(no sender)") : one_line(m.from_id)) << " ("
              << where << "): " << one_line(m.body) << std::endl;
    // Refused (false) when it could not be printed: live, the sender then
    // spools it; from the spool, the row stays undelivered.
    if (!std::cout) return false;
    if (max_messages && ++handed >= *max_messages) stop.request();
    return true;
  };
  events.problem = [](const std::string& line) { std::cerr << "cpp_agent: " << line << std::endl; };

  // The time limit: a thread that requests the stop when it has passed,
  // unless listening ended before.
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::thread limit;
  if (seconds > 0) {
    limit = std::thread([&] {
      std::unique_lock hold(mutex);
      if (!ended_changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return ended; })) stop.request();
    });
  }

  const qor::ListenerResult result = qor::run_listener(options, events, stop);
  {
    std::lock_guard hold(mutex);
    ended = true;
  }
  ended_changed.notify_all();
  if (limit.joinable()) limit.join();
  g_stop = nullptr;

  switch (result.end) {
    case qor::ListenerEnd::Stopped: return 0;
    case qor::ListenerEnd::RefusedId:
    case qor::ListenerEnd::RefusedAddress: std::cerr << "cpp_agent: " << result.detail << std::endl; return 2;
    case qor::ListenerEnd::Taken:
    case qor::ListenerEnd::Failed: std::cerr << "cpp_agent: " << result.detail << std::endl; return 1;
  }
  return 1;
}
