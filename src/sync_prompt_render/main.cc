// sync_prompt_render: runs the scenarios of the sync prompt render path and
// reports like a test harness (exit status 0 when all selected cases pass,
// 101 otherwise). See --help for the command line.
#include <array>

#include <qor/version.h>

#include "runner/runner.h"
#include "sync_prompt_render/scenarios.h"

namespace {

using qor::runner::Case;
using qor::runner::CaseKind;

// In name order. The locations are where each case was first declared.
constexpr std::array<Case, 3> kCases = {{
    {.name = "declined_fixture_delivers_nothing",
     .kind = CaseKind::IntegrationTest,
     .location = {"sync_prompt_render", 188, 4, 188, 37},
     .body = &qor::scenarios::declined_fixture_delivers_nothing},
    {.name = "enabled_fixture_delivers_nothing",
     .kind = CaseKind::IntegrationTest,
     .location = {"sync_prompt_render", 216, 4, 216, 36},
     .body = &qor::scenarios::enabled_fixture_delivers_nothing},
    {.name = "unset_fixture_delivers_one_envelope_to_perch_spool",
     .kind = CaseKind::IntegrationTest,
     .location = {"sync_prompt_render", 133, 4, 133, 54},
     .body = &qor::scenarios::unset_fixture_delivers_one_envelope_to_perch_spool},
}};

}  // namespace

int main(int argc, char** argv) {
  return qor::runner::run_main(kCases, argc, argv, "sync_prompt_render", qor::kVersion);
}
