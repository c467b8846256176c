// The runner's entry: reads the options (options.cc), picks the report
// format (report_*.cc), runs the cases (execute.cc) and gives the status.
#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "runner/execute.h"
#include "runner/options.h"
#include "runner/report.h"
#include "runner/tee.h"

namespace qor::runner {

namespace {

std::unique_ptr<Report> make_report(const Options& o, std::ostream& out, std::span<const Case> cases, bool color,
                                    std::string_view program_name) {
  switch (o.output_format()) {
    case Format::Json: return make_json_report(out, o.show_output);
    case Format::Junit:
      // The suite is named after the program, without its directory or ".exe".
      return make_junit_report(out, cases, platform::path_to_utf8(platform::path_from_utf8(program_name).stem()));
    case Format::Pretty:
    case Format::Terse: break;
  }
  return make_text_report(out, cases, o.output_format() == Format::Terse, color, o.show_output);
}

// Lists the chosen cases as the harness does.
void list_cases(std::ostream& out, std::span<const Case> cases, const std::vector<std::size_t>& chosen, bool quiet) {
  for (std::size_t i : chosen) out << cases[i].name << ": test\n";
  if (!quiet) {
    if (!chosen.empty()) out << "\n";
    out << chosen.size() << (chosen.size() == 1 ? " test" : " tests") << ", 0 benchmarks\n";
  }
}

// The exit status once everything is written. A report that could not be
// written (a closed pipe, a full disk) is no passing run, whatever the cases
// did; standard error says why in one line.
int ended(std::ostream& console, std::ostream& err, int status) {
  if (!console.good()) {
    err << "error: cannot write the report to standard output\n";
    status = 101;
  }
  err.flush();
  return err.good() ? status : 101;
}

}  // namespace

int run(std::span<const Case> cases, const std::vector<std::string>& args, std::ostream& console,
        std::ostream& err, bool color_auto, std::string_view program_name, std::string_view version) {
  Options o;
  if (auto e = parse(args, o)) {
    err << "error: " + e->message + "\n";
    err.flush();
    return 101;
  }
  if (o.help) {
    console << usage_text(program_name);
    console.flush();
    return ended(console, err, 0);
  }
  if (o.version) {
    console << version << "\n";
    console.flush();
    return ended(console, err, 0);
  }

  // The report goes to the console and, with --logfile, to the file as well.
  std::ofstream logfile;
  std::optional<TeeBuffer> tee;
  std::optional<std::ostream> teed;
  if (!o.logfile.empty()) {
    logfile.open(platform::path_from_utf8(o.logfile), std::ios::binary | std::ios::trunc);
    if (!logfile) {
      err << "error: cannot open the log file " + o.logfile + "\n";
      err.flush();
      return 101;
    }
    tee.emplace(console.rdbuf(), logfile.rdbuf());
    teed.emplace(&*tee);
  }
  std::ostream& out = teed ? *teed : console;
  int status = 0;

  const std::vector<std::size_t> chosen = select_cases(cases, o);
  if (o.list) {
    list_cases(out, cases, chosen, o.quiet);
  } else {
    // Colour only where a person reads the report as it comes: not when the
    // cases' own output is mixed into it.
    const bool color = o.color == Color::Always || (o.color == Color::Auto && color_auto && !o.nocapture);
    std::unique_ptr<Report> report = make_report(o, out, cases, color, program_name);
    const auto start = std::chrono::steady_clock::now();
    report->run_start(chosen.size());
    const std::uint64_t threads = o.threads ? o.threads : platform::available_cpus();
    const std::vector<Outcome> outcomes = execute(cases, chosen, threads, /*capture=*/!o.nocapture, *report);

    std::vector<const Outcome*> passed, failed;
    for (const auto& r : outcomes) (r.passed ? passed : failed).push_back(&r);
    auto by_name = [&](const Outcome* a, const Outcome* b) {
      return std::string_view(cases[a->index].name) < cases[b->index].name;
    };
    std::sort(passed.begin(), passed.end(), by_name);
    std::sort(failed.begin(), failed.end(), by_name);
    RunTotals totals{passed.size(), failed.size(), cases.size() - chosen.size(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    report->run_finish(passed, failed, totals);
    if (!failed.empty()) status = 101;
  }

  out.flush();
  if (tee) {
    logfile.close();
    if (tee->log_failed() || logfile.fail()) {
      err << "error: cannot write the log file " + o.logfile + "\n";
      status = 101;
    }
  }
  if (!out.good()) console.setstate(std::ios::badbit);
  return ended(console, err, status);
}

int run_main(std::span<const Case> cases, int argc, char** argv, std::string_view program_name,
             std::string_view version) {
  // Both streams carry the same bytes on every platform, and a closed console
  // must not kill the program in the middle of a case: the write fails
  // instead, every case's guards still run, and the run ends 101.
  platform::prepare_console_streams();
  const std::string name =
      argc > 0 && argv[0] != nullptr ? platform::program_name(argv[0]) : std::string(program_name);
  return run(cases, platform::command_line_args(argc, argv), std::cout, std::cerr,
             platform::stdout_is_color_terminal(), name, version);
}

}  // namespace qor::runner
