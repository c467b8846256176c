#include "runner/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <iostream>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/json_text.h"
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "common/utf8.h"

namespace qor::runner {

namespace {

// ---- per-case output ------------------------------------------------------

// The capture buffer of the case running on this thread, if any.
thread_local std::ostringstream* tl_capture = nullptr;

// ---- command line -----------------------------------------------------------

enum class Color { Auto, Always, Never };
enum class Format { Pretty, Terse, Json, Junit };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  std::uint64_t threads = 0;  // 0: the CPUs this process may use
  bool nocapture = false;
  bool show_output = false;
  bool list = false;
  bool quiet = false;
  bool help = false;
  bool ignored_only = false;
  std::optional<Format> format;
  std::string logfile;
  Color color = Color::Auto;

  Format output_format() const { return format.value_or(quiet ? Format::Terse : Format::Pretty); }
};

struct ArgError {
  std::string message;
};

// The same layout as the harness's own help, listing the options we take.
const char* const kUsage =
    "Usage: %s [OPTIONS] [FILTERS...]\n"
    "\n"
    "Options:\n"
    "        --include-ignored \n"
    "                        Run ignored and not ignored cases\n"
    "        --ignored       Run only ignored cases\n"
    "        --list          List all cases\n"
    "    -h, --help          Display this message\n"
    "        --logfile PATH  Write the report to the specified file as well\n"
    "        --no-capture    don't capture stdout/stderr of each case, allow\n"
    "                        printing directly (also --nocapture)\n"
    "        --test-threads n_threads\n"
    "                        Number of threads used for running cases in parallel\n"
    "        --skip FILTER   Skip cases whose names contain FILTER (this flag can\n"
    "                        be used multiple times)\n"
    "    -q, --quiet         Display one character per case instead of one line.\n"
    "                        Alias to --format=terse\n"
    "        --exact         Exactly match filters rather than by substring\n"
    "        --color auto|always|never\n"
    "                        Configure coloring of output:\n"
    "                        auto = colorize if stdout is a tty and output is\n"
    "                        captured (default);\n"
    "                        always = always colorize output;\n"
    "                        never = never colorize output;\n"
    "        --format pretty|terse|json|junit\n"
    "                        Configure formatting of output:\n"
    "                        pretty = Print verbose output;\n"
    "                        terse = Display one character per case;\n"
    "                        json = Output one JSON object per event;\n"
    "                        junit = Output a JUnit document\n"
    "        --show-output   Show captured stdout of successful cases\n"
    "\n"
    "\n"
    "The FILTER string is tested against the name of all cases, and only those\n"
    "cases whose names contain the filter are run. Multiple filter strings may\n"
    "be passed, which will run all cases matching any of the filters.\n"
    "\n"
    "By default, all cases are run in parallel. This can be altered with the\n"
    "--test-threads flag when running cases (set it to 1).\n";

// A thread count as the harness reads it: an unsigned integer with an
// optional '+', and its error texts.
std::optional<ArgError> parse_threads(const std::string& value, std::uint64_t& out) {
  const std::string prefix = "argument for --test-threads must be a number > 0 (error: ";
  std::string_view digits(value);
  if (!digits.empty() && digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  if (digits.empty()) return ArgError{prefix + "cannot parse integer from empty string)"};
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ArgError{prefix + "invalid digit found in string)"};
  }
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return ArgError{prefix + "number too large to fit in target type)"};
    n = n * 10 + d;
  }
  if (n == 0) return ArgError{"argument for --test-threads must not be 0"};
  out = n;
  return std::nullopt;
}

std::optional<ArgError> parse(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> seen;
  auto once = [&](const std::string& name) -> std::optional<ArgError> {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return ArgError{"Option '" + name + "' given more than once"};
    }
    seen.push_back(name);
    return std::nullopt;
  };
  // The long name of each short flag.
  auto short_name = [](char c) -> std::optional<std::string> {
    if (c == 'q') return "quiet";
    if (c == 'h') return "help";
    return std::nullopt;
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_ended || a.size() < 2 || a[0] != '-') {
      o.filters.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    std::vector<std::string> names;
    std::string value;
    bool has_value = false;
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      if (std::size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      names.push_back(name);
    } else {
      // A cluster of short flags ("-qh"); the first unknown letter is the error.
      for (char c : a.substr(1)) {
        std::optional<std::string> name = short_name(c);
        if (!name) return ArgError{"Unrecognized option: '" + std::string(1, c) + "'"};
        names.push_back(*name);
      }
    }
    for (const std::string& name : names) {
      const bool takes_value =
          name == "skip" || name == "test-threads" || name == "color" || name == "format" || name == "logfile";
      const bool is_flag = name == "exact" || name == "nocapture" || name == "no-capture" || name == "show-output" ||
                           name == "list" || name == "quiet" || name == "help" || name == "ignored" ||
                           name == "include-ignored";
      if (!takes_value && !is_flag) return ArgError{"Unrecognized option: '" + name + "'"};
      if (is_flag && has_value) return ArgError{"Option '" + name + "' does not take an argument"};
      if (name != "skip") {
        if (auto e = once(name)) return e;
      }
      if (takes_value && !has_value) {
        if (i + 1 >= args.size()) return ArgError{"Argument to option '" + name + "' missing"};
        value = args[++i];
      }
      if (name == "exact") o.exact = true;
      else if (name == "nocapture" || name == "no-capture") o.nocapture = true;
      else if (name == "show-output") o.show_output = true;
      else if (name == "list") o.list = true;
      else if (name == "quiet") o.quiet = true;
      else if (name == "help") o.help = true;
      else if (name == "ignored") o.ignored_only = true;
      else if (name == "include-ignored") {}  // no case is ignored: nothing changes
      else if (name == "skip") o.skips.push_back(value);
      else if (name == "logfile") o.logfile = value;
      else if (name == "test-threads") {
        if (auto e = parse_threads(value, o.threads)) return e;
      } else if (name == "color") {
        if (value == "auto") o.color = Color::Auto;
        else if (value == "always") o.color = Color::Always;
        else if (value == "never") o.color = Color::Never;
        else return ArgError{"argument for --color must be auto, always, or never (was " + value + ")"};
      } else if (name == "format") {
        if (value == "pretty") o.format = Format::Pretty;
        else if (value == "terse") o.format = Format::Terse;
        else if (value == "json") o.format = Format::Json;
        else if (value == "junit") o.format = Format::Junit;
        else return ArgError{"argument for --format must be pretty, terse, json or junit (was " + value + ")"};
      }
    }
  }
  return std::nullopt;
}

bool matches(const std::string& name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string::npos;
}

bool selected(const Options& o, const Case& c) {
  if (o.ignored_only && !c.ignored) return false;
  const std::string name = c.name;
  if (!o.filters.empty() &&
      std::none_of(o.filters.begin(), o.filters.end(), [&](const auto& f) { return matches(name, f, o.exact); })) {
    return false;
  }
  return std::none_of(o.skips.begin(), o.skips.end(), [&](const auto& s) { return matches(name, s, o.exact); });
}

// ---- running ----------------------------------------------------------------

struct Outcome {
  std::size_t index = 0;
  bool passed = false;
  std::string output;   // captured standard output and error
  std::string failure;  // why it failed
  double seconds = 0;
};

Outcome run_case(const Case& c, std::size_t index, bool capture) {
  Outcome r;
  r.index = index;
  std::ostringstream buffer;
  tl_capture = capture ? &buffer : nullptr;
  const auto start = std::chrono::steady_clock::now();
  try {
    c.body();
    r.passed = true;
  } catch (const CheckFailure& e) {
    r.failure = e.what();
  } catch (const FatalError& e) {
    r.failure = e.what();
  } catch (const std::exception& e) {
    r.failure = std::string("uncaught exception: ") + e.what();
  } catch (...) {
    r.failure = "uncaught exception of unknown type";
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tl_capture = nullptr;
  if (c.should_fail) {  // no case of this program expects a failure; honoured all the same
    r.passed = !r.passed;
    if (!r.passed) r.failure = "case did not fail as expected";
  }
  r.output = buffer.str();
  return r;
}

std::string paint(const std::string& text, const char* code, bool color) {
  return color ? std::string("\x1b[") + code + "m" + text + "\x1b[0m" : text;
}

// ---- reports ------------------------------------------------------------------

struct RunTotals {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t filtered_out = 0;
  double seconds = 0;
};

// One output format. The runner calls run_start, then for each case
// case_start (only when cases run one at a time, before the case) and
// case_result (as it ends), then run_finish with every outcome in name order.
class Report {
 public:
  virtual ~Report() = default;
  virtual void run_start(std::size_t count) = 0;
  virtual void case_start(const std::string& name) = 0;
  virtual void case_result(const std::string& name, const Outcome& r, bool started_shown) = 0;
  virtual void run_finish(const std::vector<const Outcome*>& passed, const std::vector<const Outcome*>& failed,
                          const RunTotals& totals) = 0;
};

// The harness's human formats: pretty (a line per case) and terse (a
// character per case).
class TextReport : public Report {
 public:
  TextReport(std::ostream& out, std::span<const Case> cases, bool terse, bool color, bool show_output)
      : out_(out), cases_(cases), terse_(terse), color_(color), show_output_(show_output) {}

  void run_start(std::size_t count) override {
    total_ = count;
    out_ << "\nrunning " << count << (count == 1 ? " test" : " tests") << "\n";
    out_.flush();
  }

  void case_start(const std::string& name) override {
    if (terse_) return;
    out_ << "test " << name << " ... ";
    out_.flush();
  }

  void case_result(const std::string& name, const Outcome& r, bool started_shown) override {
    if (terse_) {
      terse_result(name, r.passed);
    } else {
      if (!started_shown) out_ << "test " << name << " ... ";
      out_ << (r.passed ? paint("ok", "32", color_) : paint("FAILED", "31", color_)) << "\n";
    }
    out_.flush();
  }

  void run_finish(const std::vector<const Outcome*>& passed, const std::vector<const Outcome*>& failed,
                  const RunTotals& totals) override {
    if (show_output_) section("successes", passed, false);
    if (!failed.empty()) section("failures", failed, true);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2fs", totals.seconds);
    out_ << "\ntest result: " << (failed.empty() ? paint("ok", "32", color_) : paint("FAILED", "31", color_))
         << ". " << totals.passed << " passed; " << totals.failed << " failed; 0 ignored; 0 measured; "
         << totals.filtered_out << " filtered out; finished in " << elapsed << "\n\n";
    out_.flush();
  }

 private:
  static constexpr std::size_t kMaxColumn = 88;

  // A character per passing case, a progress count every 88 columns, and a
  // failing case on a line of its own with its name.
  void terse_result(const std::string& name, bool passed) {
    if (passed) {
      out_ << paint(".", "32", color_);
      ++count_;
      ++column_;
      if (column_ % kMaxColumn == kMaxColumn - 1) progress();
      return;
    }
    if (column_ % kMaxColumn != 0) progress();
    ++count_;
    out_ << name << " --- " << paint("FAILED", "31", color_) << "\n";
  }

  void progress() {
    out_ << " " << count_ << "/" << total_ << "\n";
    column_ = 0;
  }

  // The captured output of each listed case (for successes only those that
  // printed something), then the names of all of them.
  void section(const char* title, const std::vector<const Outcome*>& list, bool with_failure) {
    out_ << "\n" << title << ":\n\n";
    for (const Outcome* r : list) {
      if (!with_failure && r->output.empty()) continue;
      out_ << "---- " << cases_[r->index].name << " stdout ----\n" << r->output;
      if (!r->output.empty() && r->output.back() != '\n') out_ << "\n";
      if (with_failure) out_ << "\n" << r->failure << "\n";
      out_ << "\n";
    }
    out_ << "\n" << title << ":\n";
    for (const Outcome* r : list) out_ << "    " << cases_[r->index].name << "\n";
  }

  std::ostream& out_;
  std::span<const Case> cases_;
  bool terse_, color_, show_output_;
  std::size_t total_ = 0, count_ = 0, column_ = 0;
};

// One JSON object per line, with the events and fields of the harness's JSON
// format.
class JsonReport : public Report {
 public:
  JsonReport(std::ostream& out, bool show_output) : out_(out), show_output_(show_output) {}

  void run_start(std::size_t count) override {
    Json e = Json::object();
    e["type"] = "suite";
    e["event"] = "started";
    e["test_count"] = count;
    line(e);
  }

  void case_start(const std::string& name) override {
    Json e = Json::object();
    e["type"] = "test";
    e["event"] = "started";
    e["name"] = name;
    line(e);
  }

  void case_result(const std::string& name, const Outcome& r, bool started_shown) override {
    if (!started_shown) case_start(name);
    Json e = Json::object();
    e["type"] = "test";
    e["name"] = name;
    e["event"] = r.passed ? "ok" : "failed";
    if (!r.passed) {
      e["stdout"] = text_of(r.output + (r.output.empty() || r.output.back() == '\n' ? "" : "\n") + r.failure + "\n");
    } else if (show_output_ && !r.output.empty()) {
      e["stdout"] = text_of(r.output);
    }
    e["exec_time"] = r.seconds;
    line(e);
  }

  void run_finish(const std::vector<const Outcome*>&, const std::vector<const Outcome*>& failed,
                  const RunTotals& totals) override {
    Json e = Json::object();
    e["type"] = "suite";
    e["event"] = failed.empty() ? "ok" : "failed";
    e["passed"] = totals.passed;
    e["failed"] = totals.failed;
    e["ignored"] = 0;
    e["measured"] = 0;
    e["filtered_out"] = totals.filtered_out;
    e["exec_time"] = totals.seconds;
    line(e);
  }

 private:
  // Captured bytes as JSON text: invalid UTF-8 is shown, never refused.
  static std::string text_of(const std::string& bytes) {
    return utf8_valid(bytes) ? bytes : escape_invalid_utf8(bytes);
  }

  void line(const Json& e) {
    out_ << e.dump() << "\n";
    out_.flush();
  }

  std::ostream& out_;
  bool show_output_;
};

// A JUnit XML document at the end of the run.
class JunitReport : public Report {
 public:
  JunitReport(std::ostream& out, std::span<const Case> cases) : out_(out), cases_(cases) {}

  void run_start(std::size_t) override {}
  void case_start(const std::string&) override {}
  void case_result(const std::string&, const Outcome&, bool) override {}

  void run_finish(const std::vector<const Outcome*>& passed, const std::vector<const Outcome*>& failed,
                  const RunTotals& totals) override {
    std::vector<const Outcome*> all(passed);
    all.insert(all.end(), failed.begin(), failed.end());
    std::sort(all.begin(), all.end(), [&](const Outcome* a, const Outcome* b) {
      return std::string_view(cases_[a->index].name) < cases_[b->index].name;
    });
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ << "<testsuites>\n";
    out_ << "  <testsuite name=\"sync_prompt_render\" package=\"sync_prompt_render\" id=\"0\" errors=\"0\" failures=\""
         << totals.failed << "\" tests=\"" << all.size() << "\" skipped=\"0\" time=\"" << seconds(totals.seconds)
         << "\">\n";
    for (const Outcome* r : all) {
      out_ << "    <testcase classname=\"sync_prompt_render\" name=\"" << xml(cases_[r->index].name) << "\" time=\""
           << seconds(r->seconds) << "\"";
      if (r->passed && r->output.empty()) {
        out_ << "/>\n";
        continue;
      }
      out_ << ">\n";
      if (!r->passed) {
        out_ << "      <failure type=\"assert\" message=\"" << xml(first_line(r->failure)) << "\">" << xml(r->failure)
             << "</failure>\n";
      }
      if (!r->output.empty()) out_ << "      <system-out>" << xml(r->output) << "</system-out>\n";
      out_ << "    </testcase>\n";
    }
    out_ << "  </testsuite>\n</testsuites>\n";
    out_.flush();
  }

 private:
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  static std::string seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", s);
    return buffer;
  }

  // Text for an XML attribute or element: the five markup characters as
  // entities; characters XML 1.0 does not allow, and bytes that are not
  // UTF-8, as U+FFFD.
  static std::string xml(std::string_view bytes) {
    std::string text = utf8_valid(bytes) ? std::string(bytes) : escape_invalid_utf8(bytes);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t':
        case '\n':
        case '\r': out += static_cast<char>(c); break;
        default:
          if (c < 0x20) {
            out += "\xEF\xBF\xBD";
          } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                     static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
            out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF are not XML characters either
            i += 2;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out;
  }

  std::ostream& out_;
  std::span<const Case> cases_;
};

// Writes to two streams at once (the console and a log file).
class TeeBuffer : public std::streambuf {
 public:
  TeeBuffer(std::streambuf* a, std::streambuf* b) : a_(a), b_(b) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const bool ok_a = a_->sputc(static_cast<char>(c)) != traits_type::eof();
    const bool ok_b = b_->sputc(static_cast<char>(c)) != traits_type::eof();
    return ok_a && ok_b ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto wrote_a = a_->sputn(s, n);
    const auto wrote_b = b_->sputn(s, n);
    return wrote_a == n && wrote_b == n ? n : 0;
  }
  int sync() override {
    const int ra = a_->pubsync();
    const int rb = b_->pubsync();
    return ra == 0 && rb == 0 ? 0 : -1;
  }

 private:
  std::streambuf* a_;
  std::streambuf* b_;
};

}  // namespace

std::ostream& out() { return tl_capture ? static_cast<std::ostream&>(*tl_capture) : std::cout; }
std::ostream& err() { return tl_capture ? static_cast<std::ostream&>(*tl_capture) : std::cerr; }

void fail(std::string message) { throw CheckFailure(std::move(message)); }

namespace detail {

void fail_equality(std::string_view message, const std::string& actual, const std::string& expected) {
  throw CheckFailure(std::string(message) + "\n  actual: " + actual + "\nexpected: " + expected);
}

}  // namespace detail

int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& console,
        std::ostream& err, bool color_auto, std::string_view program_name) {
  Options o;
  if (auto e = parse(args, o)) {
    err << "error: " << e->message << "\n";
    err.flush();
    return 101;
  }
  if (o.help) {
    std::vector<char> usage(std::strlen(kUsage) + program_name.size() + 1);
    std::snprintf(usage.data(), usage.size(), kUsage, std::string(program_name).c_str());
    console << usage.data();
    console.flush();
    return console.good() ? 0 : 101;
  }

  // The report goes to the console and, with --logfile, to the file as well.
  std::ofstream logfile;
  std::optional<TeeBuffer> tee;
  std::optional<std::ostream> teed;
  if (!o.logfile.empty()) {
    logfile.open(platform::path_from_utf8(o.logfile), std::ios::binary | std::ios::trunc);
    if (!logfile) {
      err << "error: cannot open the log file " << o.logfile << "\n";
      err.flush();
      return 101;
    }
    tee.emplace(console.rdbuf(), logfile.rdbuf());
    teed.emplace(&*tee);
  }
  std::ostream& out = teed ? *teed : console;

  // Colour only where a person reads the report as it comes: not when the
  // cases' own output is mixed into it.
  const bool color = o.color == Color::Always || (o.color == Color::Auto && color_auto && !o.nocapture);

  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (selected(o, cases[i])) chosen.push_back(i);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return std::string_view(cases[a].name) < cases[b].name; });
  const std::size_t filtered_out = cases.size() - chosen.size();

  if (o.list) {
    for (std::size_t i : chosen) out << cases[i].name << ": test\n";
    if (!o.quiet) {
      if (!chosen.empty()) out << "\n";
      out << chosen.size() << (chosen.size() == 1 ? " test" : " tests") << ", 0 benchmarks\n";
    }
    out.flush();
    err.flush();
    return out.good() && err.good() ? 0 : 101;
  }

  std::unique_ptr<Report> report;
  switch (o.output_format()) {
    case Format::Pretty:
    case Format::Terse:
      report = std::make_unique<TextReport>(out, cases, o.output_format() == Format::Terse, color, o.show_output);
      break;
    case Format::Json: report = std::make_unique<JsonReport>(out, o.show_output); break;
    case Format::Junit: report = std::make_unique<JunitReport>(out, cases); break;
  }

  const auto start = std::chrono::steady_clock::now();
  report->run_start(chosen.size());

  const bool capture = !o.nocapture;
  std::vector<Outcome> outcomes;
  const std::uint64_t threads = o.threads ? o.threads : platform::available_cpus();
  if (threads == 1) {
    for (std::size_t i : chosen) {
      report->case_start(cases[i].name);
      outcomes.push_back(run_case(cases[i], i, capture));
      report->case_result(cases[i].name, outcomes.back(), /*started_shown=*/true);
    }
  } else {
    // Workers take the cases in name order; the main thread reports each
    // case whole as it ends.
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable done_cv;
    std::queue<Outcome> done;
    auto worker = [&] {
      for (;;) {
        std::size_t k = next.fetch_add(1);
        if (k >= chosen.size()) return;
        Outcome r = run_case(cases[chosen[k]], chosen[k], capture);
        std::lock_guard hold(m);
        done.push(std::move(r));
        done_cv.notify_one();
      }
    };
    std::vector<std::thread> pool;
    const auto workers = static_cast<std::size_t>(std::min<std::uint64_t>(threads, chosen.size()));
    for (std::size_t t = 0; t < workers; ++t) pool.emplace_back(worker);
    for (std::size_t reported = 0; reported < chosen.size(); ++reported) {
      std::unique_lock hold(m);
      done_cv.wait(hold, [&] { return !done.empty(); });
      Outcome r = std::move(done.front());
      done.pop();
      hold.unlock();
      report->case_result(cases[r.index].name, r, /*started_shown=*/false);
      outcomes.push_back(std::move(r));
    }
    for (auto& t : pool) t.join();
  }

  std::vector<const Outcome*> passed, failed;
  for (const auto& r : outcomes) (r.passed ? passed : failed).push_back(&r);
  auto by_name = [&](const Outcome* a, const Outcome* b) {
    return std::string_view(cases[a->index].name) < cases[b->index].name;
  };
  std::sort(passed.begin(), passed.end(), by_name);
  std::sort(failed.begin(), failed.end(), by_name);
  RunTotals totals{passed.size(), failed.size(), filtered_out,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  report->run_finish(passed, failed, totals);

  out.flush();
  err.flush();
  // A report that could not be written (a closed pipe, a full disk) is no
  // passing run, whatever the cases did.
  if (!out.good() || !err.good() || !console.good()) return 101;
  return failed.empty() ? 0 : 101;
}

int run_main(std::span<const Case> cases, int argc, char** argv) {
  // Both streams carry the same bytes on every platform, and a closed console
  // must not kill the program in the middle of a case: the write fails
  // instead, every case's guards still run, and the run ends 101.
  platform::prepare_console_streams();
  const std::string name = argc > 0 && argv[0] != nullptr ? platform::program_name(argv[0]) : "sync_prompt_render";
  return run(cases, platform::command_line_args(argc, argv), std::cout, std::cerr,
             platform::stdout_is_color_terminal(), name);
}

}  // namespace qor::runner
