// What one render costs apart from the probe's fixed 500 ms wait: loading the
// settings, one registry lookup, one enqueue into the spool, and the save.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/sync_prompt.h"
#include "common/sync_settings.h"

namespace fs = std::filesystem;
using namespace qor;

namespace {

struct BenchHome {
  BenchHome() {
    path = fs::temp_directory_path() / ("render-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
    (void)platform::env_set("QOR_HOME", platform::path_to_utf8(path));
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The render's steps after the probe, for a due (Unset) state.
void BM_RenderWithoutProbe(benchmark::State& state) {
  BenchHome home;
  (void)save_sync_settings(SyncSettings{});
  for (auto _ : state) {
    SyncSettings settings = load_sync_settings();
    const std::string now = now_timestamp();
    if (!sync_prompt_due(settings, now, true)) state.SkipWithError("not due");
    deliver_to_agent("render-owl", kSyncPromptSender, sync_prompt_envelope());
    (void)save_sync_settings(sync_prompt_record(settings, now));
  }
}
BENCHMARK(BM_RenderWithoutProbe)->Unit(benchmark::kMillisecond);

void BM_SettingsLoadAndSave(benchmark::State& state) {
  BenchHome home;
  (void)save_sync_settings(SyncSettings{});
  for (auto _ : state) {
    SyncSettings s = load_sync_settings();
    benchmark::DoNotOptimize(save_sync_settings(s));
  }
}
BENCHMARK(BM_SettingsLoadAndSave)->Unit(benchmark::kMillisecond);

void BM_Decision(benchmark::State& state) {
  SyncSettings s;
  s.state = SyncState::RemindLater;
  s.remind_after_ts = "2025-06-01T10:00:00Z";
  for (auto _ : state) benchmark::DoNotOptimize(sync_prompt_due(s, "2025-06-01T10:00:01Z", true));
}
BENCHMARK(BM_Decision);

}  // namespace

BENCHMARK_MAIN();
