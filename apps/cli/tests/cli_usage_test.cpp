// The console driver's word on its command line: exit statuses and the form of its answers for a
// table of good and bad invocations of the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;

fs::path cli_binary() {
  // The test programs and the console driver land in the same bin/ folder.
  return fs::read_symlink("/proc/self/exe").parent_path() / "kestrune-cli";
}

using test_support::write_file;
using Outcome = test_support::Ran;

class CliUsageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
    root = test_support::make_temp_dir("kestrune-cli-usage");
    base = root / "base";
    audio = root / "audio";
    fs::create_directories(audio);
    write_file(base / "config.catalog.json",
               "{\n  \"audio_dirs\": [\"" + audio.string() + "\"],\n"
               "  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n"
               "  \"show_file\": \"setlists/本场演出.xlsx\"\n}");
    // A short valid WAV (0.1 s of 8 kHz mono silence).
    test_support::write_silent_wav(audio / "01 晨光.wav", 100, 8000);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs the program with `args` and `input` on standard input, in a private HOME.
  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{cli_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto env = test_support::environment_with(
        {{"HOME", (root / "home").string()}, {"XDG_DATA_HOME", std::nullopt}, {"SDL_AUDIODRIVER", "dummy"}});
    Outcome o = test_support::run(argv, {.input = input, .env = env, .limit = std::chrono::seconds(60)});
    if (o.timed_out) ADD_FAILURE() << "no exit within 60 s";
    return o;
  }

  // Relative workbook names lie in the first audio folder.
  fs::path catalog() const { return audio / "catalogs" / "总歌单.xlsx"; }
  fs::path setlist() const { return audio / "setlists" / "本场演出.xlsx"; }

  // The catalog with the columns 歌曲ID, 歌名, 素材路径 and 演出序号, one row of texts each.
  void write_catalog(const std::vector<std::vector<std::string>>& rows) {
    fs::create_directories(catalog().parent_path());
    auto wb = core::WorkbookWriter::create(catalog());
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    const std::vector<std::string> head = {"歌曲ID", "歌名", "素材路径", "演出序号"};
    for (std::uint16_t c = 0; c < head.size(); ++c) ASSERT_TRUE(wb->write_text(*sheet, 0, c, head[c]).ok());
    for (std::uint32_t r = 0; r < rows.size(); ++r) {
      for (std::uint16_t c = 0; c < rows[r].size(); ++c) {
        ASSERT_TRUE(wb->write_text(*sheet, r + 1, c, rows[r][c]).ok());
      }
    }
    ASSERT_TRUE(core::save_workbook(std::move(*wb), catalog()).ok());
  }

  fs::path root, base, audio;
};

std::vector<std::string> with_base(const fs::path& base, std::vector<std::string> args) {
  args.insert(args.begin(), {"--base", base.string()});
  return args;
}

// Every command given a word it does not take, and every malformed command line: usage on
// stderr, exit 2, nothing on stdout, nothing written.
TEST_F(CliUsageTest, BadUsageExitsTwoAndDoesNothing) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--base"},
      {"--base", base.string()},
      {"--base", base.string(), "--base", base.string(), "sync"},
      {"--base", base.string(), "nonesuch"},
      {"--base", base.string(), "sync", "surplus"},
      {"--base", base.string(), "sync", "--base", base.string()},
      {"--base", base.string(), "paths", "x"},
      {"--base", base.string(), "build", "x"},
      {"--base", base.string(), "show", "x"},
      {"--base", base.string(), "pedal", audio.string(), "x"},
      {"--base", base.string(), "help", "x"},
      {"sync", "--base", base.string()},
  };
  for (const auto& args : bad) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    SCOPED_TRACE("kestrune-cli" + shown);
    Outcome o = run(args, "status\nquit\n");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err.rfind("usage: kestrune-cli [--base DIR] ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(catalog()));
    EXPECT_FALSE(fs::exists(setlist()));
  }
}

TEST_F(CliUsageTest, HelpPrintsTheUsageAndExitsZero) {
  for (const std::string word : {"help", "--help", "-h"}) {
    SCOPED_TRACE(word);
    Outcome o = run({word});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    for (const char* command : {"paths", "sync", "build", "show", "pedal [FOLDER]"}) {
      EXPECT_NE(o.err.find(std::string("\n  ") + command), std::string::npos) << command << "\n" << o.err;
    }
  }
}

// paths, sync and build answer in plain text; show answers each line with one JSON line.
TEST_F(CliUsageTest, GoodCommandsAnswerInTheirOwnForm) {
  Outcome paths = run(with_base(base, {"paths"}));
  EXPECT_EQ(paths.status, 0) << paths.err;
  EXPECT_EQ(paths.out, "素材总目录: " + audio.string() + "\n总歌单 Excel: " + catalog().string() +
                           "\n本场 Excel: " + setlist().string() + "\n配置: " +
                           (base / "config.catalog.json").string() + "\n");

  Outcome sync = run(with_base(base, {"sync"}));
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, "已生成总歌单 1 首\n" + catalog().string() + "\n");
  EXPECT_TRUE(fs::exists(catalog()));

  // No show number in the catalog yet: an error on stderr, exit 1.
  Outcome build = run(with_base(base, {"build"}));
  EXPECT_EQ(build.status, 1);
  EXPECT_EQ(build.out, "");
  EXPECT_NE(build.err.find("演出序号"), std::string::npos) << build.err;
  EXPECT_FALSE(fs::exists(setlist()));

  Outcome show = run(with_base(base, {"show"}), "status\nnonesuch\nwait 1\nquit\nstatus\n");
  EXPECT_EQ(show.status, 0) << show.err;
  std::istringstream lines(show.out);
  std::vector<nlohmann::ordered_json> replies;
  for (std::string line; std::getline(lines, line);) {
    replies.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
  ASSERT_EQ(replies.size(), 2u) << show.out;
  EXPECT_EQ(replies[0].dump(), R"({"ok":true,"message":"","status":"尚未加载歌单（请先生成本场歌单）"})");
  EXPECT_EQ(replies[1]["ok"], false);
  EXPECT_EQ(replies[1]["status"], "");
}

// build answers one line per song, four fields separated by tabs, whatever a field holds: a
// backslash, line feed, carriage return or tab inside a field is written \\, \n, \r or \t, every
// other character that some reader takes for a line break or a terminal for a command (the other
// C0 controls, DEL, U+0085, U+2028, U+2029) as \u and four lower-case hex digits.
TEST_F(CliUsageTest, BuildWritesEachSongOnOneLine) {
  const fs::path odd = audio / "a\tb\nc.wav";  // a file name with a tab and a line feed
  test_support::write_silent_wav(odd, 100, 8000);
  const fs::path breaks = audio / "x\u2028y\x1b[2Jz.wav";  // a line separator and a terminal's clear
  test_support::write_silent_wav(breaks, 100, 8000);
  struct Row {
    std::string id, title, path, order;
  };
  const std::vector<Row> rows = {
      {"T001", "晨光\n(live)\tA\\B\r\nC", (audio / "01 晨光.wav").string(), "1"},  // Alt+Enter in a cell
      {"T\t2", "odd", odd.string(), "2"},
      {"T003", std::string("\x01|\x0b|\x0c|\x1b|\x1f|\x7f|\u0085|\u2028|\u2029|\u00a0\u3000") + "end", breaks.string(), "3"},
  };
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) cells.push_back({row.id, row.title, row.path, row.order});
  ASSERT_NO_FATAL_FAILURE(write_catalog(cells));

  Outcome build = run(with_base(base, {"build"}));
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.out, "已生成本场 3 首\n" + setlist().string() + "\n" +
                           "1\tT001\t晨光\\n(live)\\tA\\\\B\\r\\nC\t" + (audio / "01 晨光.wav").string() + "\n" +
                           "2\tT\\t2\todd\t" + (audio / "a\\tb\\nc.wav").string() + "\n" +
                           "3\tT003\t\\u0001|\\u000b|\\u000c|\\u001b|\\u001f|\\u007f|\\u0085|\\u2028|\\u2029|\u00a0\u3000end\t" +
                           (audio / "x\\u2028y\\u001b[2Jz.wav").string() + "\n");
}

// The C1 controls U+0080-U+009F (U+009B alone does what ESC [ does on many terminals, U+0085 is a
// line break) are written as \u and four hex digits like the C0 ones, in the 歌名 and in the file's
// path. At the edges DEL is a control too; U+00A0, a no-break space, goes out as it is.
TEST_F(CliUsageTest, BuildEscapesTheC1Controls) {
  struct Case {
    std::string character;  // UTF-8
    std::string written;
  };
  const Case cases[] = {
      {"\x7f", "\\u007f"},   {"\u0080", "\\u0080"}, {"\u0085", "\\u0085"},
      {"\u009b", "\\u009b"}, {"\u009f", "\\u009f"}, {"\u00a0", "\u00a0"},
  };
  std::vector<std::vector<std::string>> cells;
  std::string expected;
  std::uint32_t row = 1;
  for (const auto& c : cases) {
    const std::string id = "T00" + std::to_string(row);
    const fs::path file = audio / (id + "[" + c.character + "2J].wav");
    test_support::write_silent_wav(file, 100, 8000);
    cells.push_back({id, "a" + c.character + "b", file.string(), std::to_string(row)});
    expected += std::to_string(row) + "\t" + id + "\ta" + c.written + "b\t" +
                (audio / (id + "[" + c.written + "2J].wav")).string() + "\n";
    ++row;
  }
  ASSERT_NO_FATAL_FAILURE(write_catalog(cells));

  Outcome build = run(with_base(base, {"build"}));
  EXPECT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.out, "已生成本场 6 首\n" + setlist().string() + "\n" + expected);
}

// A configuration that does not read stops every command before it does anything: its reason
// on stderr, exit 1.
TEST_F(CliUsageTest, UnreadableConfigurationExitsOne) {
  write_file(base / "config.catalog.json",
             "{\n  \"audio_dirs\": [\"" + audio.string() + "\",],\n"
             "  \"catalog_file\": \"catalogs/总歌单.xlsx\"\n}");
  for (const std::string command : {"paths", "sync", "build", "show"}) {
    SCOPED_TRACE(command);
    Outcome o = run(with_base(base, {command}), "status\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("trailing comma at line 2"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(catalog()));
  }
}

}  // namespace
}  // namespace kestrune::cli
