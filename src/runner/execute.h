// Running the cases: selection, the worker pool and per-case output capture.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runner/options.h"
#include "runner/report.h"

namespace qor::runner {

// The indices of the cases the options select, in name order.
std::vector<std::size_t> select_cases(std::span<const Case> cases, const Options& o);

// Runs the chosen cases: one at a time on this thread when `threads` is 1,
// else on up to `threads` workers that take them in name order while this
// thread reports each case whole as it ends. With `capture` a case's output
// goes to its outcome instead of the console. The outcomes in the order the
// cases ended.
std::vector<Outcome> execute(std::span<const Case> cases, const std::vector<std::size_t>& chosen,
                             std::uint64_t threads, bool capture, Report& report);

}  // namespace qor::runner
