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

#include <qor/sync_prompt.h>

namespace qor::doctor {

using Json = nlohmann::ordered_json;

// How long the doctor waits for gh before it calls it hung: far longer than
// the render's probe, so that slow and hung can be told apart.
inline constexpr int kGhWaitMs = 10000;

struct Options {
  std::optional<std::string> agent;  // nothing: every agent the home knows of
  bool connect = false;              // try a TCP connection to each address
  bool json = false;
  std::function<GhCheck()> gh = [] { return check_gh(kGhWaitMs); };  // a seam for tests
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
