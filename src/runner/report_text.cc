/*
 * Writes the report as the run proceeds, flushing after each step so that a reader sees progress
 * at once. run_start stores the total that the terse counter later prints, so it must come before
 * the first result. case_start and case_result together build one line in the pretty format, while
 * the terse format ignores the start and keeps its own column and count. run_finish adds the
 * optional output sections and the closing summary.
 */
#include <cstdio>

#include "runner/report.h"

namespace qor::runner {

namespace {

// With colour on, the text "ok" and code "32" become the escape for 32, then "ok", then the reset,
// which keeps the text after it uncoloured.
std::string paint(const std::string& text, const char* code, bool color) {
  return color ? std::string("\x1b[") + code + "m" + text + "\x1b[0m" : text;
}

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
    // The line has no newline yet, so without a flush the name could stay in the buffer while the
    // case runs.
    out_.flush();
  }

  void case_result(const std::string& name, const Outcome& r, bool started_shown) override {
    if (terse_) {
      terse_result(name, r.passed);
    } else {
      // If the start of this line was not shown, it is written now, so the result never stands
      // without its name.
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
      // The 87th dot on a line brings column_ to 87, which prints the count and resets the column
      // to 0.
      if (column_ % kMaxColumn == kMaxColumn - 1) progress();
      return;
    }
    // Ends a line of dots that is still open before the name is written. After 3 passes out of 10
    // this prints 3/10, and only then is the failing case counted, as the fourth.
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
      // Output that does not end in a newline gets one, so that what follows starts on a line of
      // its own.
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

}  // namespace

std::unique_ptr<Report> make_text_report(std::ostream& out, std::span<const Case> cases, bool terse, bool color,
                                         bool show_output) {
  return std::make_unique<TextReport>(out, cases, terse, color, show_output);
}

}  // namespace qor::runner
