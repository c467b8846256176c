// owlery: the agent's side of the owlery as a program. It listens as an
// agent (taking live messages and its spool), drains an agent's spool, or
// sends a message the way the render does. Every rule comes from the
// library; this file only reads the command line and prints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::owlery_program {

inline constexpr const char* kUsage =
    "usage: owlery listen --agent ID [--address IP:PORT] [--format text|json] [--ack] [--take-unidentified]\n"
    "       owlery send   --agent ID [--from SENDER] [--body TEXT | --body-file PATH]\n"
    "       owlery drain  --agent ID [--format text|json]\n"
    "       owlery [COMMAND] --help | owlery --version\n";

// What --help prints: for the program (no command), or for one command.
std::string help_text(std::optional<std::string_view> command);

enum class Command { Listen, Send, Drain };

// `send`'s exit status when the message was delivered live or spooled but
// its report could not be written (1 is "lost", 2 a refused command line).
inline constexpr int kExitReportUnwritten = 3;

// `drain`'s exit status when a stop request ended it while rows were left
// (what it printed is marked; the rest stays in the spool).
inline constexpr int kExitDrainStopped = 4;

struct Options {
  Command command = Command::Listen;
  std::string agent;
  std::optional<std::string> address;    // listen
  bool json = false;                     // listen, drain
  bool take_unidentified = false;        // listen
  bool ack = false;                      // listen: a message is delivered once the agent acknowledges it
  std::string from;                      // send
  std::optional<std::string> body;       // send: --body
  std::optional<std::string> body_file;  // send: --body-file
};

// The command line (without the program name): the options, or why not,
// or the text that --help or --version asks for (printed on standard
// output, exit status 0).
struct Parsed {
  std::optional<Options> options;
  std::string error{};
  std::optional<std::string> print{};
};
Parsed parse_args(const std::vector<std::string>& args);

// Text a sender wrote, made safe for a terminal: control characters (C0,
// DEL and the C1 range U+0080 to U+009F) become "\xNN" ("\r" for a carriage
// return, "\u{NN}" for C1), and a byte that is not UTF-8 becomes "\xNN";
// with `keep_lines`, line feed and tab stay as they are. Nothing a sender
// writes can then move the cursor, clear the screen or retitle the window.
std::string terminal_safe(std::string_view text, bool keep_lines);
// The same, handed to `out` a piece at a time (no copy of the whole text).
void terminal_safe_to(std::string_view text, bool keep_lines, const std::function<void(std::string_view)>& out);

// The whole program; the exit status.
int run(const std::vector<std::string>& args);

}  // namespace qor::owlery_program
