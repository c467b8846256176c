/*
 * Turns a table of cases into outcomes: it picks and sorts indices into the table, runs each
 * chosen body behind exception handlers and hands each result to the report. Text written through
 * out() and err() follows a per-thread pointer, so cases on different workers fill separate
 * buffers. Workers share an atomic counter for claiming cases and a locked queue for finished
 * outcomes, while the report is called only from the thread that entered execute().
 */
#include "runner/execute.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <queue>
#include <sstream>
#include <string_view>
#include <thread>

#include <qor/error.h>

namespace qor::runner {

namespace {

// The capture buffer of the case running on this thread, if any.
thread_local std::ostringstream* tl_capture = nullptr;

// The capture pointer refers to a buffer local to this call, so it is cleared before the return. A
// thread that the case itself starts has its own null pointer, and its output goes to the console.
Outcome run_case(const Case& c, std::size_t index, bool capture) {
  Outcome r;
  r.index = index;
  std::ostringstream buffer;
  tl_capture = capture ? &buffer : nullptr;
  const auto start = std::chrono::steady_clock::now();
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
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  tl_capture = nullptr;
  if (c.should_fail) {  // no case of this program expects a failure; honoured all the same
    r.passed = !r.passed;
    if (!r.passed) r.failure = "case did not fail as expected";
  }
  r.output = buffer.str();
  return r;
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

std::vector<std::size_t> select_cases(std::span<const Case> cases, const Options& o) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (selected(o, cases[i])) chosen.push_back(i);
  }
  // The sort is stable, so cases with equal names keep their table order.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [&](std::size_t a, std::size_t b) { return std::string_view(cases[a].name) < cases[b].name; });
  return chosen;
}

// A nonempty choice needs `threads` of at least 1: with 0 no worker starts and the reporting loop
// waits for an outcome that never comes.
std::vector<Outcome> execute(std::span<const Case> cases, const std::vector<std::size_t>& chosen,
                             std::uint64_t threads, bool capture, Report& report) {
  std::vector<Outcome> outcomes;
  if (threads == 1) {
    for (std::size_t i : chosen) {
      report.case_start(cases[i].name);
      outcomes.push_back(run_case(cases[i], i, capture));
      report.case_result(cases[i].name, outcomes.back(), /*started_shown=*/true);
    }
    return outcomes;
  }
  // Workers take the cases in name order; this thread reports each case
  // whole as it ends.
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable done_cv;
  std::queue<Outcome> done;
  auto worker = [&] {
    for (;;) {
      // Each fetch claims a different position. With 3 cases and 2 workers the counter ends at 5,
      // since each worker draws one number past the end before it returns.
      std::size_t k = next.fetch_add(1);
      if (k >= chosen.size()) return;
      Outcome r = run_case(cases[chosen[k]], chosen[k], capture);
      std::lock_guard hold(m);
      done.push(std::move(r));
      done_cv.notify_one();
    }
  };
  std::vector<std::thread> pool;
  const auto workers = static_cast<std::size_t>(std::min<std::uint64_t>(threads, chosen.size()));
  for (std::size_t t = 0; t < workers; ++t) pool.emplace_back(worker);
  for (std::size_t reported = 0; reported < chosen.size(); ++reported) {
    std::unique_lock hold(m);
    done_cv.wait(hold, [&] { return !done.empty(); });
    Outcome r = std::move(done.front());
    done.pop();
    // Released before reporting, so workers can queue outcomes while the report writes.
    hold.unlock();
    report.case_result(cases[r.index].name, r, /*started_shown=*/false);
    outcomes.push_back(std::move(r));
  }
  for (auto& t : pool) t.join();
  return outcomes;
}

}  // namespace qor::runner
