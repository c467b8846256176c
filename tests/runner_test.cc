/*
 * Tests of the case runner, made by calling runner::run on small fixed case tables and comparing
 * the exit status and the text it writes. Some case bodies note in mutex-guarded globals that they
 * ran; the local run() clears those before it hands the table, the arguments and two string
 * streams to the runner, and returns what came back as an Outcome. One group of tests checks
 * selection, order, threads, capture and bad arguments directly. Another replays numbered command
 * files from QOR_GOLDEN_DIR and compares the text, JSON and JUnit reports with stored ones, after
 * the elapsed times have been replaced by fixed text.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <mutex>
#include <regex>
#include <thread>

#include <qor/error.h>
#include "common/json_text.h"
#include "common/platform/fs.h"
#include "common/platform/system.h"
#include "runner/runner.h"
#include "test_support.h"

namespace qor {
namespace {

using runner::Case;
using runner::CaseKind;

// Shared state of the synthetic cases.
std::mutex g_mutex;
// One entry per recording case body, in the order the bodies ran. The tests read it without the
// lock, so they do that only after run() has returned.
std::vector<std::string> g_started;
// Only ever grows while cases run. Without the reset in run(), a second use of meets_others would
// find the count already at 3 and prove nothing.
int g_arrived = 0;
std::condition_variable g_cv;

// Takes the lock because case bodies may run on several runner threads at once.
void record(const char* name) {
  std::lock_guard hold(g_mutex);
  g_started.push_back(name);
}

// Two rows of kPassing share this body, so "alpha" can appear twice in g_started.
void passes_quietly() { record("alpha"); }
void passes_with_output() {
  record("beta");
  runner::out() << "beta says hello\n";
}
// Writes to both streams in turn and leaves the last line open. The expected report keeps the
// three texts in write order, ends the open line and sets a blank line before the message.
void fails_a_check() {
  record("gamma");
  runner::out() << "to stdout\n";
  runner::err() << "to stderr\n";
  runner::out() << "stdout again";
  // The first value is reported as the actual one and the second as the expected one, here
  // "actual: 2" and "expected: 1".
  runner::check_eq(std::int64_t{2}, std::int64_t{1}, "exactly one row");
}
// The hex escape ends at the backslash that follows it. A hex digit right after \xFF would be read
// as part of the same escape.
void prints_invalid_utf8() { runner::out() << "say \"\xFF\" & \\\n"; }
// The two parts are reported joined by a colon and a space.
void throws_fatal() { throw FatalError("Failed to create owlery directory", "Permission denied (os error 13)"); }
// An int has no what(), so the report can only say "uncaught exception of unknown type".
void throws_int() { throw 7; }

// Each of three cases waits until all three are running at once.
void meets_others() {
  // The wait below releases this lock while it sleeps, which is what lets the other cases get in
  // and count themselves.
  std::unique_lock hold(g_mutex);
  ++g_arrived;
  g_cv.notify_all();
  // The predicate covers spurious wakeups and the last arrival, which finds the count at 3 and
  // does not sleep. The time limit turns a runner that works one case at a time into a failed test
  // instead of a hang.
  if (!g_cv.wait_for(hold, std::chrono::seconds(10), [] { return g_arrived >= 3; })) {
    runner::fail("the cases did not run concurrently");
  }
}

constexpr runner::SourceLocation kHere{"runner_test.cc", 1, 1, 1, 2};

// Deliberately out of name order: the runner sorts.
constexpr std::array<Case, 3> kPassing = {{
    {.name = "beta_prints", .location = kHere, .body = &passes_with_output},
    {.name = "alpha_quiet", .location = kHere, .body = &passes_quietly},
    {.name = "gamma_quiet", .location = kHere, .body = &passes_quietly},
}};

// Two cases that pass and three ways to fail: a failed check, a FatalError and a thrown int. The
// letter prefixes double as filters: "a_" occurs in a_passes alone and "c_" in c_fails alone.
constexpr std::array<Case, 5> kMixed = {{
    {.name = "a_passes", .location = kHere, .body = &passes_quietly},
    {.name = "b_prints", .location = kHere, .body = &passes_with_output},
    {.name = "c_fails", .location = kHere, .body = &fails_a_check},
    {.name = "d_fatal", .location = kHere, .body = &throws_fatal},
    {.name = "e_throws", .location = kHere, .body = &throws_int},
}};

// The number of rows must equal the count that meets_others waits for. With fewer rows each case
// would run into its time limit.
constexpr std::array<Case, 3> kMeeting = {{
    {.name = "m1", .location = kHere, .body = &meets_others},
    {.name = "m2", .location = kHere, .body = &meets_others},
    {.name = "m3", .location = kHere, .body = &meets_others},
}};

// What one call of the runner left behind: its exit status and the full text of both streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs a table of any size under a fixed program name and version. The color flag is the caller's
// default, which a --color argument may override. The program name shows up in the JUnit
// expectations, so changing it here breaks them.
template <std::size_t N>
Outcome run(const std::array<Case, N>& cases, std::vector<std::string> args, bool color = false) {
  {
    // The lock is dropped before the runner starts. record() takes the same mutex, so holding it
    // across the run would block the first case that records.
    std::lock_guard hold(g_mutex);
    g_started.clear();
    g_arrived = 0;
  }
  std::ostringstream out, err;
  int status = runner::run(cases, args, out, err, color, "sync_prompt_render", "9.9.9");
  return {status, out.str(), err.str()};
}

// The summary line without its elapsed time.
std::string summary(const std::string& out) {
  // The matches point into the caller's string, so the captured part is copied out before
  // returning.
  std::smatch m;
  // The blank line after the summary has to be the end of the text. A mismatch is noted as a
  // failure and the function goes on.
  EXPECT_TRUE(std::regex_search(out, m, std::regex("\ntest result: (.*); finished in [0-9]+\\.[0-9]{2}s\n\n$")))
      << out;
  // After a failed search there are no groups, and the result is an empty string.
  return m.size() > 1 ? m[1].str() : "";
}

TEST(Runner, RunsEverythingInNameOrderOnOneThread) {
  // With a single thread the start order is fixed and can be compared as a list.
  Outcome r = run(kPassing, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 0);
  // Sorted by name the rows are alpha_quiet, beta_prints, gamma_quiet, whose bodies record alpha,
  // beta, alpha. Table order would have given beta, alpha, alpha.
  EXPECT_EQ(g_started, (std::vector<std::string>{"alpha", "beta", "alpha"}));
  // rfind with position 0 looks at the start of the text only, so a result of 0 means "starts
  // with". The same idiom is used further down.
  EXPECT_EQ(r.out.rfind("\nrunning 3 tests\n"
                        "test alpha_quiet ... ok\n"
                        "test beta_prints ... ok\n"
                        "test gamma_quiet ... ok\n"
                        "\ntest result: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(summary(r.out), "ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out");
  EXPECT_EQ(r.out.find("hello"), std::string::npos);  // passing output stays hidden
  EXPECT_EQ(r.err, "");
}

TEST(Runner, RunsCasesConcurrently) {
  // Three threads are the least that can pass, since each case holds its thread until the other
  // two have arrived. This also covers the form with an equals sign.
  Outcome r = run(kMeeting, {"--test-threads=3"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Runner, FiltersSkipsAndCountsFilteredOut) {
  struct FilterCase {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // the case lines expected, in order
    int filtered_out;
  };
  // Several filters select the union, and a skip then removes from it: "quiet" picks alpha_quiet
  // and gamma_quiet, "--skip alpha" leaves one, so 2 of 3 are filtered out. In each row the lines
  // and the filtered count add up to 3.
  const std::vector<FilterCase> cases = {
      {{"beta"}, {"beta_prints"}, 2},
      {{"alpha", "gamma"}, {"alpha_quiet", "gamma_quiet"}, 1},
      {{"quiet", "--skip", "alpha"}, {"gamma_quiet"}, 2},
      {{"--skip", "alpha", "--skip=gamma"}, {"beta_prints"}, 2},
      {{"--exact", "beta"}, {}, 3},
      {{"--exact", "beta_prints"}, {"beta_prints"}, 2},
      {{"Beta"}, {}, 3},
      {{"--", "--list"}, {}, 3},  // after "--" everything is a filter
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> args = c.args;
    // These go in front because anything after a "--" in the row would be taken as a filter.
    args.insert(args.begin(), {"--test-threads", "1"});
    Outcome r = run(kPassing, args);
    // A selection that matches no case still counts as success.
    EXPECT_EQ(r.status, 0);
    // The singular is used for exactly one case; zero gives "0 tests".
    std::string expected = "\nrunning " + std::to_string(c.lines.size()) + (c.lines.size() == 1 ? " test\n" : " tests\n");
    for (const auto& l : c.lines) expected += "test " + l + " ... ok\n";
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
    EXPECT_EQ(summary(r.out), "ok. " + std::to_string(c.lines.size()) + " passed; 0 failed; 0 ignored; 0 measured; " +
                                  std::to_string(c.filtered_out) + " filtered out");
  }
}

TEST(Runner, ReportsFailuresWithCapturedOutputAndGoesOn) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    Outcome r = run(kMixed, {"--test-threads", threads});
    EXPECT_EQ(r.status, 101);
    // With four threads the cases may end in any order, so each line is looked for on its own.
    for (const char* line : {"test a_passes ... ok\n", "test b_prints ... ok\n", "test c_fails ... FAILED\n",
                             "test d_fatal ... FAILED\n", "test e_throws ... FAILED\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    // This part is compared as one block even with four threads, because the failures are listed
    // in name order whatever order they ended in.
    EXPECT_NE(r.out.find("\nfailures:\n\n"
                         "---- c_fails stdout ----\n"
                         "to stdout\nto stderr\nstdout again\n"
                         "\nexactly one row\n  actual: 2\nexpected: 1\n\n"
                         "---- d_fatal stdout ----\n"
                         "\nFailed to create owlery directory: Permission denied (os error 13)\n\n"
                         "---- e_throws stdout ----\n"
                         "\nuncaught exception of unknown type\n\n"
                         "\nfailures:\n    c_fails\n    d_fatal\n    e_throws\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("beta says hello"), std::string::npos);
    EXPECT_EQ(summary(r.out), "FAILED. 2 passed; 3 failed; 0 ignored; 0 measured; 0 filtered out");
  }
}

TEST(Runner, NoCaptureWritesThrough) {
  ::testing::internal::CaptureStdout();
  Outcome r = run(kPassing, {"--nocapture", "beta"});
  // Taken before any expectation, so that a failure message printed by the test framework does not
  // end up in the captured text.
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 0);
  // The report goes to the string stream, so the real standard output holds the case's own text
  // and nothing more.
  EXPECT_EQ(console, "beta says hello\n");
}

TEST(Runner, ColorsOnlyWhereAskedOrOnATerminalWithCapturedOutput) {
  Outcome colored = run(kMixed, {"--color", "always", "--test-threads", "1", "a_", "c_"});
  EXPECT_NE(colored.out.find("test a_passes ... \x1b[32mok\x1b[0m\n"), std::string::npos);
  EXPECT_NE(colored.out.find("test c_fails ... \x1b[31mFAILED\x1b[0m\n"), std::string::npos);
  Outcome plain = run(kMixed, {"--color", "never", "a_"}, /*color=*/true);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  Outcome automatic = run(kMixed, {"a_"}, /*color=*/true);
  EXPECT_NE(automatic.out.find('\x1b'), std::string::npos);
  // Uncaptured output turns the automatic choice to plain even though the caller passed true.
  Outcome uncaptured = run(kMixed, {"--nocapture", "a_"}, /*color=*/true);
  EXPECT_EQ(uncaptured.out.find('\x1b'), std::string::npos);
}

// ---- the report, byte for byte as the reference harness prints it ----

void alpha_passes() {}
// The names, outputs and messages of these bodies are part of the stored reports, so a change here
// has to be matched there.
void beta_prints() { runner::out() << "hello from beta\n"; }
void gamma_fails() {
  runner::out() << "gamma says hi\n";
  runner::fail("gamma went wrong");
}

// The cases of tests/golden/reference_cases.rs.
constexpr std::array<Case, 3> kReference = {{
    {.name = "alpha_passes", .location = kHere, .body = &alpha_passes},
    {.name = "beta_prints", .location = kHere, .body = &beta_prints},
    {.name = "gamma_fails", .location = kHere, .body = &gamma_fails},
}};

std::string read_golden(const std::string& file) {
  // Binary mode keeps line ends as stored, which a comparison byte for byte needs.
  std::ifstream in(platform::path_from_utf8(std::string(QOR_GOLDEN_DIR) + "/" + file), std::ios::binary);
  // A file that cannot be opened fails the test but does not stop it; the caller gets an empty
  // string.
  EXPECT_TRUE(in) << file;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns "finished in 0.03s" into "finished in X.XXs". The surrounding words stay, so a change in
// them still shows.
std::string without_time(std::string text) {
  return std::regex_replace(text, std::regex("finished in [0-9]+\\.[0-9]{2}s"), "finished in X.XXs");
}

// One command line of the golden table: its id ("01"), the reference
// harness's exit status and the arguments.
struct GoldenCommand {
  std::string id;
  int status = 0;
  std::vector<std::string> args;
};

// Reads 01.cmd, 02.cmd and so on up to the first number that has no file. A gap in the numbering
// therefore cuts the list short, which the callers guard against with a minimum count.
std::vector<GoldenCommand> golden_commands() {
  std::vector<GoldenCommand> commands;
  for (int n = 1;; ++n) {
    GoldenCommand c;
    c.id = std::to_string(n);
    // Pads to two digits: 7 becomes "07", while 12 stays as it is.
    if (c.id.size() < 2) c.id.insert(0, 1, '0');
    if (!std::ifstream(platform::path_from_utf8(std::string(QOR_GOLDEN_DIR) + "/" + c.id + ".cmd"))) break;
    std::istringstream cmd(read_golden(c.id + ".cmd"));
    cmd >> c.status;
    // Reading the number leaves its line end in the stream. Unless it is skipped, the first
    // argument would be an empty string.
    cmd.ignore(1);
    // One argument per line, so spaces within an argument survive and an empty line is an empty
    // argument. The text "101\n--skip\na b\n" gives status 101 and the arguments "--skip" and "a
    // b".
    for (std::string arg; std::getline(cmd, arg);) c.args.push_back(arg);
    commands.push_back(std::move(c));
  }
  return commands;
}

std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += " " + a;
  return text;
}

TEST(RunnerReport, MatchesTheReferenceHarnessByteForByte) {
  const std::vector<GoldenCommand> commands = golden_commands();
  for (const GoldenCommand& c : commands) {
    SCOPED_TRACE(c.id + ":" + joined(c.args));
    Outcome r = run(kReference, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(without_time(r.out), read_golden(c.id + ".out"));
    EXPECT_EQ(r.err, read_golden(c.id + ".err"));
  }
  // An empty or shortened golden directory would otherwise pass, as the loop would have little or
  // nothing to compare.
  EXPECT_GE(commands.size(), 30u);
}

// The JSON and JUnit reports for the same command lines, each approved once
// and stored (times normalised): any change of a byte shows. With
// QOR_UPDATE_GOLDEN=1 the files are written instead (after a deliberate
// change of a format; review the diff).
// Cases on several threads end in any order: the JSON lines between the
// suite's first and last are put in name order (a case's own lines keep
// theirs).
std::string in_name_order(const std::string& json_lines) {
  std::vector<std::string> lines;
  std::istringstream in(json_lines);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  // The sort range leaves out the first and last line, which needs at least two lines to be valid
  // and three to matter.
  if (lines.size() > 2) {
    auto name_of = [](const std::string& line) {
      std::smatch m;
      return std::regex_search(line, m, std::regex("\"name\":\"([^\"]*)\"")) ? m[1].str() : std::string();
    };
    // Stability keeps a case's started line ahead of its result, since both have the same name as
    // key. A line without a name has the empty key and moves to the front of the range.
    std::stable_sort(lines.begin() + 1, lines.end() - 1,
                     [&](const std::string& a, const std::string& b) { return name_of(a) < name_of(b); });
  }
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

std::string report_record(const Outcome& r, bool json) {
  // A command line that ends in a text report (the format given after "--"
  // is a filter) carries its time as the text report does.
  std::string out = std::regex_replace(without_time(json ? in_name_order(r.out) : r.out),
                                       std::regex("\"exec_time\":[-+.eE0-9]+"), "\"exec_time\":X");
  // Replaces the seconds in the JUnit attributes, so time="0.003" becomes time="X". The leading
  // space keeps longer attribute names that end in "time" out of the match.
  out = std::regex_replace(out, std::regex(" time=\"[0-9]+\\.[0-9]{3}\""), " time=\"X\"");
  // Status and both streams go into one text, so a single stored file covers all three.
  return "status: " + std::to_string(r.status) + "\n--- stdout\n" + out + "--- stderr\n" + r.err;
}

TEST(RunnerReport, JsonAndJunitMatchTheirApprovedReports) {
  const bool update = platform::env_get("QOR_UPDATE_GOLDEN").text == "1";
  const std::vector<GoldenCommand> commands = golden_commands();
  for (const GoldenCommand& c : commands) {
    for (const char* format : {"json", "junit"}) {
      std::vector<std::string> with_format = c.args;
      // Appended last, so for a command with a "--" in it the two words become filters and the
      // report stays in text form.
      with_format.insert(with_format.end(), {"--format", format});
      SCOPED_TRACE(c.id + ":" + joined(with_format));
      const std::string record = report_record(run(kReference, with_format), std::string(format) == "json");
      const std::string file = c.id + "." + format;
      if (update) {
        // Nothing is compared in this mode, so the run passes whatever the reports contain.
        testing::write_text(platform::path_from_utf8(std::string(QOR_GOLDEN_DIR) + "/" + file), record);
      } else {
        EXPECT_EQ(record, read_golden(file));
      }
    }
  }
  EXPECT_GE(commands.size(), 30u);
}

TEST(RunnerReport, HelpShowsTheNameAsInvokedAndEveryOption) {
  std::ostringstream out, err;
  EXPECT_EQ(runner::run(kReference, {"--help"}, out, err, false, "./bin/sync_prompt_render", "9.9.9"), 0);
  // The usage line shows the path as it was given, unlike the JUnit suite name, which drops the
  // directory.
  EXPECT_EQ(out.str().rfind("Usage: ./bin/sync_prompt_render [OPTIONS] [FILTERS...]\n", 0), 0u) << out.str();
  for (const char* option : {"--include-ignored", "--ignored", "--list", "-h, --help", "--logfile PATH",
                             "--no-capture", "--test-threads", "--skip FILTER", "-q, --quiet", "--exact",
                             "--color auto|always|never", "--format pretty|terse|json|junit", "--show-output",
                             "--version"}) {
    EXPECT_NE(out.str().find(option), std::string::npos) << option;
  }
  // --version: the version and nothing else.
  std::ostringstream version, version_err;
  EXPECT_EQ(runner::run(kReference, {"--version"}, version, version_err, false, "sync_prompt_render", "9.9.9"), 0);
  EXPECT_EQ(version.str(), "9.9.9\n");
  // Every option the help names is accepted.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--include-ignored"}, {"--ignored"}, {"--list"}, {"--no-capture"}, {"--nocapture"},
           {"--test-threads", "2"}, {"--skip", "x"}, {"-q"}, {"--quiet"}, {"--exact"}, {"--color", "never"},
           {"--format", "json"}, {"--format", "junit"}, {"--show-output"}}) {
    // A filter that fits no reference case keeps gamma_fails from running. Its failure would give
    // 101 and hide whether the option itself was accepted.
    args.push_back("nothing-matches");
    std::ostringstream o, e;
    EXPECT_EQ(runner::run(kReference, args, o, e, false, "sync_prompt_render", "9.9.9"), 0) << args[0] << e.str();
  }
}

TEST(RunnerReport, JsonLinesCarryTheEventsAndCounts) {
  // One thread keeps the two events of a case next to each other, which the fixed indexes below
  // rely on.
  Outcome r = run(kReference, {"--format", "json", "--test-threads", "1"});
  EXPECT_EQ(r.status, 101);
  std::vector<Json> events;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::optional<Json> e = parse_strict_json(line);
    ASSERT_TRUE(e && e->is_object()) << line;
    events.push_back(*e);
  }
  // One line opens the suite, each of the three cases has a started and a result line, and one
  // line closes it: 1 + 3 * 2 + 1 = 8. This stops the test on a mismatch because the indexing
  // below needs the entries.
  ASSERT_EQ(events.size(), 8u) << r.out;
  EXPECT_EQ(events.front()["type"], "suite");
  EXPECT_EQ(events.front()["event"], "started");
  EXPECT_EQ(events.front()["test_count"], 3);
  EXPECT_EQ(events[1]["event"], "started");
  EXPECT_EQ(events[1]["name"], "alpha_passes");
  EXPECT_EQ(events[2]["event"], "ok");
  // Index 6 is the third case's result: one suite line, four lines for the two cases before it,
  // then its own started line at 5.
  EXPECT_EQ(events[6]["name"], "gamma_fails");
  EXPECT_EQ(events[6]["event"], "failed");
  // The failure message follows the captured output in the same field, without the blank line of
  // the text report.
  EXPECT_EQ(events[6]["stdout"], "gamma says hi\ngamma went wrong\n");
  const Json& end = events.back();
  EXPECT_EQ(end["type"], "suite");
  EXPECT_EQ(end["event"], "failed");
  EXPECT_EQ(end["passed"], 2);
  EXPECT_EQ(end["failed"], 1);
  EXPECT_EQ(end["ignored"], 0);
  EXPECT_EQ(end["measured"], 0);
  EXPECT_EQ(end["filtered_out"], 0);
  EXPECT_TRUE(end["exec_time"].is_number());
}

TEST(RunnerReport, JunitDocumentNamesEveryCaseAndItsFailure) {
  Outcome r = run(kReference, {"--format", "junit"});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("failures=\"1\" tests=\"3\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<testcase classname=\"sync_prompt_render\" name=\"alpha_passes\" time=\""), std::string::npos);
  // The message appears twice, as an attribute and as the element's text.
  EXPECT_NE(r.out.find("<failure type=\"assert\" message=\"gamma went wrong\">gamma went wrong</failure>"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<system-out>gamma says hi\n</system-out>"), std::string::npos) << r.out;
  const std::string end = "  </testsuite>\n</testsuites>\n";
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// One byte that is not UTF-8 in a case's output is one U+FFFD; the quotes,
// backslash and ampersand around it are escaped as in any other text.
TEST(RunnerReport, InvalidBytesInCapturedOutputAreReplacementCharacters) {
  static constexpr std::array<Case, 1> kInvalid = {{
      {.name = "prints_invalid", .location = kHere, .body = &prints_invalid_utf8},
  }};
  // The case passes, so its output is in the report only because of --show-output.
  Outcome json = run(kInvalid, {"--format", "json", "--show-output"});
  EXPECT_EQ(json.status, 0);
  // The three bytes are U+FFFD in UTF-8. They stand in an ordinary literal between two raw ones,
  // as a raw literal would keep the backslashes of the hex escapes as text.
  EXPECT_NE(json.out.find(R"("stdout":"say \")" "\xEF\xBF\xBD" R"(\" & \\\n")"), std::string::npos) << json.out;
  Outcome junit = run(kInvalid, {"--format", "junit", "--show-output"});
  EXPECT_EQ(junit.status, 0);
  // Here the quotes and the ampersand become entities, while the backslash and the line end stay
  // as they are.
  EXPECT_NE(junit.out.find("<system-out>say &quot;\xEF\xBF\xBD&quot; &amp; \\\n</system-out>"), std::string::npos)
      << junit.out;
}

TEST(RunnerReport, LogfileGetsTheReportAsWell) {
  testing::TempDir dir;
  const std::string log = platform::path_to_utf8(dir.path() / "report.txt");
  Outcome r = run(kReference, {"--logfile", log, "alpha"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::read_text(dir.path() / "report.txt"), r.out);
  // The parent directories do not exist, so the file cannot be created.
  Outcome bad = run(kReference, {"--logfile", platform::path_to_utf8(dir.path() / "no" / "such" / "dir.txt")});
  EXPECT_EQ(bad.status, 101);
  // This is the telling check: gamma_fails is not filtered out here and would give 101 by itself.
  EXPECT_EQ(bad.err.rfind("error: ", 0), 0u);
}

// A log file that cannot be written never silences the console: the report
// is there in full, the log file's error on standard error, and 101.
TEST(RunnerReport, AFailingLogfileLeavesTheConsoleReportWhole) {
  // On Linux /dev/full opens normally and refuses every write for lack of space, so the error
  // comes up while writing and not at the open.
  if (platform::windows_file_names() || !std::ifstream("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // The filter leaves one passing case, so the 101 expected below can only come from the log file.
  Outcome plain = run(kReference, {"--test-threads", "1", "alpha"});
  Outcome logged = run(kReference, {"--test-threads", "1", "--logfile", "/dev/full", "alpha"});
  EXPECT_EQ(logged.status, 101);
  EXPECT_EQ(summary(logged.out), summary(plain.out));
  EXPECT_EQ(logged.err, "error: cannot write the log file /dev/full\n");
}

// The JUnit suite is named after the program it runs in.
TEST(RunnerReport, JunitNamesTheProgram) {
  std::ostringstream out, err;
  EXPECT_EQ(runner::run(kReference, {"--format", "junit", "alpha"}, out, err, false, "./bin/other_suite", "9.9.9"), 0);
  EXPECT_NE(out.str().find("<testsuite name=\"other_suite\" package=\"other_suite\""), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("<testcase classname=\"other_suite\" name=\"alpha_passes\""), std::string::npos);
}

TEST(Runner, BadCommandLinesExit101BeforeAnyCase) {
  // Covers unknown options, a thread count that is zero, negative, not a number or left out,
  // options given twice, an unknown color, a value on a plain flag and a skip without its filter.
  const std::vector<std::vector<std::string>> bad = {
      {"--frobnicate"}, {"-x"}, {"--test-threads", "0"}, {"--test-threads", "x"}, {"--test-threads"},
      {"--test-threads=-1"}, {"--list", "--list"}, {"--test-threads", "1", "--test-threads", "2"},
      {"--color", "purple"}, {"--exact=yes"}, {"--skip"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Outcome r = run(kPassing, args);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    // Exactly one line end means the error is a single line with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // run() has just cleared the list and both bodies in kPassing record themselves, so an empty
    // list shows that no case ran.
    EXPECT_TRUE(g_started.empty());
  }
  Outcome help = run(kPassing, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(g_started.empty());
}

}  // namespace
}  // namespace qor
