// The catalog and the setlist we write, opened by a spreadsheet program musicians really use:
// LibreOffice converts both workbooks to CSV, whose cells must be what we wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/core/catalog/setlist.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/core/catalog/workbook.hpp"

extern char** environ;

namespace kc = kestrune::core;
namespace fs = std::filesystem;

namespace {

using Table = std::vector<std::vector<std::string>>;

// Runs the program with its arguments (no shell); kills it after the time limit.
int run(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// RFC 4180 records; trailing empty fields are dropped so that column padding does not matter.
Table parse_csv(const std::string& text) {
  Table rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  auto end_row = [&] {
    row.push_back(field);
    field.clear();
    while (!row.empty() && row.back().empty()) row.pop_back();
    rows.push_back(row);
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n') {
      end_row();
    } else if (c != '\r') {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) end_row();
  return rows;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &local));
}

TEST(LibreOfficeReadsOurWorkbooks, CatalogAndSetlist) {
  std::string tmpl = (fs::temp_directory_path() / "kestrune-lo-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const fs::path audio = root / "总歌单";
  fs::create_directories(audio);
  for (auto name : {"夜曲 2.mp3", "Intro.WAV", "星空, \"live\".mp3"}) std::ofstream(audio / kc::path_from_text(name)) << "x";

  kc::CatalogPaths paths;
  paths.base_dir = root;
  paths.root_dir = audio;
  paths.audio_dirs = {audio};
  paths.catalog_path = audio / "catalogs" / "总歌单.xlsx";
  paths.show_path = audio / "setlists" / "本场演出.xlsx";
  paths.id_prefix = "T";
  paths.id_digits = 3;

  // Hand-edited fields of an earlier catalog, matched by path.
  {
    fs::create_directories(paths.catalog_path.parent_path());
    auto wb = kc::Workbook::create(paths.catalog_path);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    const std::vector<std::vector<std::string>> cells = {
        {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"},
        {"X1", "夜曲", "Nocturne", kc::path_to_text(audio / "夜曲 2.mp3"), "72", "F#m", "2", "慢一点"},
        {"X2", "Intro", "", kc::path_to_text(audio / "Intro.WAV"), "", "", "1", ""},
    };
    for (std::uint32_t r = 0; r < cells.size(); ++r) {
      for (std::uint16_t c = 0; c < cells[r].size(); ++c) ASSERT_TRUE(wb->write_text(*sheet, r, c, cells[r][c]).ok());
    }
    ASSERT_TRUE(kc::save_workbook(std::move(*wb), paths.catalog_path).ok());
  }

  auto report = kc::generate_master_catalog(paths);
  ASSERT_TRUE(report.ok()) << report.error().display();
  auto show = kc::generate_show_setlist(paths);
  ASSERT_TRUE(show.ok()) << show.error().display();

  const fs::path out = root / "csv";
  const fs::path profile = root / "lo-profile";
  fs::create_directories(out);
  int rc = run({"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore",
                "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                "--outdir", out.string(), paths.catalog_path.string(), paths.show_path.string()},
               std::chrono::seconds(180));
  ASSERT_EQ(rc, 0) << "soffice failed";

  // With the last option -1 every sheet goes to its own file named after the sheet.
  const Table catalog = parse_csv(slurp(out / "总歌单-总歌单.csv"));
  const Table expected_catalog = {
      {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"},
      {"T001", "Intro", "", kc::path_to_text(audio / "Intro.WAV"), "", "", "1"},
      {"T002", "星空, \"live\"", "", kc::path_to_text(audio / "星空, \"live\".mp3")},
      {"T003", "夜曲", "Nocturne", kc::path_to_text(audio / "夜曲 2.mp3"), "72", "F#m", "2", "慢一点"},
  };
  EXPECT_EQ(catalog, expected_catalog);

  const std::string date = today();
  const Table setlist = parse_csv(slurp(out / "本场演出-节目单.csv"));
  const Table expected_setlist = {
      {"场次名称", "本场_" + date},
      {"演出日期", date},
      {},
      {},
      {"序号", "歌曲ID", "歌名(可留空自动查表)", "本场备注"},
      {"1", "T001"},
      {"2", "T003"},
  };
  EXPECT_EQ(setlist, expected_setlist);

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
