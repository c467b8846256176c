#include "runner/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <thread>

#include "common/error.h"
#include "common/platform/system.h"

namespace qor::runner {

namespace {

// ---- per-case output ------------------------------------------------------

// The capture buffer of the case running on this thread, if any.
thread_local std::ostringstream* tl_capture = nullptr;

// ---- command line -----------------------------------------------------------

enum class Color { Auto, Always, Never };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  unsigned threads = 0;  // 0: the machine's hardware threads
  bool nocapture = false;
  bool show_output = false;
  bool list = false;
  bool quiet = false;
  bool help = false;
  Color color = Color::Auto;
};

struct ArgError {
  std::string message;
};

const char* const kUsage =
    "Usage: %s [OPTIONS] [FILTERS...]\n"
    "\n"
    "Options:\n"
    "        --exact         Exactly match filters rather than by substring\n"
    "        --skip FILTER   Skip cases whose names contain FILTER (repeatable)\n"
    "        --test-threads n_threads\n"
    "                        Number of threads used for running cases in parallel\n"
    "        --nocapture     Don't capture the output of cases\n"
    "        --show-output   Show the captured output of successful cases\n"
    "        --list          List all cases\n"
    "    -q, --quiet         Display one character per case instead of one line\n"
    "        --color auto|always|never\n"
    "                        Configure coloring of output\n"
    "    -h, --help          Display this message\n";

std::optional<ArgError> parse(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> seen;
  auto once = [&](const std::string& name) -> std::optional<ArgError> {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return ArgError{"Option '" + name + "' given more than once"};
    }
    seen.push_back(name);
    return std::nullopt;
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_ended || a.empty() || a[0] != '-' || a == "-") {
      o.filters.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    if (a.rfind("--", 0) == 0) {
      if (std::size_t eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      name = name.substr(2);
    } else if (a == "-q" || a == "-h") {
      name = a == "-q" ? "quiet" : "help";
    } else {
      return ArgError{"Unrecognized option: '" + a.substr(1) + "'"};
    }
    const bool takes_value = name == "skip" || name == "test-threads" || name == "color";
    const bool is_flag = name == "exact" || name == "nocapture" || name == "show-output" || name == "list" ||
                         name == "quiet" || name == "help";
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
    else if (name == "nocapture") o.nocapture = true;
    else if (name == "show-output") o.show_output = true;
    else if (name == "list") o.list = true;
    else if (name == "quiet") o.quiet = true;
    else if (name == "help") o.help = true;
    else if (name == "skip") o.skips.push_back(value);
    else if (name == "test-threads") {
      unsigned long n = 0;
      bool digits = !value.empty() && value.size() <= 9 &&
                    std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) n = std::stoul(value);
      if (!digits || n == 0) return ArgError{"argument for --test-threads must be a number > 0"};
      o.threads = static_cast<unsigned>(n);
    } else if (name == "color") {
      if (value == "auto") o.color = Color::Auto;
      else if (value == "always") o.color = Color::Always;
      else if (value == "never") o.color = Color::Never;
      else return ArgError{"argument for --color must be auto, always, or never (was " + value + ")"};
    }
  }
  return std::nullopt;
}

bool matches(const std::string& name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string::npos;
}

bool selected(const Options& o, const std::string& name) {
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
};

Outcome run_case(const Case& c, std::size_t index, bool capture) {
  Outcome r;
  r.index = index;
  std::ostringstream buffer;
  tl_capture = capture ? &buffer : nullptr;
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

}  // namespace

std::ostream& out() { return tl_capture ? static_cast<std::ostream&>(*tl_capture) : std::cout; }
std::ostream& err() { return tl_capture ? static_cast<std::ostream&>(*tl_capture) : std::cerr; }

void fail(std::string message) { throw CheckFailure(std::move(message)); }

namespace detail {

void fail_equality(std::string_view message, const std::string& actual, const std::string& expected) {
  throw CheckFailure(std::string(message) + "\n  actual: " + actual + "\nexpected: " + expected);
}

}  // namespace detail

int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool color_auto) {
  Options o;
  if (auto e = parse(args, o)) {
    err << "error: " << e->message << "\n";
    return 101;
  }
  if (o.help) {
    char usage[2048];
    std::snprintf(usage, sizeof usage, kUsage, "sync_prompt_render");
    out << usage;
    return 0;
  }
  const bool color = o.color == Color::Always || (o.color == Color::Auto && color_auto);

  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (selected(o, cases[i].name)) chosen.push_back(i);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return std::string_view(cases[a].name) < cases[b].name; });
  const std::size_t filtered_out = cases.size() - chosen.size();

  if (o.list) {
    for (std::size_t i : chosen) out << cases[i].name << ": test\n";
    out << "\n" << chosen.size() << (chosen.size() == 1 ? " test" : " tests") << ", 0 benchmarks\n";
    return 0;
  }

  const auto start = std::chrono::steady_clock::now();
  out << "\nrunning " << chosen.size() << (chosen.size() == 1 ? " test" : " tests") << "\n";
  out.flush();

  const bool capture = !o.nocapture;
  std::vector<Outcome> outcomes;
  std::size_t quiet_column = 0;
  auto report = [&](const Outcome& r) {
    const std::string result = r.passed ? paint("ok", "32", color) : paint("FAILED", "31", color);
    if (o.quiet) {
      out << (r.passed ? paint(".", "32", color) : paint("F", "31", color));
      if (++quiet_column % 88 == 0) out << "\n";
    } else {
      out << result << "\n";
    }
    out.flush();
  };

  unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  if (threads == 1) {
    for (std::size_t i : chosen) {
      if (!o.quiet) out << "test " << cases[i].name << " ... " << std::flush;
      outcomes.push_back(run_case(cases[i], i, capture));
      report(outcomes.back());
    }
  } else {
    // Workers take the cases in name order; the main thread prints each
    // result line whole as its case ends.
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
    for (std::size_t t = 0; t < std::min<std::size_t>(threads, chosen.size()); ++t) pool.emplace_back(worker);
    for (std::size_t reported = 0; reported < chosen.size(); ++reported) {
      std::unique_lock hold(m);
      done_cv.wait(hold, [&] { return !done.empty(); });
      Outcome r = std::move(done.front());
      done.pop();
      hold.unlock();
      if (!o.quiet) out << "test " << cases[r.index].name << " ... ";
      report(r);
      outcomes.push_back(std::move(r));
    }
    for (auto& t : pool) t.join();
  }
  if (o.quiet) out << "\n";

  std::vector<const Outcome*> passed, failed;
  for (const auto& r : outcomes) (r.passed ? passed : failed).push_back(&r);
  auto by_name = [&](const Outcome* a, const Outcome* b) {
    return std::string_view(cases[a->index].name) < cases[b->index].name;
  };
  std::sort(passed.begin(), passed.end(), by_name);
  std::sort(failed.begin(), failed.end(), by_name);

  auto section = [&](const char* title, const std::vector<const Outcome*>& list, bool with_failure) {
    out << "\n" << title << ":\n\n";
    for (const Outcome* r : list) {
      out << "---- " << cases[r->index].name << " stdout ----\n" << r->output;
      if (!r->output.empty() && r->output.back() != '\n') out << "\n";
      if (with_failure) out << r->failure << "\n";
      out << "\n";
    }
    out << "\n" << title << ":\n";
    for (const Outcome* r : list) out << "    " << cases[r->index].name << "\n";
  };
  if (o.show_output && capture) {
    std::vector<const Outcome*> with_output;
    for (const Outcome* r : passed) {
      if (!r->output.empty()) with_output.push_back(r);
    }
    if (!with_output.empty()) section("successes", with_output, false);
  }
  if (!failed.empty()) section("failures", failed, true);

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2fs", seconds);
  out << "\ntest result: " << (failed.empty() ? paint("ok", "32", color) : paint("FAILED", "31", color)) << ". "
      << passed.size() << " passed; " << failed.size() << " failed; 0 ignored; 0 measured; " << filtered_out
      << " filtered out; finished in " << elapsed << "\n\n";
  out.flush();
  err.flush();
  // A report that could not be written (a closed pipe, a full disk) is no
  // passing run, whatever the cases did.
  if (!out.good() || !err.good()) return 101;
  return failed.empty() ? 0 : 101;
}

int run_main(std::span<const Case> cases, int argc, char** argv) {
  // A closed console must not kill the program in the middle of a case: the
  // write fails instead, every case's guards still run, and the run ends 101.
  platform::ignore_broken_pipe();
  return run(cases, platform::command_line_args(argc, argv), std::cout, std::cerr,
             platform::stdout_is_color_terminal());
}

}  // namespace qor::runner
