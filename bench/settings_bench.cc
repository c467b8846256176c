// Settings load + save of a large settings.json beside its floor: the same
// bytes read and parsed twice, dumped once and written once by the JSON
// library alone, plus the flush that crash safety costs. Prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "common/platform/env.h"
#include "common/platform/fs.h"
#include "common/sync_settings.h"

namespace fs = std::filesystem;
using namespace qor;
using Json = nlohmann::ordered_json;

namespace {

struct BenchHome {
  BenchHome() {
    path = fs::temp_directory_path() / ("settings-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
    (void)platform::env_set("QOR_HOME", platform::path_to_utf8(path));
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// About 1 MB of other features' settings around "sync": objects, arrays,
// strings with escapes and non-ASCII text, integers and doubles.
std::string large_settings_text() {
  Json doc = Json::object();
  doc["theme"] = "dark";
  Json projects = Json::array();
  for (int i = 0; i < 4500; ++i) {
    Json p = Json::object();
    p["name"] = "project-" + std::to_string(i);
    p["path"] = "/home/user/src/project-" + std::to_string(i) + "/w\u00e9rk";
    p["tags"] = Json::array({"alpha", "beta\n", i % 7});
    p["score"] = i * 0.37;
    p["count"] = i * 41;
    p["enabled"] = i % 2 == 0;
    p["notes"] = nullptr;
    projects.push_back(p);
  }
  doc["projects"] = projects;
  doc["sync"] = Json::object({{"state", "declined"}});
  return doc.dump(2);  // about 1.1 MB
}

void BM_OurLoadAndSave(benchmark::State& state) {
  BenchHome home;
  const std::string text = large_settings_text();
  (void)platform::write_file(home.path / "settings.json", text);
  for (auto _ : state) {
    SyncSettings s = load_sync_settings();
    benchmark::DoNotOptimize(save_sync_settings(s));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OurLoadAndSave)->Unit(benchmark::kMillisecond);

// Two reads and parses, one dump, one plain write: what any load + save of
// this file must at least do.
void BM_FloorTwoParsesOneDumpOneWrite(benchmark::State& state) {
  BenchHome home;
  const fs::path file = home.path / "settings.json";
  const std::string text = large_settings_text();
  (void)platform::write_file(file, text);
  for (auto _ : state) {
    Json first = Json::parse(platform::read_file(file).value());
    benchmark::DoNotOptimize(first);
    Json second = Json::parse(platform::read_file(file).value());
    second["sync"] = Json::object({{"state", "declined"}});
    (void)platform::write_file(file, second.dump(2));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorTwoParsesOneDumpOneWrite)->Unit(benchmark::kMillisecond);

// The price of crash safety for the same bytes: a crash-safe replacement
// minus a plain write.
void BM_CrashSafeReplace(benchmark::State& state) {
  BenchHome home;
  const fs::path file = home.path / "settings.json";
  const std::string text = large_settings_text();
  (void)platform::write_file(file, text);
  for (auto _ : state) benchmark::DoNotOptimize(platform::replace_file(file, text));
}
BENCHMARK(BM_CrashSafeReplace)->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  BenchHome home;
  const fs::path file = home.path / "settings.json";
  const std::string text = large_settings_text();
  for (auto _ : state) benchmark::DoNotOptimize(platform::write_file(file, text));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean time per iteration, and prints the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [&](const char* name) { return ms_.count(name) ? ms_[name] : 0.0; };
    const double ours = get("BM_OurLoadAndSave");
    const double floor = get("BM_FloorTwoParsesOneDumpOneWrite");
    const double flush = get("BM_CrashSafeReplace") - get("BM_PlainWrite");
    if (ours > 0 && floor > 0) {
      std::printf("\nload + save / floor:           %.2f\n", ours / floor);
      std::printf("load + save / (floor + flush): %.2f   (flush %.2f ms; target <= 1.15)\n",
                  ours / (floor + flush), flush);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
