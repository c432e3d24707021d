// load_catalog on master catalogs of 1,000 to 20,000 rows of 8 columns written with libxlsxwriter,
// plus the median time of the 5,000-row load and the peak memory of the whole run.
//
//   catalog_load_bench                              the benchmarks, then the summary line
//   catalog_load_bench --write-workbook F [ROWS]    writes the 5,000-row (or ROWS-row) workbook to F
//   catalog_load_bench --load F                     one load_catalog of F: rows, ms, peak RSS
//                                                   (catalog_load_vs_libreoffice.sh times it whole)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kMainRows = 5000;

// The row count behind the summary line's median and early peak memory, and the default size for
// --write-workbook.
bool write_catalog(const fs::path& path, int rows) {
  // libxlsxwriter writes the file only at workbook_close, so success depends on both this call and
  // the close at the end.
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) return false;
  lxw_worksheet* ws = workbook_add_worksheet(wb, "总歌单");
  const char* headers[] = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
  // Row 0 holds the eight headers, so data row i lands in sheet row i + 1 and its ID is "S%04d" of
  // i + 1, e.g. S0001 for i = 0.
  for (int c = 0; c < 8; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  const char* keys[] = {"C", "G", "Am", "F#m", "Eb"};
  char buf[256];
  for (int i = 0; i < rows; ++i) {
    auto r = static_cast<lxw_row_t>(i + 1);
    std::snprintf(buf, sizeof buf, "S%04d", i + 1);
    worksheet_write_string(ws, r, 0, buf, nullptr);
    // Every text mixes Chinese and Latin letters, as LibreOffice then stores it in rich-text runs.
    std::snprintf(buf, sizeof buf, "歌曲 %d 夜空 Night", i + 1);
    worksheet_write_string(ws, r, 1, buf, nullptr);
    std::snprintf(buf, sizeof buf, "Song number %d 夜", i + 1);
    worksheet_write_string(ws, r, 2, buf, nullptr);
    std::snprintf(buf, sizeof buf, "/home/musician/Music/演出素材/第%d首 - Song %d.mp3", i + 1, i + 1);
    worksheet_write_string(ws, r, 3, buf, nullptr);
    // BPM runs from 80 to 169, with 0.5 added on every fourth row: i = 4 gives 84.5, and i = 5
    // gives 85.
    worksheet_write_number(ws, r, 4, 80 + i % 90 + (i % 4 == 0 ? 0.5 : 0.0), nullptr);
    std::snprintf(buf, sizeof buf, "%s 调", keys[i % 5]);
    worksheet_write_string(ws, r, 5, buf, nullptr);
    // Only every tenth row gets a show number (i = 0 gives 1, i = 10 gives 2), and only every
    // third row gets a note. The other cells stay empty, so the reader also meets sparse columns.
    if (i % 10 == 0) worksheet_write_number(ws, r, 6, i / 10 + 1, nullptr);
    if (i % 3 == 0) worksheet_write_string(ws, r, 7, "现场加长前奏 extended intro", nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}

fs::path g_dir;
// Caches one workbook per row count, so each size is written once for all benchmark runs and the
// summary.
std::map<int, fs::path> g_books;

// On a failed write the path is still cached and returned, so the loads that follow fail and the
// benchmark skips with an error. The returned reference stays valid because std::map entries do
// not move when others are added.
const fs::path& book(int rows) {
  auto it = g_books.find(rows);
  if (it != g_books.end()) return it->second;
  fs::path p = g_dir / ("catalog_" + std::to_string(rows) + ".xlsx");
  if (!write_catalog(p, rows)) std::fprintf(stderr, "cannot write %s\n", p.c_str());
  return g_books[rows] = p;
}

void BM_LoadCatalog(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const fs::path& p = book(rows);
  for (auto _ : state) {
    auto r = kestrune::core::load_catalog(p);
    // The header row is not counted, so a correct load returns exactly `rows` entries.
    if (!r.ok() || r.value().size() != static_cast<std::size_t>(rows)) {
      state.SkipWithError("load_catalog failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  // The N feeds the oN fit across the four sizes, and items processed reports rows per second.
  state.SetComplexityN(rows);
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadCatalog)->Arg(1000)->Arg(kMainRows)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

double median_ms(const fs::path& p, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kestrune::core::load_catalog(p);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Sorting and taking the middle index gives the median. With 31 runs it is index 15, the 16th
  // fastest.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--write-workbook") == 0) {
    // std::atoi gives 0 for a non-numeric ROWS, which writes a header-only workbook.
    return write_catalog(argv[2], argc == 4 ? std::atoi(argv[3]) : kMainRows) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = kestrune::core::load_catalog(argv[2]);
    auto t1 = std::chrono::steady_clock::now();
    struct rusage ru {};
    // Read after the load, so the peak includes it. ru_maxrss is in KiB on Linux, hence the
    // division by 1024 for MiB.
    getrusage(RUSAGE_SELF, &ru);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return 1;
    }
    std::printf("%zu rows, %.1f ms, peak RSS %.1f MiB\n", r.value().size(),
                std::chrono::duration<double, std::milli>(t1 - t0).count(), ru.ru_maxrss / 1024.0);
    return 0;
  }

  // The temporary directory is made only in benchmark mode, since the two single-run modes take
  // their path from the command line.
  g_dir = kestrune::test_support::make_temp_dir("kestrune-load-bench");

  // Peak memory of the 5,000-row load alone, before the larger benchmarks raise it.
  const fs::path& main_book = book(kMainRows);
  double median = median_ms(main_book, 31);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  long peak_5000_kib = ru.ru_maxrss;

  // Initialize strips the library's own flags from argv, and it runs after the 5,000-row median so
  // that figure is taken on its own.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // This second reading includes the 20,000-row load, so it is the peak of the whole run.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("load_catalog, %d rows x 8 columns (%.0f KiB workbook): median %.2f ms over 31 runs (target < 25 ms); "
              "peak RSS %.1f MiB after it, %.1f MiB after all benchmarks\n",
              kMainRows, static_cast<double>(fs::file_size(main_book)) / 1024.0, median, peak_5000_kib / 1024.0,
              ru.ru_maxrss / 1024.0);
  std::error_code ec;
  // Passing the error_code keeps a failed cleanup from throwing at exit.
  fs::remove_all(g_dir, ec);
  return 0;
}
