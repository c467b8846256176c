#include "owlery/owlery_program.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <qor/error.h>
#include <qor/owlery.h>
#include <qor/perch_path.h>
#include "common/platform/console.h"
#include "common/platform/fs.h"
#include "common/platform/net.h"
#include "common/platform/system.h"
#include <qor/listener.h>
#include "common/registry_store.h"
#include "common/spool_store.h"
#include <qor/sync_prompt.h>
#include <qor/utf8.h>
#include <qor/version.h>


namespace qor::owlery_program {

namespace {

using Json = nlohmann::ordered_json;

// One option of the command line: its name, whether a value follows, and
// which commands take it.
struct OptionRule {
  const char* name;
  bool takes_value;
  bool listen, send, drain;
  void (*set)(Options&, const std::string& value);
};

constexpr OptionRule kOptions[] = {
    {"--agent", true, true, true, true, [](Options& o, const std::string& v) { o.agent = v; }},
    {"--address", true, true, false, false, [](Options& o, const std::string& v) { o.address = v; }},
    {"--format", true, true, false, true, [](Options& o, const std::string& v) { o.json = v == "json"; }},
    {"--from", true, false, true, false, [](Options& o, const std::string& v) { o.from = v; }},
    {"--body", true, false, true, false, [](Options& o, const std::string& v) { o.body = v; }},
    {"--body-file", true, false, true, false, [](Options& o, const std::string& v) { o.body_file = v; }},
    {"--take-unidentified", false, true, false, false,
     [](Options& o, const std::string&) { o.take_unidentified = true; }},
    {"--ack", false, true, false, false, [](Options& o, const std::string&) { o.ack = true; }},
};

bool takes(const OptionRule& rule, Command command) {
  switch (command) {
    case Command::Listen: return rule.listen;
    case Command::Send: return rule.send;
    case Command::Drain: return rule.drain;
  }
  return false;
}

// Writes one piece of output whole and flushed; false when standard output
// could not take it.
bool write_out(const std::string& text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written && !std::ferror(stdout);
}

void write_err(const std::string& line) {
  const std::string text = "owlery: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void write_err_json(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A problem line on standard error: text, or with --format json one JSON
// object, so that a program reading the JSON lines reads these too.
void report(bool json, const std::string& line) {
  if (!json) return write_err(line);
  Json e = Json::object();
  e["event"] = "problem";
  e["message"] = line;
  write_err_json(e);
}

// Connections refused for one reason: `count` of them since the last report.
void report_refused(bool json, const std::string& reason, std::size_t count) {
  if (!json) {
    write_err(count == 1 ? "refused a connection: " + reason
                         : "refused " + std::to_string(count) + " more connections: " + reason);
    return;
  }
  Json e = Json::object();
  e["event"] = "refused";
  e["reason"] = reason;
  e["count"] = count;
  write_err_json(e);
}

// Standard output a piece at a time: what is put is written once 64 KiB
// are gathered, so that a message is printed without a copy of it whole
// (the frames' memory budget counts each message once, not its printing).
class StreamedOut {
 public:
  void put(std::string_view text) {
    if (pending_.size() + text.size() < kPieceBytes) {
      pending_.append(text);
      return;
    }
    // A large piece (a run of the body with nothing to escape) goes out as
    // it is, after what was gathered.
    write_pending();
    if (ok_) ok_ = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  }
  // Writes what is left and flushes; false when standard output failed.
  bool finish() {
    write_pending();
    return std::fflush(stdout) == 0 && ok_ && !std::ferror(stdout);
  }

 private:
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  void write_pending() {
    if (ok_ && !pending_.empty()) ok_ = std::fwrite(pending_.data(), 1, pending_.size(), stdout) == pending_.size();
    pending_.clear();
  }
  std::string pending_;
  bool ok_ = true;
};

// A JSON string's contents as nlohmann::json writes them (valid UTF-8 kept
// as it is): the quote, the backslash and the controls escaped.
void put_json_escaped(std::string_view text, StreamedOut& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run not yet put
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.put(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.put(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  out.put(text.substr(plain));
}

// Prints a message as the chosen format does, streamed: one JSON object on
// one line, or a block for a person (where it came from, the sender, the
// size, then the body). False when standard output failed.
bool print_message(bool json, const ReceivedMessage& m, MessageSource source, const MessageTag& tag) {
  const std::optional<std::int64_t>& id = tag.spool_id;
  const char* from_where = source == MessageSource::Live ? "live" : "spool";
  StreamedOut out;
  if (json) {
    out.put(std::string("{\"event\":\"message\",\"source\":\"") + from_where + "\",\"from\":\"");
    put_json_escaped(m.from_id, out);
    out.put("\",\"body\":\"");
    put_json_escaped(m.body, out);
    out.put("\"");
    if (id) out.put(",\"spool_id\":" + std::to_string(*id));
    // Both are hex, letters and '-': nothing to escape.
    if (id && !tag.spool.empty()) out.put(",\"spool\":\"" + tag.spool + "\"");
    if (!tag.ack.empty()) out.put(",\"ack\":\"" + tag.ack + "\"");
    if (m.replaced_bytes > 0) out.put(",\"replaced_bytes\":" + std::to_string(m.replaced_bytes));
    if (!m.sender_identified) out.put(",\"identified\":false");
    out.put("}\n");
    return out.finish();
  }
  std::string where = from_where;
  if (id) where += " #" + std::to_string(*id);
  if (!m.sender_identified) where += ", unidentified";
  if (!tag.ack.empty()) where += ", ack " + tag.ack;
  // The size is the body's own; what is shown of it cannot steer the terminal.
  auto put = [&out](std::string_view piece) { out.put(piece); };
  out.put("message from ");
  if (m.from_id.empty()) {
    out.put("(no sender)");
  } else {
    terminal_safe_to(m.from_id, false, put);
  }
  out.put(" (" + where + ", " + std::to_string(m.body.size()) + " bytes" +
          (m.replaced_bytes > 0 ? ", " + std::to_string(m.replaced_bytes) + " not UTF-8 shown as U+FFFD" : "") +
          "):\n");
  terminal_safe_to(m.body, true, put);
  // Shown, the body ends in a line feed exactly when it does.
  if (!m.body.empty() && m.body.back() != '\n') out.put("\n");
  out.put("\n");
  return out.finish();
}

// `output_failed` is set, and `stop` (when given) requested, once standard
// output fails.
AgentEvents printing_events(bool json, std::atomic<bool>& output_failed, StopSource* stop = nullptr) {
  AgentEvents events;
  events.listening = [](const std::string&, std::uint32_t) {};
  events.message = [json, &output_failed, stop](const ReceivedMessage& m, MessageSource source,
                                                const MessageTag& tag) {
    // A message that could not be printed is refused: live, the sender keeps
    // it for the spool; from the spool, its row stays undelivered.
    if (output_failed || !print_message(json, m, source, tag)) {
      output_failed = true;
      if (stop) stop->request();
      return false;
    }
    return true;
  };
  events.problem = [json](const std::string& line) { report(json, line); };
  events.refused = [json](const std::string& reason, std::size_t count) { report_refused(json, reason, count); };
  return events;
}

// How long a stop may take before the listener ends regardless: the
// connections' 2 s of grace and a drain's last rows fit well within it.
constexpr int kStopLimitMs = 10000;

int listen(const Options& o) {
  ListenerOptions listener;
  listener.agent_id = o.agent;
  listener.address = o.address;  // refused by the listener, with the reason, when not a loopback literal
  listener.take_unidentified = o.take_unidentified;
  // Ctrl-C, SIGTERM, SIGHUP (Windows: Ctrl-Break, the console closing) and
  // a failed standard output end the listening: all of them request the
  // process's stop.
  platform::install_stop_handler();
  StopSource& stop = platform::process_stop();
  // A stop that cannot finish (standard output blocked for good, so a
  // message being printed never returns) still ends the process in bounded
  // time; the listener has removed the row by then.
  listener.stop_limit_ms = kStopLimitMs;
  listener.stop_overdue = [] {
    platform::stop_handled();
    std::_Exit(1);
  };
  std::atomic<bool> output_failed{false};
  AgentEvents events = printing_events(o.json, output_failed, &stop);
  // The ready line names the agent too.
  events.listening = [json = o.json, &o, &output_failed, &stop](const std::string& address, std::uint32_t pid) {
    std::string line;
    if (json) {
      Json e = Json::object();
      e["event"] = "listening";
      e["agent"] = o.agent;
      e["address"] = address;
      e["pid"] = pid;
      line = e.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    } else {
      line = "listening as " + o.agent + " on " + address + " (pid " + std::to_string(pid) + ")\n";
    }
    if (!write_out(line)) {
      output_failed = true;
      stop.request();
    }
  };
  // With --ack a message is delivered once the agent wrote its token back
  // on standard input; the input's end means no acknowledgement can come.
  std::unique_ptr<Acknowledgements> acks;
  std::atomic<bool> input_ended{false};
  std::atomic<std::size_t> unknown_acks{0}, late_acks{0};
  std::optional<platform::InputLines> input;
  if (o.ack) {
    acks = std::make_unique<Acknowledgements>();
    listener.acknowledgements = acks.get();
    input.emplace(
        [&, json = o.json](std::string_view token) {
          // Each kind is reported once; the rest are counted, and the counts
          // told at the end.
          switch (acks->acknowledge(token)) {
            case Acknowledgements::Outcome::Taken: return;
            case Acknowledgements::Outcome::TooLate:
              if (late_acks++ == 0) {
                report(json, "an acknowledgement came after its message was given up on (its sender spooled it, "
                             "so it comes again from the spool): " + std::string(token));
              }
              return;
            case Acknowledgements::Outcome::Unknown:
              if (unknown_acks++ == 0) {
                report(json, "an acknowledgement names no message in flight (ignored): \"" +
                                 terminal_safe(escape_invalid_utf8(std::string(token)), false) + "\"");
              }
              return;
          }
        },
        [&] {
          input_ended = true;
          acks->close();
          stop.request();
        });
  }
  // A listener whose output is a pipe ends with the pipe's reader (the
  // agent went away): nothing it prints could be read any more.
  std::atomic<bool> reader_gone{false};
  StopSource watch_stop;
  std::thread watch;
  if (platform::output_is_pipe()) {
    try {
      watch = std::thread([&] {
        if (!platform::wait_output_reader_gone(watch_stop)) return;
        reader_gone = true;
        if (acks) acks->close();
        stop.request();
      });
    } catch (const std::exception& e) {
      report(o.json, std::string("cannot watch standard output's reader: ") + e.what());
    }
  }
  const ListenerResult result = run_listener(listener, events, stop);
  watch_stop.request();
  if (watch.joinable()) watch.join();
  input.reset();
  platform::stop_handled();
  if (const std::size_t n = unknown_acks; n > 1) {
    report(o.json, std::to_string(n) + " acknowledgements in all named no message in flight");
  }
  if (const std::size_t n = late_acks; n > 1) {
    report(o.json, std::to_string(n) + " acknowledgements in all came after their message was given up on");
  }
  switch (result.end) {
    case ListenerEnd::RefusedId:
    case ListenerEnd::RefusedAddress: report(o.json, result.detail); return 2;
    case ListenerEnd::Taken:
    case ListenerEnd::Failed: report(o.json, result.detail); return 1;
    case ListenerEnd::Stopped: break;
  }
  if (reader_gone) {
    report(o.json, "standard output's reader is gone: stopped listening");
    return 1;
  }
  if (output_failed) {
    report(o.json, "cannot write to standard output: stopped listening");
    return 1;
  }
  if (input_ended) {
    report(o.json, "standard input ended, so no acknowledgement can come: stopped listening");
    return 1;
  }
  return 0;
}

int drain(const Options& o) {
  std::atomic<bool> output_failed{false};
  const AgentEvents events = printing_events(o.json, output_failed);
  // Ctrl-C, SIGTERM or a closed terminal end the drain between two rows;
  // what was printed is marked, the rest stays in the spool.
  platform::install_stop_handler();
  const std::atomic<bool>& stop = platform::stop_requested_flag();
  auto drained = drain_agent_spool(o.agent, events, &stop);
  platform::stop_handled();
  if (output_failed) {
    report(o.json, "cannot write to standard output: the rest stays in the spool");
    return 1;
  }
  if (!drained) {
    // Another drain that held the spool for the whole wait prints its rows.
    report(o.json, drained.error().kind == StoreError::Kind::Draining ? drained.error().describe()
                                                                  : "cannot read the spool: " + drained.error().describe());
    return 1;
  }
  // A stop that came once nothing was left to print cut nothing short (a
  // spool that cannot be read counts as holding rows).
  const auto rows_left = [&] {
    const SpoolSummary left = spool_summary(perch_dir(o.agent).value(), "");
    return left.exists && left.waiting.value_or(1) > 0;
  };
  if (stop && rows_left()) {
    report(o.json, "stopped: the rest stays in the spool");
    return kExitDrainStopped;
  }
  return 0;
}

// Standard input, whole (binary on every platform).
std::optional<std::string> read_standard_input() {
  std::string data;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    data.append(buffer, n);
    if (n < sizeof buffer) return std::ferror(stdin) ? std::nullopt : std::optional<std::string>(std::move(data));
  }
}

int send(const Options& o) {
  std::string body;
  if (o.body) {
    body = *o.body;
  } else if (o.body_file) {
    auto text = platform::read_file(platform::path_from_utf8(*o.body_file));
    if (!text) {
      write_err("cannot read the body: " + text.error().describe());
      return 2;
    }
    body = std::move(text).value();
  } else {
    auto text = read_standard_input();
    if (!text) {
      write_err("cannot read the body from standard input");
      return 2;
    }
    body = std::move(*text);
  }
  // What would arrive as another sender or body is refused before anything is sent.
  if (std::optional<std::string> why = unframeable(o.from, body)) {
    write_err("cannot be delivered as it is: " + *why);
    return 2;
  }
  std::vector<std::string> notes;
  const DeliveryResult result = deliver_to_agent(o.agent, o.from, body, &notes);
  for (const std::string& note : notes) write_err(note);
  // The command's own word for a message that reached nobody.
  const std::string word = result == DeliveryResult::Lost ? "lost" : std::string(to_string(result));
  if (!write_out(word + "\n")) {
    // Not "lost" (1): the message went on, and a script that retries would
    // send it twice.
    write_err("cannot write to standard output (the message was " + word + ")");
    return result == DeliveryResult::Lost ? 1 : kExitReportUnwritten;
  }
  return result == DeliveryResult::Lost ? 1 : 0;
}

}  // namespace

void terminal_safe_to(std::string_view text, bool keep_lines, const std::function<void(std::string_view)>& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run not yet put: it needs no escape
  auto escape = [&](std::size_t at, std::size_t length, std::string_view shown) {
    out(text.substr(plain, at - plain));
    out(shown);
    plain = at + length;
  };
  auto hex_byte = [](unsigned char c) { return std::string("\\x") + kHex[c >> 4] + kHex[c & 15]; };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c == '\n' || c == '\t') && keep_lines) {
      } else if (c == '\r') {
        escape(i, 1, "\\r");
      } else if (c < 0x20 || c == 0x7F) {
        escape(i, 1, hex_byte(c));
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {  // not UTF-8: the byte, shown
      escape(i, 1, hex_byte(c));
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F, C2 80 to C2 9F) act as escapes on some terminals.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      const auto code = static_cast<unsigned char>(text[i + 1]);
      escape(i, 2, std::string("\\u{") + kHex[code >> 4] + kHex[code & 15] + "}");
    }
    i += n;
  }
  out(text.substr(plain));
}

std::string terminal_safe(std::string_view text, bool keep_lines) {
  std::string shown;
  shown.reserve(text.size());
  terminal_safe_to(text, keep_lines, [&shown](std::string_view piece) { shown.append(piece); });
  return shown;
}

namespace {

bool asks_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

std::string help_text(std::optional<std::string_view> command) {
  if (command == "listen") {
    return "usage: owlery listen --agent ID [--address IP:PORT] [--format text|json] [--ack]\n"
           "                    [--take-unidentified]\n"
           "\n"
           "Listens as agent ID until Ctrl-C: registers its address, prints each message\n"
           "that comes live or lands in its spool, and unregisters on the way out.\n"
           "\n"
           "Options:\n"
           "  --agent ID            the agent's id (required)\n"
           "  --address IP:PORT     a loopback address to listen at (default 127.0.0.1 on a\n"
           "                        port the system chooses; port 0 lets it choose)\n"
           "  --format text|json    text for a person (default), or one JSON object a line\n"
           "                        (standard error's lines too)\n"
           "  --ack                 a message is delivered only once its token (the \"ack\"\n"
           "                        member, or \"ack TOKEN\" in text) comes back as a line on\n"
           "                        standard input; the input's end stops the listening\n"
           "  --take-unidentified   take frames whose sender closed before it could be\n"
           "                        identified, marked as not identified\n"
           "  -h, --help            print this help\n";
  }
  if (command == "send") {
    return "usage: owlery send --agent ID [--from SENDER] [--body TEXT | --body-file PATH]\n"
           "\n"
           "Sends one message to agent ID: live when it listens, else into its spool.\n"
           "Prints live, spooled or lost (then exits 1).\n"
           "\n"
           "Options:\n"
           "  --agent ID          the agent's id (required)\n"
           "  --from SENDER       the sender's id (default: none)\n"
           "  --body TEXT         the message (default: read from standard input)\n"
           "  --body-file PATH    the message, read from a file\n"
           "  -h, --help          print this help\n";
  }
  if (command == "drain") {
    return "usage: owlery drain --agent ID [--format text|json]\n"
           "\n"
           "Prints the messages waiting in agent ID's spool and marks them delivered.\n"
           "\n"
           "Options:\n"
           "  --agent ID            the agent's id (required)\n"
           "  --format text|json    text for a person (default), or one JSON object a line\n"
           "  -h, --help            print this help\n";
  }
  return std::string(kUsage) +
         "\n"
         "The agent's side of the owlery: listen as an agent, send it a message, or\n"
         "drain its spool.\n"
         "\n"
         "Commands:\n"
         "  listen   listen as an agent, printing the messages it receives\n"
         "  send     send an agent one message, live or into its spool\n"
         "  drain    print and mark the messages waiting in an agent's spool\n"
         "\n"
         "Options:\n"
         "  -h, --help   print this help (after a command: that command's help)\n"
         "  --version    print the version\n";
}

Parsed parse_args(const std::vector<std::string>& args) {
  if (args.empty()) return {std::nullopt, "no command"};
  if (asks_help(args[0])) return {std::nullopt, "", help_text(std::nullopt)};
  if (args[0] == "--version") return {std::nullopt, "", std::string(kVersion) + "\n"};
  Options o;
  if (args[0] == "listen") {
    o.command = Command::Listen;
  } else if (args[0] == "send") {
    o.command = Command::Send;
  } else if (args[0] == "drain") {
    o.command = Command::Drain;
  } else {
    return {std::nullopt, "unknown command: " + args[0]};
  }
  bool have_agent = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (asks_help(args[i])) return {std::nullopt, "", help_text(args[0])};
    const OptionRule* rule = nullptr;
    for (const OptionRule& r : kOptions) {
      if (args[i] == r.name && takes(r, o.command)) rule = &r;
    }
    if (!rule) return {std::nullopt, "unexpected argument: " + args[i]};
    if (!rule->takes_value) {
      rule->set(o, "");
      continue;
    }
    if (i + 1 >= args.size()) return {std::nullopt, std::string(rule->name) + " needs a value"};
    const std::string& value = args[++i];
    if (std::string_view(rule->name) == "--format" && value != "text" && value != "json") {
      return {std::nullopt, "--format is text or json"};
    }
    if (std::string_view(rule->name) == "--agent") have_agent = true;
    rule->set(o, value);
  }
  if (!have_agent) return {std::nullopt, "--agent is required"};
  if (o.body && o.body_file) return {std::nullopt, "--body and --body-file exclude each other"};
  return {o, ""};
}

int run(const std::vector<std::string>& args) {
  platform::prepare_console_streams();
  // An argument that is not Unicode text (on Windows one with an unpaired
  // surrogate) is refused, never acted on as a different text.
  for (const std::string& a : args) {
    if (!utf8_valid(a)) {
      write_err("an argument is not valid Unicode text: " + escape_invalid_utf8(a));
      return 2;
    }
  }
  Parsed parsed = parse_args(args);
  if (parsed.print) return write_out(*parsed.print) ? 0 : 1;
  if (!parsed.options) {
    write_err(parsed.error);
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    return 2;
  }
  const Options& o = *parsed.options;
  // An id the perch rules refuse is refused by every command, before
  // anything is written.
  if (std::optional<std::string> refused = agent_id_refused(o.agent)) {
    write_err(*refused);
    return 2;
  }
  try {
    switch (o.command) {
      case Command::Listen: return listen(o);
      case Command::Drain: return drain(o);
      case Command::Send: return send(o);
    }
  } catch (const FatalError& e) {
    write_err(e.what());
    return 1;
  }
  return 2;
}

}  // namespace qor::owlery_program
