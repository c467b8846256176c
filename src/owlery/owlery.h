// owlery: the agent's side of the owlery as a program. It listens as an
// agent (taking live messages and its spool), drains an agent's spool, or
// sends a message the way the render does. Every rule comes from the
// library; this file only reads the command line and prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qor::owlery_program {

inline constexpr const char* kUsage =
    "usage: owlery listen --agent ID [--address IP:PORT] [--format text|json]\n"
    "       owlery send   --agent ID [--from SENDER] [--body TEXT | --body-file PATH]\n"
    "       owlery drain  --agent ID [--format text|json]\n";

enum class Command { Listen, Send, Drain };

struct Options {
  Command command = Command::Listen;
  std::string agent;
  std::optional<std::string> address;    // listen
  bool json = false;                     // listen, drain
  std::string from;                      // send
  std::optional<std::string> body;       // send: --body
  std::optional<std::string> body_file;  // send: --body-file
};

// The command line (without the program name): the options, or why not.
struct Parsed {
  std::optional<Options> options;
  std::string error;
};
Parsed parse_args(const std::vector<std::string>& args);

// The whole program; the exit status.
int run(const std::vector<std::string>& args);

}  // namespace qor::owlery_program
