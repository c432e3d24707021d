// Master catalog sync over N audio files with an existing N-row catalog (the usual re-sync).
// Reports the median of the repetitions, the growth with N and the process's peak memory.
//
//   build/bin/catalog_sync_bench                      all sizes
//   build/bin/catalog_sync_bench --benchmark_filter=/10000
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "kestrune/core/catalog/catalog_sync.hpp"

namespace kc = kestrune::core;
namespace fs = std::filesystem;

namespace {

// One folder of N files per size, made once; the catalog of the first sync stays in place so
// every timed run reads an N-row catalog and writes a new one.
struct Fixture {
  fs::path root;
  kc::CatalogPaths paths;

  explicit Fixture(int n) {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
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

BENCHMARK_MAIN();
