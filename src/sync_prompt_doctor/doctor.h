// The diagnosis of sync_prompt_doctor: every input of the render's decision
// and every step of its delivery, read from the user's real home without
// writing anything, as one JSON document and as text.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qor::doctor {

using Json = nlohmann::ordered_json;

// What `gh --version` did, looked at the way the render's probe does (the
// same search: absolute PATH entries only) but waited for much longer, so
// that slow, hung and missing can be told apart.
struct GhCheck {
  std::optional<std::string> path;      // where the search found gh; nothing: not found
  std::optional<std::string> start_error;
  std::optional<int> exit_code;         // nothing: did not end within the wait
  std::int64_t elapsed_ms = 0;
  int waited_ms = 0;
  // What the render's probe would say: ended with 0 within its 500 ms.
  bool available() const;
  std::string describe() const;
};

// The render's probe budget.
inline constexpr int kProbeBudgetMs = 500;
// How long the doctor waits for gh before it calls it hung.
inline constexpr int kGhWaitMs = 10000;
// How long a --connect may take, as long as the delivery's connect.
inline constexpr int kConnectTimeoutMs = 2000;

// Runs gh --version (null standard streams, no window), waits up to `wait_ms`.
GhCheck check_gh(int wait_ms = kGhWaitMs);

struct Options {
  std::optional<std::string> agent;  // nothing: every agent the home knows of
  bool connect = false;              // try a TCP connection to each address
  bool json = false;
  std::function<GhCheck()> gh = [] { return check_gh(); };  // a seam for tests
};

// The command line: options, or the usage line to print (exit status 2).
struct ParsedArgs {
  std::optional<Options> options;
  std::string error;
};
ParsedArgs parse_args(const std::vector<std::string>& args);
inline constexpr const char* kUsage = "usage: sync_prompt_doctor [--agent ID] [--connect] [--format text|json]";

// The diagnosis as a document with stable member names. "ran" is false when
// no home can be resolved (the program then exits with 2).
Json diagnose(const Options& options);

// The document as the text report (UTF-8, LF line ends).
std::string render_text(const Json& report);

// The whole program: diagnose, print to standard output, exit status.
int run(const std::vector<std::string>& args);

}  // namespace qor::doctor
