/*
 * Writes a whole JUnit XML document in one go when the run ends, because the suite element gives
 * its counts before the first case. The three progress callbacks are therefore empty, and
 * run_finish produces the output from the outcome lists and totals passed to it. Case names are
 * looked up in the case table through each outcome's index, so both the table and the stream must
 * outlive the report.
 */
#include <algorithm>
#include <cstdio>

#include <qor/utf8.h>
#include "runner/report.h"

namespace qor::runner {

namespace {

// A JUnit XML document at the end of the run.
class JunitReport : public Report {
 public:
  JunitReport(std::ostream& out, std::span<const Case> cases, std::string suite_name)
      : out_(out), cases_(cases), suite_(xml(suite_name)) {}

  void run_start(std::size_t) override {}
  void case_start(const std::string&) override {}
  void case_result(const std::string&, const Outcome&, bool) override {}

  void run_finish(const std::vector<const Outcome*>& passed, const std::vector<const Outcome*>& failed,
                  const RunTotals& totals) override {
    std::vector<const Outcome*> all(passed);
    all.insert(all.end(), failed.begin(), failed.end());
    // The two lists arrive separately, so the joined one has to be sorted by name again. The
    // string_view matters: name is a const char*, and < on two of those would compare addresses.
    // Equal names come out in no fixed order.
    std::sort(all.begin(), all.end(), [&](const Outcome* a, const Outcome* b) {
      return std::string_view(cases_[a->index].name) < cases_[b->index].name;
    });
    out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ << "<testsuites>\n";
    // The constructor has already escaped suite_, so it is written as it is; a second xml() would
    // escape its ampersands again.
    out_ << "  <testsuite name=\"" << suite_ << "\" package=\"" << suite_ << "\" id=\"0\" errors=\"0\" failures=\""
         << totals.failed << "\" tests=\"" << all.size() << "\" skipped=\"0\" time=\"" << seconds(totals.seconds)
         << "\">\n";
    for (const Outcome* r : all) {
      out_ << "    <testcase classname=\"" << suite_ << "\" name=\"" << xml(cases_[r->index].name) << "\" time=\""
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
  // Without a newline, find gives npos and substr returns the whole text.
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
    const std::string text = replace_invalid_utf8(bytes);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Where char is signed, bytes from 0x80 up would be negative without this cast, pass the c <
      // 0x20 test below and be replaced.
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
            // Skips two bytes of the three-byte sequence; the loop's ++i skips the third.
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
  std::string suite_;
};

}  // namespace

std::unique_ptr<Report> make_junit_report(std::ostream& out, std::span<const Case> cases, std::string suite_name) {
  return std::make_unique<JunitReport>(out, cases, std::move(suite_name));
}

}  // namespace qor::runner
