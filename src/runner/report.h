// The events a report receives, and the interface every output format
// implements (report_text.cc, report_json.cc, report_junit.cc).
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.h"

namespace qor::runner {

// How one case ended.
struct Outcome {
  std::size_t index = 0;  // into the case table
  bool passed = false;
  std::string output;   // captured standard output and error
  std::string failure;  // why it failed
  double seconds = 0;
};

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

// pretty (a line per case) or terse (a character per case), as the harness prints them.
std::unique_ptr<Report> make_text_report(std::ostream& out, std::span<const Case> cases, bool terse, bool color,
                                         bool show_output);

// One JSON object per event and line.
std::unique_ptr<Report> make_json_report(std::ostream& out, bool show_output);

// A JUnit XML document at the end of the run; `suite_name` names the
// program it runs in.
std::unique_ptr<Report> make_junit_report(std::ostream& out, std::span<const Case> cases, std::string suite_name);

}  // namespace qor::runner
