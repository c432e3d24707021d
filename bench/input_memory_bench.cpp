// Peak memory and time of the readers of outside input on small hostile files, side by side with
// a benign file for the same reader (the anchor). Each read runs in a fresh child process (this
// program run again with --child), so that its peak resident set (ru_maxrss) is its own.
// Goal: under 256 MiB for every hostile case.
//
//   input_memory_bench [RUNS]      every case RUNS times (default 5): min/median/max, ratio to the anchor
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace core = kestrune::core;

namespace {

// ---------------------------------------------------------------------------------------------
// The child: one read, its outcome on stdout.

int child(const std::string& reader, const fs::path& path) {
  // Prints one short outcome and returns 0 whether or not the read succeeded, so the parent treats
  // only a crash or a nonzero exit as a failure; an unknown reader name returns 2, which the
  // parent reports as a died child.
  std::string outcome;
  if (reader == "catalog") {
    auto r = core::load_catalog(path);
    outcome = r ? std::to_string(r->size()) + " rows" : r.error().message();
  } else if (reader == "catalog_config") {
    auto r = core::load_catalog_config(path);
    outcome = r ? "read" : r.error().message();
  } else if (reader == "hotkey_config") {
    auto r = kestrune::pedal::load_hotkey_config(path);
    outcome = r ? "read" : "热键配置加载失败: " + r.error();
  } else {
    return 2;
  }
  // Only the first 160 bytes are printed, so a long error message stays on one report line; no
  // newline is added because the parent prints the text inside its own line.
  std::printf("%s", outcome.substr(0, 160).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The files.

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  // Reserving the final length up front lets the huge fillers, such as 16,000,000 copies of "<c/>"
  // (64 MB), be built without repeated regrowth.
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string rels(const std::string& body) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}
// The Type is the relationships namespace plus "/" plus the short type, e.g.
// ".../relationships/worksheet", which is how the package links the workbook to its sheet and
// shared strings.
std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRel + "/" + type + "\" Target=\"" + target + "\"/>";
}
std::string sheet_xml(const std::string& data) {
  return "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + data + "</sheetData></worksheet>";
}

// A one-sheet package written with libzip (deflated).
void write_package(const fs::path& path, const std::string& sheet, const std::string& shared) {
  // The five parts form a minimal package: the root relationship points at the workbook, and the
  // workbook's one sheet, "总歌单", is rId1, which resolves to sheet1.xml.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
                              "\"><sheets><sheet name=\"总歌单\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       rels(rel("rId1", "worksheet", "worksheets/sheet1.xml") + rel("rId2", "sharedStrings", "sharedStrings.xml"))},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", shared},
  };
  int err = 0;
  // ZIP_TRUNCATE overwrites any file left at the path; any libzip failure ends the whole program
  // with exit status 3.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::exit(3);
  for (const auto& [name, data] : parts) {
    // With freep 0, libzip neither copies nor frees the buffer and reads it only when zip_close
    // writes the archive, so `parts` must stay alive until after zip_close below, as it does here.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) std::exit(3);
  }
  if (zip_close(z) != 0) std::exit(3);
}

std::string sst(const std::string& items) { return "<sst xmlns=\"" + kMain + "\">" + items + "</sst>"; }

// A benign catalog of `rows` rows written with libxlsxwriter.
void write_catalog(const fs::path& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "总歌单");
  const char* headers[] = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
  for (int c = 0; c < 8; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), headers[c], nullptr);
  for (int i = 0; i < rows; ++i) {
    // Row 0 holds the headers, so data row i goes to sheet row i + 1.
    auto r = static_cast<lxw_row_t>(i + 1);
    const std::string n = std::to_string(i + 1);
    worksheet_write_string(ws, r, 0, ("S" + n).c_str(), nullptr);
    worksheet_write_string(ws, r, 1, ("歌曲 " + n + " 夜空").c_str(), nullptr);
    worksheet_write_string(ws, r, 2, ("Song " + n).c_str(), nullptr);
    worksheet_write_string(ws, r, 3, ("/music/show/" + n + ".mp3").c_str(), nullptr);
    // BPM cycles through 60 to 159.
    worksheet_write_number(ws, r, 4, 60 + i % 100, nullptr);
    worksheet_write_string(ws, r, 5, "Am", nullptr);
    // Only every third row gets a show order: i = 0, 3, 6 give 1, 2, 3, and the rows between get
    // 0.
    worksheet_write_number(ws, r, 6, i % 3 == 0 ? i / 3 + 1 : 0, nullptr);
    worksheet_write_string(ws, r, 7, ("note " + n).c_str(), nullptr);
  }
  workbook_close(wb);
}

void write_text(const fs::path& path, const std::string& head, const std::string& unit, std::size_t bytes,
                const std::string& tail) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  // The unit is repeated into a chunk of about 64 KiB, e.g. ",1" (2 bytes) repeated 32,768 times
  // gives exactly 65,536 bytes; a unit longer than that is used once.
  const std::string chunk = repeat(unit, std::max<std::size_t>(1, 65536 / unit.size()));
  // Whole chunks are written until at least `bytes` have gone out, so the body can overshoot by up
  // to one chunk.
  for (std::size_t n = 0; n < bytes; n += chunk.size()) out << chunk;
  out << tail;
}

// Each row is "T<i>,歌<i>,/m/<i>.mp3", three fields matching the three headers the CSV files are
// given.
std::string csv_rows(int from, int count) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    out += "T" + std::to_string(i) + ",歌" + std::to_string(i) + ",/m/" + std::to_string(i) + ".mp3\n";
  }
  return out;
}

struct Case {
  std::string name;
  std::string reader;
  fs::path hostile, anchor;
  bool budget = true;  // held to the 256 MiB goal; a case at the reader's own limits is shown only
};

std::vector<Case> write_cases(const fs::path& dir) {
  std::vector<Case> cases;
  // The four-field initializer leaves `budget` at its default of true; only the case patched after
  // being added is exempt.
  auto add = [&](std::string name, std::string reader, const char* hostile, const char* anchor) {
    cases.push_back({std::move(name), std::move(reader), dir / hostile, dir / anchor});
  };
  // An inline-string header cell needs no shared-strings entry, so the header row reads the same
  // whatever the shared-strings part holds.
  const std::string header = "<row><c t=\"inlineStr\"><is><t>歌曲ID</t></is></c></row>";
  write_catalog(dir / "benign.xlsx", 2000);  // about the size of the hostile workbooks
  // Every one of the 2,000 cells names shared string 0, so a 16 MiB string that deflates to little
  // would cost about 32 GB if each cell got its own copy.
  write_package(dir / "amplified.xlsx", sheet_xml(header + "<row>" + repeat("<c t=\"s\"><v>0</v></c>", 2000) + "</row>"),
                sst("<si><t>" + std::string(16u << 20, 'x') + "</t></si>"));
  add("one 16 MiB shared string named by 2,000 cells", "catalog", "amplified.xlsx", "benign.xlsx");
  // 30 rows of 100 cells give the 3,000 references named in the case, each to the same
  // 32,000-character string.
  write_package(dir / "budget.xlsx",
                sheet_xml(header + repeat("<row>" + repeat("<c t=\"s\"><v>0</v></c>", 100) + "</row>", 30)),
                sst("<si><t>" + std::string(32000, 'x') + "</t></si>"));
  add("32,000 characters named by 3,000 cells", "catalog", "budget.xlsx", "benign.xlsx");
  // This sheet has no header row, only 16,000,000 self-closing cells in one row.
  write_package(dir / "cells.xlsx", sheet_xml("<row>" + repeat("<c/>", 16'000'000) + "</row>"), sst(""));
  add("16 M empty cells in one row", "catalog", "cells.xlsx", "benign.xlsx");
  write_package(dir / "strings.xlsx", sheet_xml(header), sst(repeat("<si/>", 13'000'000)));
  add("13 M empty shared strings", "catalog", "strings.xlsx", "benign.xlsx");
  // Twelve million empty attributes on one element measure the XML parser's per-attribute cost.
  write_package(dir / "attributes.xlsx", sheet_xml("<row><c" + repeat(" a=\"\"", 12'000'000) + "/></row>"), sst(""));
  add("12 M attributes on one cell", "catalog", "attributes.xlsx", "benign.xlsx");
  // A gigabyte of spaces follows the closing worksheet tag; deflate shrinks it to a small entry
  // that inflates back to 1 GiB.
  write_package(dir / "bomb.xlsx", sheet_xml(header) + std::string(1u << 30, ' '), sst(""));
  add("a sheet that inflates to 1 GiB", "catalog", "bomb.xlsx", "benign.xlsx");

  // Shapes that once took quadratic time: a million empty CSV headers over a million records, a
  // workbook listing 200,000 sheets of which only the first is read. Goal: under 2 s each.
  {
    std::ofstream out(dir / "headers.csv", std::ios::binary);
    // "歌曲ID," then 1,000,000 commas then "素材路径" make 1,000,002 header fields, 1,000,000 of them
    // empty; each record below has two fields.
    out << "歌曲ID," << std::string(1'000'000, ',') << "素材路径\n";
    for (int i = 0; i < 1'000'000; ++i) out << "S" << i << ",\n";
  }
  write_text(dir / "small.csv", "歌曲ID,歌名,素材路径\n", csv_rows(0, 1000), 3'000'000, "");
  add("1,000,000 empty CSV headers over 1,000,000 records", "catalog", "headers.csv", "small.csv");
  {
    std::string list, wb_rels;
    // All 200,000 relationship ids point at the same sheet1.xml, so the archive stays small while
    // the sheet list is long, and the package has no shared-strings part.
    for (int i = 1; i <= 200'000; ++i) {
      const std::string n = std::to_string(i);
      list += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      wb_rels += rel("rId" + n, "worksheet", "worksheets/sheet1.xml");
    }
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))},
        {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><sheets>" + list +
                                "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels", rels(wb_rels)},
        {"xl/worksheets/sheet1.xml", sheet_xml(header)},
    };
    int err = 0;
    zip_t* z = zip_open((dir / "sheets.xlsx").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) std::exit(3);
    for (const auto& [name, data] : parts) {
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) std::exit(3);
    }
    if (zip_close(z) != 0) std::exit(3);
  }
  add("a workbook listing 200,000 sheets", "catalog", "sheets.xlsx", "benign.xlsx");
  // A sheet at the reader's limits: 8 Mi cells of numbers in a file of a few hundred KB.
  write_package(dir / "numbers.xlsx", sheet_xml(header + repeat("<row>" + repeat("<c><v>1</v></c>", 8) + "</row>", 1'048'575)),
                sst(""));
  // The header plus 1,048,575 rows make 1,048,576 rows; times 8 cells this is 8,388,600 cells,
  // just under 8 Mi.
  add("1,048,575 rows of 8 numbers (the cell limit; shown, not held to the goal)", "catalog", "numbers.xlsx",
      "benign.xlsx");
  // `back()` is the numbers case just added; its result is still printed, but all_within ignores
  // it.
  cases.back().budget = false;

  // CSV: 200 MB, against a benign catalog just under the limit.
  write_text(dir / "big.csv", "歌曲ID,歌名,素材路径\n", csv_rows(0, 1000), 200'000'000, "");
  // The CSV anchor is 60 MB of the same rows, so the ratio compares a file over the reader's limit
  // with one under it.
  write_text(dir / "benign.csv", "歌曲ID,歌名,素材路径\n", csv_rows(0, 1000), 60'000'000, "");
  add("a 200 MB CSV catalog", "catalog", "big.csv", "benign.csv");

  // The configuration files: 100 MB and 20 MB of numbers under an unknown key, against the
  // written defaults.
  const std::string config_head = R"({"catalog_file": "c", "show_file": "s", "x": [1)";
  // The config files end with "]}" after the repeated ",1" units, so they stay valid JSON whose
  // bulk is an array under the unknown key "x".
  write_text(dir / "big.catalog.json", config_head, ",1", 100'000'000, "]}");
  if (!core::save_catalog_config(core::default_catalog_config(), dir / "config.catalog.json")) std::exit(3);
  add("a 100 MB config.catalog.json", "catalog_config", "big.catalog.json", "config.catalog.json");
  // The most the strict reader is given: a file just under the limit, all small values.
  write_text(dir / "full.catalog.json", config_head, ",1", (std::size_t{1} << 20) - 65536 - 100, "]}");
  // Worked size: 1,048,576 − 65,536 − 100 = 982,940 requested bytes round up to 15 chunks of
  // 65,536, i.e. 983,040 bytes, plus a 47-byte head and "]}", giving 983,089 bytes and 491,521
  // numbers; the 65,536 subtracted covers the one-chunk overshoot.
  add("a config.catalog.json of 500,000 numbers, just under 1 MiB", "catalog_config", "full.catalog.json",
      "config.catalog.json");
  // The hotkey file uses the same unknown-key array shape, led by an "enabled" key.
  write_text(dir / "big.hotkey.json", R"({"enabled": false, "x": [1)", ",1", 20'000'000, "]}");
  if (!kestrune::pedal::save_hotkey_config(dir / "config.hotkey.json", kestrune::pedal::default_hotkey_config())) {
    std::exit(3);
  }
  add("a 20 MB config.hotkey.json", "hotkey_config", "big.hotkey.json", "config.hotkey.json");
  return cases;
}

// ---------------------------------------------------------------------------------------------
// The parent: every case in a fresh child, several times.

struct Sample {
  double mib = 0, ms = 0;
  std::string outcome;
};

Sample run_child(const std::string& reader, const fs::path& path) {
  // out[0] is the parent's read end and out[1] the child's write end; the child's stdout is
  // pointed at out[1] before exec.
  int out[2];
  if (::pipe(out) != 0) std::exit(4);
  auto start = std::chrono::steady_clock::now();
  // The child re-executes this same binary through /proc/self/exe with --child, so the read starts
  // in a new image and its ru_maxrss covers only that read.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl("/proc/self/exe", "input_memory_bench", "--child", reader.c_str(), path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closes its copy of the write end first; otherwise the read loop below would never
  // see end of file.
  Sample s;
  char buf[512];
  // Reading to end of file before waiting collects the whole outcome; end of file arrives once the
  // child exits and its write end closes.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) s.outcome.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // wait4 both reaps the child and fills `ru` with the child's own resource use, including its
  // peak resident set.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // The time includes fork, exec and program start-up, so it is the same fixed overhead for
  // hostile and anchor runs.
  s.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  s.mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // A signal such as SIGKILL from the kernel's out-of-memory handling, or a nonzero exit, replaces
  // whatever partial outcome was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    s.outcome = "CHILD DIED (" + std::string(WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status") + ")";
  }
  return s;
}

struct Spread {
  double min, median, max;
};
// The vector is taken by copy so sorting leaves the caller's samples in run order; it must not be
// empty, which runs ≥ 1 ensures.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count the median is the upper middle value, e.g. index 2 of 4.
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly four arguments with --child mark a child run, as run_child starts it; any other form
  // is a parent run.
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  // A RUNS argument that isn't a number reads as 0 and is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const fs::path dir = kestrune::test_support::make_temp_dir("kestrune-input-bench");
  const std::vector<Case> cases = write_cases(dir);

  std::printf("peak resident set (MiB) and time (ms) of one read in a fresh process, min/median/max of %d runs\n",
              runs);
  bool all_within = true;
  for (const auto& c : cases) {
    std::vector<double> mib, ms, anchor_mib, anchor_ms;
    std::string outcome, anchor_outcome;
    for (int i = 0; i < runs; ++i) {
      Sample h = run_child(c.reader, c.hostile);
      Sample a = run_child(c.reader, c.anchor);
      mib.push_back(h.mib), ms.push_back(h.ms), anchor_mib.push_back(a.mib), anchor_ms.push_back(a.ms);
      // Only the last run's answers are kept for printing.
      outcome = h.outcome, anchor_outcome = a.outcome;
    }
    Spread m = spread(mib), t = spread(ms), am = spread(anchor_mib), at = spread(anchor_ms);
    // The worst of all runs, not the median, must stay under 256 MiB.
    const bool within = m.max < 256.0;
    if (c.budget) all_within = all_within && within;
    // File sizes are shown in decimal kilobytes (divided by 1,000), while memory is in MiB.
    std::printf("\n%s (%.0f KB file)\n", c.name.c_str(), static_cast<double>(fs::file_size(c.hostile)) / 1000.0);
    std::printf("  hostile: %7.1f / %7.1f / %7.1f MiB   %7.1f / %7.1f / %7.1f ms   %s\n", m.min, m.median, m.max,
                t.min, t.median, t.max, within ? "within 256 MiB" : "OVER 256 MiB");
    std::printf("  anchor:  %7.1f / %7.1f / %7.1f MiB   %7.1f / %7.1f / %7.1f ms   (%s, %.0f KB)\n", am.min,
                am.median, am.max, at.min, at.median, at.max, c.anchor.filename().c_str(),
                static_cast<double>(fs::file_size(c.anchor)) / 1000.0);
    std::printf("  ratio of medians, hostile/anchor: memory %.2f, time %.2f\n", m.median / am.median,
                t.median / at.median);
    std::printf("  hostile answer: %s\n  anchor answer:  %s\n", outcome.c_str(), anchor_outcome.c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The exit status follows all_within: 1 if any held case went over.
  std::printf("\n%s\n", all_within ? "every hostile case within 256 MiB" : "SOME HOSTILE CASE OVER 256 MiB");
  return all_within ? 0 : 1;
}
