// A small case runner with the command line and report of the test harness
// that users of such programs know (libtest): substring filters, cases on
// concurrent worker threads, per-case output capture, exit status 0 or 101.
#pragma once

#include <exception>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qor::runner {

enum class CaseKind { UnitTest, IntegrationTest };

struct SourceLocation {
  const char* file;
  int start_line;
  int start_column;
  int end_line;
  int end_column;
};

// One entry of a static case table.
struct Case {
  const char* name;
  CaseKind kind = CaseKind::IntegrationTest;
  bool ignored = false;                  // skipped unless --ignored or --include-ignored
  const char* ignore_message = nullptr;  // null when none
  bool should_fail = false;              // expected failure: a case passes only by returning
  SourceLocation location{};
  void (*body)() = nullptr;
};

// Runs the cases selected by the command line `args` (without the program
// name) and writes the report to `out`; a bad command line gets one line on
// `err`. Returns the exit status: 0 when every selected case passed, 101
// otherwise (also when the report could not be written). `color_auto` says
// whether --color auto colours "ok" and "FAILED" (a terminal); `program_name`
// is what --help shows, `version` what --version shows.
int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool color_auto, std::string_view program_name, std::string_view version);

// The program entry: run() with the process's command line and console;
// the program is named as it was invoked, or `program_name` where the
// command line does not say.
int run_main(std::span<const Case> cases, int argc, char** argv, std::string_view program_name,
             std::string_view version);

// What the running case writes to standard output and standard error. While
// output is captured both go, in order, to the case's own buffer; with
// --nocapture (or outside a case) they are the console streams.
std::ostream& out();
std::ostream& err();

// A failed check: the case ends by unwinding, and the runner reports it.
class CheckFailure : public std::exception {
 public:
  explicit CheckFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void fail(std::string message);

// Fails the case with `message` unless `condition` holds.
inline void check(bool condition, std::string_view message) {
  if (!condition) fail(std::string(message));
}

namespace detail {

template <typename T>
std::string display(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "\"" + std::string(std::string_view(value)) + "\"";
  } else {
    return std::string(to_string(value));  // found by argument-dependent lookup
  }
}

[[noreturn]] void fail_equality(std::string_view message, const std::string& actual, const std::string& expected);

}  // namespace detail

// Fails the case with `message`, the actual and the expected value, unless equal.
template <typename A, typename E>
void check_eq(const A& actual, const E& expected, std::string_view message) {
  if (!(actual == expected)) detail::fail_equality(message, detail::display(actual), detail::display(expected));
}

}  // namespace qor::runner
