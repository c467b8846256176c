// Uses the installed library: the envelope, the decision and an agent id.
#include <cstdio>

#include <qor/perch_path.h>
#include <qor/sync_prompt.h>

int main() {
  qor::SyncSettings settings;
  const bool due = qor::sync_prompt_due(settings, "2026-01-01T00:00:00Z", true);
  const bool refused = !qor::perch_components(".registry", std::nullopt, false).ok();
  std::printf("%zu %d %d\n", qor::sync_prompt_envelope().size(), due ? 1 : 0, refused ? 1 : 0);
  return 0;
}
