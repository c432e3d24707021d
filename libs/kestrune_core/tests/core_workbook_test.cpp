// Building and saving workbooks: content, refusals, and a failed save that keeps the old file.
#include <gtest/gtest.h>
#include <xlsxwriter.h>
#include <zip.h>


#include "core_test_env.hpp"
#include "kestrune/core/catalog/workbook.hpp"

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

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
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
    auto wb = Workbook::create(target);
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
    auto wb = Workbook::create(target);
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

}  // namespace
}  // namespace kestrune::core
