// The runner's command line: the options of the test harness that users of
// such programs know (libtest), their parsing and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.h"

namespace qor::runner {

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
  bool version = false;
  bool ignored_only = false;
  std::optional<Format> format;
  std::string logfile;
  Color color = Color::Auto;

  Format output_format() const { return format.value_or(quiet ? Format::Terse : Format::Pretty); }
};

struct ArgError {
  std::string message;
};

// Reads the command line (without the program name) into `o`; the error the
// harness gives for the first thing it cannot take.
std::optional<ArgError> parse(const std::vector<std::string>& args, Options& o);

// The help text, naming the program as it was invoked.
std::string usage_text(std::string_view program_name);

// Whether the options select the case (filters, --exact, --skip, --ignored).
bool selected(const Options& o, const Case& c);

}  // namespace qor::runner
