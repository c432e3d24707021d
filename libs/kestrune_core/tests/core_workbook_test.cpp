// Building and saving workbooks: content, refusals, and a failed save that keeps the old file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <map>
#include <set>

#include "core_test_env.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "catalog/xlsx_reader.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

// The text of one part of an .xlsx package, or nothing when the package cannot be opened.
std::optional<std::string> part(const fs::path& xlsx, const char* name) {
  int err = 0;
  zip_t* z = zip_open(xlsx.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return std::nullopt;
  std::optional<std::string> out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      std::string s(st.size, '\0');
      if (zip_fread(f, s.data(), st.size) == static_cast<zip_int64_t>(st.size)) out = s;
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return out;
}

using test_support::entries;

using test_support::names_in;

// The texts in column A of the first sheet, by 0-based row, as our reader gives them.
std::map<std::uint32_t, std::string> column_a(const fs::path& xlsx) {
  auto opened = xlsx::Package::open(xlsx);
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    return {};
  }
  auto& book = *opened;
  auto range = book.read_sheet(book.sheet_names().at(0));
  if (!range) {
    ADD_FAILURE() << range.error().message();
    return {};
  }
  std::map<std::uint32_t, std::string> out;
  for (const auto& row : range->rows) {
    for (const auto& entry : row.cells) {
      if (entry.column == 0) out[row.index] = entry.cell.text;
    }
  }
  return out;
}

// Texts that a naive writer stores so that readers decode them into something else.
std::vector<std::string> tricky_texts() {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  return {
      "_x0041_.mp3",
      "Live_x2024_.mp3",
      "中_x0042_00001",
      "_x005F_",
      "_X0041_",
      "_x00e9_ and _x00E9_",
      "_x00_",
      "_x4_ _x000_",
      "__x0041__",
      "_x0041_x0042_",
      "_xD83D__xDE00_",
      "_x0041",
      "x0041_",
      controls,
      "a\rb\r\nc\n",
      std::string("nul\0inside", 11),
      "_x0000_ and \x01",
      "\xEF\xBF\xBD replacement",
      // No XML characters: stored escaped.
      "U+FFFE \xEF\xBF\xBE U+FFFF \xEF\xBF\xBF",
      "\xEF\xBF\xBE\xEF\xBF\xBF_xFFFE_",
      // XML characters, though non-characters or controls: stored as they are.
      "\xEF\xB7\x90 \xEF\xB7\xAF \xF0\x9F\xBF\xBE \xF4\x8F\xBF\xBF \x7F \xC2\x80 \xC2\x9F",
      "😀 𝄞 𠀋",
      " \t spaces around \t ",
      std::string(32767, 'a'),
      [] { std::string t; for (int i = 0; i < 32767; ++i) t += "中"; return t; }(),
      [] { std::string t; for (int i = 0; i < 32767; ++i) t += "😀"; return t; }(),
  };
}

class WorkbookTest : public testing::TempWorld {
 protected:
  fs::path dir() const { return root / "out"; }
  void SetUp() override {
    TempWorld::SetUp();
    fs::create_directories(dir());
  }
  // A small catalog-like workbook with `rows` song rows.
  static Result<void> build_and_save(const fs::path& target, const std::string& title, int rows = 1) {
    auto wb = WorkbookWriter::create(target);
    if (!wb) return std::move(wb).error();
    auto sheet = wb->add_worksheet("总歌单");
    if (!sheet) return std::move(sheet).error();
    if (auto r = wb->write_text(*sheet, 0, 0, "歌曲ID", CellFormat::Bold); !r) return r;
    if (auto r = wb->write_text(*sheet, 0, 1, "歌名", CellFormat::Bold); !r) return r;
    for (int i = 1; i <= rows; ++i) {
      if (auto r = wb->write_number(*sheet, static_cast<std::uint32_t>(i), 0, i); !r) return r;
      if (auto r = wb->write_text(*sheet, static_cast<std::uint32_t>(i), 1, title + std::to_string(i)); !r) return r;
      if (auto r = wb->write_text(*sheet, static_cast<std::uint32_t>(i), 2, ""); !r) return r;
    }
    return save_workbook(std::move(*wb), target);
  }
};

TEST_F(WorkbookTest, SavesAWholePackageAndReplacesAnOldOne) {
  const fs::path target = dir() / "总歌单.xlsx";
  auto r = build_and_save(target, "晴天");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(part(target, "xl/workbook.xml").value_or("").find("name=\"总歌单\""), std::string::npos);
  EXPECT_NE(part(target, "xl/sharedStrings.xml").value_or("").find("晴天1"), std::string::npos);
  EXPECT_NE(part(target, "xl/styles.xml").value_or("").find("<b/>"), std::string::npos);
  const std::string sheet = part(target, "xl/worksheets/sheet1.xml").value_or("");
  EXPECT_NE(sheet.find("<c r=\"A2\"><v>1</v></c>"), std::string::npos) << sheet;
  EXPECT_EQ(sheet.find("r=\"C2\""), std::string::npos);  // an empty plain text stores no cell

  ASSERT_TRUE(build_and_save(target, "雨天"));
  EXPECT_NE(part(target, "xl/sharedStrings.xml").value_or("").find("雨天1"), std::string::npos);
  EXPECT_EQ(entries(dir()), 1u);  // no temporary file left
}

TEST_F(WorkbookTest, WriterRefusalsAreInternalAndTouchNoFile) {
  const fs::path target = dir() / "old.xlsx";
  write(target, "old workbook");
  {
    auto wb = WorkbookWriter::create(target);
    ASSERT_TRUE(wb);
    auto bad_name = wb->add_worksheet("a/b");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error(), xlsx_error_to_internal(LXW_ERROR_INVALID_SHEETNAME_CHARACTER));
    EXPECT_EQ(bad_name.error().message(), lxw_strerror(LXW_ERROR_INVALID_SHEETNAME_CHARACTER));
    EXPECT_FALSE(wb->add_worksheet(std::string(32, 'x')));
    auto sheet = wb->add_worksheet("节目单");
    ASSERT_TRUE(sheet);
    EXPECT_FALSE(wb->add_worksheet("节目单"));  // taken

    auto long_text = wb->write_text(*sheet, 1, 0, std::string(32768, 'a'));
    ASSERT_FALSE(long_text);
    EXPECT_EQ(long_text.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(long_text.error().message(), lxw_strerror(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED));
    EXPECT_TRUE(wb->write_text(*sheet, 1, 0, std::string(32767, 'a')));
    EXPECT_FALSE(wb->write_text(*sheet, 1048576, 0, "row past the sheet"));
    EXPECT_FALSE(wb->write_number(*sheet, 0, 16384, 1, CellFormat::Bold));
    // Dropped without saving.
  }
  EXPECT_EQ(read(target), "old workbook");
  EXPECT_EQ(entries(dir()), 1u);
}

TEST_F(WorkbookTest, FailedSaveKeepsTheOldWorkbook) {
  const fs::path target = dir() / "总歌单.xlsx";
  ASSERT_TRUE(build_and_save(target, "旧"));
  const std::string old_bytes = read(target);

  {
    std::optional<Result<void>> saved;
    {
      testing::FileSizeLimit full(2048);  // a full disk: every write past 2 KiB fails
      saved.emplace(build_and_save(target, std::string(200, 'n'), 300));
    }
    const Result<void>& r = *saved;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(r.error().message().starts_with("无法写入 " + target.string() + ": ")) << r.error().message();
  }
  EXPECT_EQ(read(target), old_bytes);
  EXPECT_EQ(entries(dir()), 1u);

  // A folder in the way of the target.
  fs::create_directories(dir() / "folder.xlsx");
  auto blocked = build_and_save(dir() / "folder.xlsx", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), CoreError::io("无法写入 " + (dir() / "folder.xlsx").string() + ": Is a directory"));
  EXPECT_TRUE(fs::is_directory(dir() / "folder.xlsx"));
  EXPECT_EQ(entries(dir()), 2u);

  // A missing folder is not created.
  auto missing = build_and_save(dir() / "none" / "a.xlsx", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            CoreError::io("无法写入 " + (dir() / "none" / "a.xlsx").string() + ": No such file or directory"));
  EXPECT_FALSE(fs::exists(dir() / "none"));
}

TEST_F(WorkbookTest, EveryTextReadsBackExactly) {
  const fs::path target = dir() / "texts.xlsx";
  const auto texts = tricky_texts();
  {
    auto wb = WorkbookWriter::create(target);
    ASSERT_TRUE(wb);
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet);
    for (std::uint32_t i = 0; i < texts.size(); ++i) {
      auto w = wb->write_text(*sheet, i, 0, texts[i], i % 2 ? CellFormat::Bold : CellFormat::Plain);
      ASSERT_TRUE(w) << i << ": " << w.error().display();
    }
    auto saved = save_workbook(std::move(*wb), target);
    ASSERT_TRUE(saved) << saved.error().display();
  }
  const auto back = column_a(target);
  ASSERT_EQ(back.size(), texts.size());
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(back.at(i), texts[i]) << "row " << i;
  }
}

TEST(WorkbookText, EscapesWhatReadersWouldDecode) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"_x0041_", "_x005F_x0041_"},
      {"_X0041_", "_x005F_X0041_"},
      {"_x00e9_", "_x005F_x00e9_"},
      {"__x0041__", "__x005F_x0041__"},
      {"_x0041_x0042_", "_x005F_x0041_x005F_x0042_"},
      {"_x00_", "_x005F_x00_"},
      {"_x4_", "_x005F_x4_"},
      {"_X0001_", "_x005F_X0001_"},
      {"_x_", "_x_"},
      {"_x00041_", "_x00041_"},
      {"_x0041", "_x0041"},
      {"_x00G1_", "_x00G1_"},
      {std::string("a\0b", 3), "a_x0000_b"},
      {"a\xEF\xBF\xBE", "a_xFFFE_"},
      {"\xEF\xBF\xBF\xEF\xBF\xBE", "_xFFFF__xFFFE_"},
      {"_xFFFE_", "_x005F_xFFFE_"},
      {"\xEF\xBF\xBD \xEF\xB7\x90", "\xEF\xBF\xBD \xEF\xB7\x90"},
      {"plain 中文", "plain 中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_xlsx_text(c.text), c.stored) << c.text;
}

// A write past the size limit leaves a scratch part short while the package itself still fits:
// that package must not replace the old workbook.
TEST_F(WorkbookTest, ShortPartAfterAFailedWriteIsNoWorkbook) {
  const fs::path target = dir() / "总歌单.xlsx";
  ASSERT_TRUE(build_and_save(target, "旧"));
  const std::string old_bytes = read(target);

  std::optional<Result<void>> saved;
  {
    testing::FileSizeLimit limit(32 * 1024);  // the parts are larger, the compressed package is not
    saved.emplace(build_and_save(target, std::string(300, 'n'), 400));
  }
  ASSERT_FALSE(*saved);
  EXPECT_EQ(saved->error().display(), "IO: 无法写入 " + target.string() + ": 临时文件写入失败: File too large");
  EXPECT_EQ(read(target), old_bytes);
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"总歌单.xlsx"});

  ASSERT_TRUE(build_and_save(target, std::string(300, 'n'), 400));  // the same workbook saves without the limit
  EXPECT_EQ(column_a(target).size(), 401u);
}

// What a killed save of this workbook left is removed at its next save; a running process's
// temporary file, another workbook's and every other file stay.
TEST_F(WorkbookTest, NextSaveRemovesTemporaryFilesOfProcessesThatAreGone) {
  const pid_t gone = test_support::gone_pid();
  ASSERT_GT(gone, 0);

  const fs::path target = dir() / "总歌单.xlsx";
  const std::string alive = temp_path_beside(target).filename().string();
  // The same name as a process that has ended would have made it.
  const auto of_gone = [&](const std::string& name, const std::string& counter) {
    const auto tmp = name.rfind(".tmp");
    const auto dot = name.rfind('.', tmp - 1);
    const auto hex = name.rfind('-', tmp);
    return name.substr(0, dot + 1) + std::to_string(gone) + "-" + counter + name.substr(hex);
  };
  const std::string dead = of_gone(alive, "0");
  const std::string dead_scratch = of_gone(alive, "1") + ".d";
  const std::string other_workbook = of_gone(temp_path_beside(dir() / "本场演出.xlsx").filename().string(), "3");
  long pid = 0;
  ASSERT_TRUE(is_our_temp_name(dead, target, pid));
  const std::set<std::string> kept = {
      alive,
      other_workbook,
      dead + ".bak",
      dead.substr(1),
      ".backup.2024-06-01.tmp",
      ".setlist.2020-6-1.tmp",
      ".notes.99999999-0-a.tmp",
      ".mix.wav.2024-06-01.tmp.wav",
      "tmp.AbCdEf1234",
      "notes.txt",
  };
  for (const auto& name : kept) write(dir() / name, "keep");
  write(dir() / dead, "partial");
  write(dir() / dead_scratch / "tmp.AbCdEf1234", "scratch");
  fs::create_directories(dir() / of_gone(alive, "2"));  // a folder is not our file

  ASSERT_TRUE(build_and_save(target, "新"));
  std::set<std::string> expect = kept;
  expect.insert(target.filename().string());
  expect.insert(of_gone(alive, "2"));
  EXPECT_EQ(names_in(dir()), expect);
  for (const auto& name : kept) EXPECT_EQ(read(dir() / name), "keep") << name;
}

// A workbook under a name as long as the file system takes saves beside itself.
TEST_F(WorkbookTest, LongCatalogNameSaves) {
  const long limit = ::pathconf(dir().c_str(), _PC_NAME_MAX);
  std::string name;
  while (name.size() + 3 + 5 <= static_cast<std::size_t>(limit)) name += "歌";
  const fs::path target = dir() / (name + ".xlsx");
  ASSERT_TRUE(build_and_save(target, "长"));
  EXPECT_EQ(column_a(target).size(), 2u);  // the header and one row
  EXPECT_EQ(names_in(dir()), std::set<std::string>{target.filename().string()});
}

}  // namespace
}  // namespace kestrune::core
