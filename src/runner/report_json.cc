#include <nlohmann/json.hpp>

#include <qor/utf8.h>
#include "runner/report.h"

namespace qor::runner {

namespace {

using Json = nlohmann::ordered_json;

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
  // Captured bytes as JSON text: each byte that is not UTF-8 becomes U+FFFD,
  // the rest is escaped by the writer as any text.
  static std::string text_of(const std::string& bytes) { return replace_invalid_utf8(bytes); }

  void line(const Json& e) {
    out_ << e.dump() << "\n";
    out_.flush();
  }

  std::ostream& out_;
  bool show_output_;
};

}  // namespace

std::unique_ptr<Report> make_json_report(std::ostream& out, bool show_output) {
  return std::make_unique<JsonReport>(out, show_output);
}

}  // namespace qor::runner
