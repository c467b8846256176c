/*
 * Runs the sync prompt render against a prepared temporary home, once for each settings state, and
 * checks both the outcome it returns and the rows it leaves in the agent's spool. Declined and
 * Enabled share one helper because they expect the same nothing; Unset expects one row and also
 * looks into its body. Each scenario holds the home lock throughout, since QOR_HOME is shared by
 * the process.
 */
#include "sync_prompt_render/scenarios.h"

#include <cstdint>
#include <string>

#include <qor/sync_prompt.h>
#include "runner/runner.h"
#include "sync_prompt_render/fixtures.h"

namespace qor::scenarios {

namespace {

// A state that must deliver nothing: the render reports NotDelivered and the
// agent's spool gets no prompt row.
void expect_nothing_delivered(const char* agent_id, SyncState state, const char* outcome_message,
                              const char* rows_message) {
  std::lock_guard hold(home_lock());  // guards end in reverse: override, home, lock
  TempHome home;
  HomeOverride override_home(home.path());
  // The perch is live here too, as in the Unset scenario, so the settings state is what differs.
  write_live_perch(home.path(), agent_id);
  write_sync_settings(state);
  const RenderOutcome outcome = render_sync_prompt(agent_id);
  runner::check_eq(outcome, RenderOutcome::NotDelivered, outcome_message);
  runner::check_eq(count_prompt_rows(home.path(), agent_id), std::int64_t{0}, rows_message);
}

}  // namespace

void declined_fixture_delivers_nothing() {
  expect_nothing_delivered("render-owl-declined", SyncState::Declined, "Declined must NOT deliver",
                           "Declined state must enqueue ZERO psyche-sync-prompt rows");
}

void enabled_fixture_delivers_nothing() {
  expect_nothing_delivered("render-owl-enabled", SyncState::Enabled, "Enabled must NOT deliver",
                           "Enabled state must enqueue ZERO psyche-sync-prompt rows");
}

void unset_fixture_delivers_one_envelope_to_perch_spool() {
  // Asked before the lock is taken, so a slow gh does not hold up other scenarios. The plain
  // return makes a skipped case end without a failure.
  if (!gh_installed()) {
    runner::err() << "skip: gh not installed on test runner (Unset render path requires gh present)\n";
    return;
  }
  const char* agent_id = "render-owl";
  std::lock_guard hold(home_lock());
  TempHome home;
  HomeOverride override_home(home.path());
  write_live_perch(home.path(), agent_id);
  write_sync_settings(SyncState::Unset);
  // Shows that the count of 1 below comes from this render: 0 before, 1 after.
  runner::check_eq(count_prompt_rows(home.path(), agent_id), std::int64_t{0},
                   "precondition: spool must be empty before delivery");
  runner::check_eq(render_sync_prompt(agent_id), RenderOutcome::Delivered, "Unset + gh present must Deliver");
  runner::check_eq(count_prompt_rows(home.path(), agent_id), std::int64_t{1},
                   "exactly one psyche-sync-prompt spool row must land on the live perch");
  const std::optional<std::string> body = latest_prompt_body(home.path(), agent_id);
  // runner::fail does not return, so the body can be dereferenced from here on.
  if (!body) runner::fail("psyche-sync-prompt body must be present in the spool");
  if (body->find("<qor-psyche-sync-prompt>") == std::string::npos) {
    runner::fail("body must carry the <qor-psyche-sync-prompt> envelope; got: " + *body);
  }
  // Both tags have to occur, though their order is not checked.
  if (body->find("<instructions>") == std::string::npos || body->find("</instructions>") == std::string::npos) {
    runner::fail("body must carry a self-contained <instructions> element; got: " + *body);
  }
}

}  // namespace qor::scenarios
