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

// The command line: options, or the usage line to print (exit status 2), or
// what --help or --version asks for (standard output, exit status 0).
struct ParsedArgs {
  std::optional<Options> options;
  std::string error{};
  std::optional<std::string> print{};
};
ParsedArgs parse_args(const std::vector<std::string>& args);
inline constexpr const char* kUsage =
    "usage: sync_prompt_doctor [--agent ID] [--connect] [--format text|json] | --help | --version";
inline constexpr const char* kHelp =
    "usage: sync_prompt_doctor [--agent ID] [--connect] [--format text|json]\n"
    "\n"
    "Shows, without writing anything, why a render of the sync prompt on this\n"
    "user's home would or would not deliver: the home, the settings, the gh check,\n"
    "the decision, and for each agent its perch, registry row, spool and verdict.\n"
    "Exits 0, or 2 when no home can be resolved or the command line is wrong.\n"
    "\n"
    "Options:\n"
    "  --agent ID            only this agent (default: every agent the home knows)\n"
    "  --connect             also try a TCP connection to each registered address\n"
    "  --format text|json    text for a person (default), or one JSON document\n"
    "  -h, --help            print this help\n"
    "  --version             print the version\n";

// The diagnosis as a document with stable member names. "ran" is false when
// no home can be resolved (the program then exits with 2).
Json diagnose(const Options& options);

// The document as the text report (UTF-8, LF line ends).
std::string render_text(const Json& report);

// The whole program: diagnose, print to standard output, exit status.
int run(const std::vector<std::string>& args);

}  // namespace qor::doctor
