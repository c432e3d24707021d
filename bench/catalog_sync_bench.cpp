// Master catalog sync over N audio files with an existing N-row catalog (the usual re-sync).
// Reports the median of the repetitions, the growth with N and the process's peak memory, then
// the time per song at 5,000, 50,000 and 150,000 files (min/median/max of 3 syncs each) and the
// ratio of each median per song to the 5,000-file one. Goal: every sync succeeds, ratios within
// 1.3.
//
//   build/bin/catalog_sync_bench                      all sizes, then the linearity lines
//   build/bin/catalog_sync_bench --benchmark_filter=/10000
//   build/bin/catalog_sync_bench --linearity-only     the linearity lines alone
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kc = kestrune::core;
namespace fs = std::filesystem;

namespace {

// One folder of N files per size, made once; the catalog of the first sync stays in place so
// every timed run reads an N-row catalog and writes a new one.
struct Fixture {
  fs::path root;
  kc::CatalogPaths paths;

  explicit Fixture(int n) {
    root = kestrune::test_support::make_temp_dir("kestrune-bench");
    fs::path audio = root / "总歌单";
    fs::create_directories(audio);
    // The sync looks at names only, so empty files stand in for the audio.
    for (int i = 0; i < n; ++i) {
      std::string name = (i % 3 == 0 ? "Song " : i % 3 == 1 ? "0" : "歌曲 ") + std::to_string(i) +
                         (i % 2 ? ".mp3" : ".WAV");
      std::ofstream(audio / name);
    }
    paths.base_dir = root;
    paths.root_dir = audio;
    paths.audio_dirs = {audio};
    paths.catalog_path = audio / "catalogs" / "总歌单.xlsx";
    paths.show_path = audio / "setlists" / "本场演出.xlsx";
    paths.id_prefix = "T";
    paths.id_digits = 3;
    auto first = kc::generate_master_catalog(paths);
    if (!first.ok() || first->count != static_cast<std::uint64_t>(n)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

void BM_CatalogSync(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture& f = fixture(n);
  for (auto _ : state) {
    auto report = kc::generate_master_catalog(f.paths);
    if (!report.ok()) {
      state.SkipWithError(report.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(report->count);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(BM_CatalogSync)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  const bool only_linearity = argc == 2 && std::string(argv[1]) == "--linearity-only";
  if (!only_linearity) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::printf("time per song of one re-sync (min / median / max of 3), ratio of medians to 5,000 files\n");
  double base = 0;
  for (int n : {5000, 50000, 150000}) {
    Fixture& f = fixture(n);
    std::vector<double> us;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto report = kc::generate_master_catalog(f.paths);
      auto t1 = std::chrono::steady_clock::now();
      if (!report.ok() || report->count != static_cast<std::uint64_t>(n)) {
        std::printf("%d files: SYNC FAILED: %s\n", n, report.ok() ? "wrong count" : report.error().display().c_str());
        return 1;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
    }
    std::sort(us.begin(), us.end());
    if (base == 0) base = us[1];
    std::printf("%6d files: %.2f / %.2f / %.2f us per song, ratio %.2f, peak RSS %.1f MiB\n", n, us[0], us[1], us[2],
                us[1] / base, peak_rss_mib());
  }
  return 0;
}
