// How long one scan of the process list takes: the real list of this machine
// (refresh included), and a synthetic list of 1,000 names (matching only).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/game_watcher.hpp"
#include "platform/process_list.hpp"
#include "support/fixed_process_list.hpp"

namespace {

void BM_ScanRealProcessList(benchmark::State& state) {
  auto processes = tarrow::platform::make_system_process_list();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarrow::scan_running_games(*processes));
  }
  state.counters["processes"] = static_cast<double>(processes->names().size());
}
BENCHMARK(BM_ScanRealProcessList)->Unit(benchmark::kMicrosecond);

// 1,000 names of every length, none of them a game (the walk never stops
// early), a tenth of them of a length that must be compared byte by byte.
std::vector<std::string> synthetic_names() {
  std::vector<std::string> names;
  const char* stems[] = {"systemd",  "kworker/0:1", "bash",         "Xvfb",           "chromium",
                         "pipewire", "gnome-shell", "slaythespire", "leagueclientux", "subnauticazero"};
  for (int i = 0; i < 1000; ++i) names.push_back(std::string(stems[i % 10]) + std::to_string(i % 7));
  return names;
}

void BM_ScanSyntheticThousand(benchmark::State& state) {
  tarrow::testing::FixedProcessList processes(synthetic_names());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarrow::scan_running_games(processes));
  }
}
BENCHMARK(BM_ScanSyntheticThousand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
