// File tests, folder creation and the atomic file write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_test_env.hpp"
#include "kestrune/core/fs.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

using testing::FileSizeLimit;

class FsTest : public testing::TempWorld {};

TEST_F(FsTest, FolderAndFileTestsFollowLinks) {
  write(root / "f", "x");
  fs::create_directories(root / "d");
  fs::create_symlink(root / "d", root / "link-d");
  fs::create_symlink(root / "f", root / "link-f");
  fs::create_symlink(root / "missing", root / "dangling");
  ::mkfifo((root / "fifo").c_str(), 0600);
  struct Case {
    const char* name;
    bool folder, file;
  };
  const Case cases[] = {{"f", false, true},        {"d", true, false},        {"link-d", true, false},
                        {"link-f", false, true},   {"dangling", false, false}, {"missing", false, false},
                        {"fifo", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_folder(root / c.name), c.folder) << c.name;
    EXPECT_EQ(is_file(root / c.name), c.file) << c.name;
  }
}

TEST_F(FsTest, CreateFolders) {
  EXPECT_FALSE(create_folders(root / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_FALSE(create_folders(root / "a" / "b"));  // existing
  EXPECT_FALSE(create_folders(root / "a" / "b" / "c" / ""));  // trailing separator
  EXPECT_FALSE(create_folders(fs::path()));
  fs::create_symlink(root / "a", root / "link");
  EXPECT_FALSE(create_folders(root / "link"));
  write(root / "file", "x");
  EXPECT_TRUE(create_folders(root / "file"));
  EXPECT_TRUE(create_folders(root / "file" / "sub"));
}

TEST_F(FsTest, AtomicWriteReplacesWholeFiles) {
  const fs::path target = root / "config.json";
  ASSERT_FALSE(write_file_atomic(target, "first"));
  EXPECT_EQ(read(target), "first");
  fs::permissions(target, fs::perms(0640));
  ASSERT_FALSE(write_file_atomic(target, "second"));
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(entries(root), 4u);  // home, cwd, xdg, config.json: no temporary file left

  // Through a link: the link stays, the file it names gets the text.
  fs::create_symlink(target, root / "link.json");
  ASSERT_FALSE(write_file_atomic(root / "link.json", "third"));
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_EQ(read(target), "third");
}

TEST_F(FsTest, FailedAtomicWriteKeepsThePreviousFile) {
  const fs::path dir = root / "w";
  fs::create_directories(dir / "folder");
  const fs::path target = dir / "config.json";
  ASSERT_FALSE(write_file_atomic(target, "previous"));

  {
    FileSizeLimit full(64);
    auto ec = write_file_atomic(target, std::string(4096, 'x'));
    ASSERT_TRUE(ec);
    EXPECT_EQ(ec, std::errc::file_too_large);
  }
  EXPECT_EQ(read(target), "previous");

  auto in_the_way = write_file_atomic(dir / "folder", "text");
  ASSERT_TRUE(in_the_way);
  EXPECT_EQ(error_text(in_the_way), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));

  EXPECT_TRUE(write_file_atomic(root / "no" / "such" / "x.json", "t"));
  EXPECT_EQ(entries(dir), 2u);  // config.json and folder only
}

TEST_F(FsTest, ReadFileReportsTheSystemText) {
  std::string out;
  write(root / "f", std::string("a\0b", 3));
  ASSERT_FALSE(read_file(root / "f", out));
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_EQ(error_text(read_file(root / "missing", out)), "No such file or directory");
  EXPECT_EQ(error_text(read_file(root, out)), "Is a directory");
}

}  // namespace
}  // namespace kestrune::core
