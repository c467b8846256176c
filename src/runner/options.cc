/*
 * Turns command-line arguments into Options and decides from them which cases run. parse() reduces
 * each argument to long option names plus an optional value, looks each name up in one rule table
 * and lets the rule's setter write the field; anything that is not an option becomes a filter. The
 * first error ends parsing, and Options then keeps what earlier arguments had set. selected()
 * later applies the filters and skips to one case at a time, and usage_text() fills the program
 * name into the help text.
 */
#include "runner/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qor::runner {

namespace {

// The same layout as the harness's own help, listing the options we take.
constexpr const char* kUsage =
    "Usage: %s [OPTIONS] [FILTERS...]\n"
    "\n"
    "Options:\n"
    "        --include-ignored \n"
    "                        Run ignored and not ignored cases\n"
    "        --ignored       Run only ignored cases\n"
    "        --list          List all cases\n"
    "    -h, --help          Display this message\n"
    "        --version       Display the version\n"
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
  // `out` is written only on success, so a refused value leaves the earlier thread count in place.
  const std::string prefix = "argument for --test-threads must be a number > 0 (error: ";
  std::string_view digits(value);
  // A lone "+" keeps its sign and is then refused as an invalid digit, not as an empty string;
  // "+4" reads as 4.
  if (!digits.empty() && digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  if (digits.empty()) return ArgError{prefix + "cannot parse integer from empty string)"};
  std::uint64_t n = 0;
  // All characters are checked before any arithmetic, so a long number with a stray letter reports
  // the invalid digit and not an overflow.
  for (char c : digits) {
    if (c < '0' || c > '9') return ArgError{prefix + "invalid digit found in string)"};
  }
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return ArgError{prefix + "number too large to fit in target type)"};
    n = n * 10 + d;
  }
  // Zero is refused here because a `threads` of 0 in Options already means that no count was
  // given. "000" ends here too.
  if (n == 0) return ArgError{"argument for --test-threads must not be 0"};
  out = n;
  return std::nullopt;
}

// One option: its long name, whether a value follows, whether it may be
// given more than once, and what it sets (an error for a value it refuses).
struct OptionRule {
  // Written without the leading dashes, as parse() looks it up.
  std::string_view name;
  bool takes_value;
  // When false, parse() refuses a second use of the same name, even with the same value.
  bool repeatable;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Flags that take
  // no value receive an empty string and ignore it.
  std::optional<ArgError> (*set)(Options& o, const std::string& value);
};

// The words are matched exactly, including case; a refused word leaves the color unchanged.
std::optional<ArgError> set_color(Options& o, const std::string& v) {
  if (v == "auto") o.color = Color::Auto;
  else if (v == "always") o.color = Color::Always;
  else if (v == "never") o.color = Color::Never;
  else return ArgError{"argument for --color must be auto, always, or never (was " + v + ")"};
  return std::nullopt;
}

// Once a format is set, output_format() returns it and no longer looks at `quiet`, whichever of
// the two options came first.
std::optional<ArgError> set_format(Options& o, const std::string& v) {
  if (v == "pretty") o.format = Format::Pretty;
  else if (v == "terse") o.format = Format::Terse;
  else if (v == "json") o.format = Format::Json;
  else if (v == "junit") o.format = Format::Junit;
  else return ArgError{"argument for --format must be pretty, terse, json or junit (was " + v + ")"};
  return std::nullopt;
}

// The whole command line of the harness; the parser knows no other names.
constexpr OptionRule kOptionRules[] = {
    {"exact", false, false, [](Options& o, const std::string&) -> std::optional<ArgError> { o.exact = true; return {}; }},
    {"nocapture", false, false,
     [](Options& o, const std::string&) -> std::optional<ArgError> { o.nocapture = true; return {}; }},
    {"no-capture", false, false,
     [](Options& o, const std::string&) -> std::optional<ArgError> { o.nocapture = true; return {}; }},
    {"show-output", false, false,
     [](Options& o, const std::string&) -> std::optional<ArgError> { o.show_output = true; return {}; }},
    {"list", false, false, [](Options& o, const std::string&) -> std::optional<ArgError> { o.list = true; return {}; }},
    {"quiet", false, false, [](Options& o, const std::string&) -> std::optional<ArgError> { o.quiet = true; return {}; }},
    {"help", false, false, [](Options& o, const std::string&) -> std::optional<ArgError> { o.help = true; return {}; }},
    {"version", false, false,
     [](Options& o, const std::string&) -> std::optional<ArgError> { o.version = true; return {}; }},
    {"ignored", false, false,
     [](Options& o, const std::string&) -> std::optional<ArgError> { o.ignored_only = true; return {}; }},
    // No case is ignored: nothing changes.
    {"include-ignored", false, false, [](Options&, const std::string&) -> std::optional<ArgError> { return {}; }},
    {"skip", true, true,
     [](Options& o, const std::string& v) -> std::optional<ArgError> { o.skips.push_back(v); return {}; }},
    {"logfile", true, false,
     [](Options& o, const std::string& v) -> std::optional<ArgError> { o.logfile = v; return {}; }},
    {"test-threads", true, false,
     [](Options& o, const std::string& v) { return parse_threads(v, o.threads); }},
    {"color", true, false, &set_color},
    {"format", true, false, &set_format},
};

// Only full names match, so a shortened option such as "--ign" is unrecognized. The pointer refers
// to the constant table and stays valid; null means no such option.
const OptionRule* rule_named(std::string_view name) {
  for (const OptionRule& rule : kOptionRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// Case matters in both modes. Without `exact` an empty pattern is found in every name, so an empty
// filter selects all cases and an empty skip removes all of them.
bool matches(const std::string& name, const std::string& pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string::npos;
}

}  // namespace

std::optional<ArgError> parse(const std::vector<std::string>& args, Options& o) {
  std::vector<std::string> seen;
  // Remembers names, not fields: "-q --quiet" is refused because both become "quiet", but
  // "--nocapture --no-capture" passes because the two spellings have separate rules.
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
    // An empty argument and a single "-" count as filters. After "--" everything does, so "--
    // --list" filters on the text "--list".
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
      // Splits at the first equals sign only: "--skip=a=b" gives the name "skip" and the value
      // "a=b". `has_value` tells "--skip=" with its empty value from "--skip", which takes the
      // next argument.
      if (std::size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      names.push_back(name);
    } else {
      // A cluster of short flags ("-qh"); the first unknown letter is the error.
      for (char c : a.substr(1)) {
        // The whole cluster is translated before any rule runs, so "-qx" fails on 'x' without
        // setting `quiet`. An equals sign is just another unknown letter here.
        std::optional<std::string> name = short_name(c);
        if (!name) return ArgError{"Unrecognized option: '" + std::string(1, c) + "'"};
        names.push_back(*name);
      }
    }
    // The order of the checks decides which error is shown: unknown name, unwanted value,
    // repetition, missing value, and last a value the setter refuses.
    for (const std::string& name : names) {
      const OptionRule* rule = rule_named(name);
      if (!rule) return ArgError{"Unrecognized option: '" + name + "'"};
      if (!rule->takes_value && has_value) return ArgError{"Option '" + name + "' does not take an argument"};
      if (!rule->repeatable) {
        if (auto e = once(name)) return e;
      }
      if (rule->takes_value && !has_value) {
        if (i + 1 >= args.size()) return ArgError{"Argument to option '" + name + "' missing"};
        // The next argument is taken whatever it looks like, so "--skip --exact" skips names
        // containing "--exact" and does not turn on exact matching. Advancing `i` keeps the outer
        // loop from reading it again.
        value = args[++i];
      }
      if (auto e = rule->set(o, value)) return e;
    }
  }
  return std::nullopt;
}

// A case needs to match one filter, if there are any, and no skip, so a skip wins over a filter.
// With filter "net" and skip "net_slow", "net_fast" runs and "net_slow" does not. `exact` applies
// to both lists.
bool selected(const Options& o, const Case& c) {
  if (o.ignored_only && !c.ignored) return false;
  const std::string name = c.name;
  if (!o.filters.empty() &&
      std::none_of(o.filters.begin(), o.filters.end(), [&](const auto& f) { return matches(name, f, o.exact); })) {
    return false;
  }
  return std::none_of(o.skips.begin(), o.skips.end(), [&](const auto& s) { return matches(name, s, o.exact); });
}

std::string usage_text(std::string_view program_name) {
  // Large enough for the text, the name and the terminating null, because the name replaces the
  // two characters of "%s".
  std::vector<char> usage(std::strlen(kUsage) + program_name.size() + 1);
  // The usage text is itself the format string, so a literal percent sign added to it must be
  // doubled. The name is copied into a std::string because a string_view need not end in a null.
  std::snprintf(usage.data(), usage.size(), kUsage, std::string(program_name).c_str());
  return usage.data();
}

}  // namespace qor::runner
