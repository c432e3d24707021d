// File tests, folder creation and the atomic file write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "core_test_env.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

using test_support::entries;
using test_support::gone_pid;
using test_support::names_in;
using testing::FileSizeLimit;

// The error a step gave; none when it succeeded.
template <class T>
std::error_code code_of(const FsResult<T>& r) {
  return r.ok() ? std::error_code() : r.error();
}

// A temporary name of this process as another process would have made it.
std::string with_pid(const fs::path& temp, long pid) {
  const std::string name = temp.filename().string();
  const auto tmp = name.rfind(".tmp");
  const auto dot = name.rfind('.', tmp - 1);
  const auto dash = name.find('-', dot);
  return name.substr(0, dot + 1) + std::to_string(pid) + name.substr(dash);
}

// The stamp that a temporary name of this process carries, with the process id replaced.
std::string stamp_of(const fs::path& temp, long pid, const std::string& counter = "0") {
  const std::string name = temp.filename().string();
  const auto tmp = name.rfind(".tmp");
  const std::string hex = name.substr(tmp - 10, 10);
  return std::to_string(pid) + "-" + counter + "-" + hex;
}

class FsTest : public testing::TempWorld {
 protected:
  // A file, a folder, a link to each, a dangling link and a FIFO, under root.
  void make_one_of_each_kind() {
    write(root / "f", "x");
    fs::create_directories(root / "d");
    fs::create_symlink(root / "d", root / "link-d");
    fs::create_symlink(root / "f", root / "link-f");
    fs::create_symlink(root / "missing", root / "dangling");
    ::mkfifo((root / "fifo").c_str(), 0600);
  }
};

TEST_F(FsTest, FolderAndFileTestsFollowLinks) {
  make_one_of_each_kind();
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

// Absent means "no such file" or "not a directory" only: a path whose metadata cannot be read
// for another reason (a loop of links, a name too long) is that error, not a missing path.
TEST_F(FsTest, PathKindTellsAbsentFromUnreadable) {
  make_one_of_each_kind();
  fs::create_symlink(root / "loop-b", root / "loop-a");
  fs::create_symlink(root / "loop-a", root / "loop-b");
  struct Case {
    fs::path path;
    PathKind kind;     // when it can be read
    std::errc error{};  // when it cannot
  };
  const Case cases[] = {
      {root / "f", PathKind::File},
      {root / "link-f", PathKind::File},
      {root / "d", PathKind::Folder},
      {root / "link-d", PathKind::Folder},
      {root / "fifo", PathKind::Other},
      {root / "missing", PathKind::Absent},
      {root / "dangling", PathKind::Absent},
      {root / "f" / "below", PathKind::Absent},  // not a directory
      {root / "loop-a", {}, std::errc::too_many_symbolic_link_levels},
      {root / std::string(300, 'n'), {}, std::errc::filename_too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string().substr(0, 20));
    auto kind = path_kind(c.path);
    if (c.error != std::errc{}) {
      EXPECT_EQ(code_of(kind), c.error);
    } else {
      ASSERT_TRUE(kind.ok()) << kind.error().message();
      EXPECT_EQ(*kind, c.kind);
    }
  }
}

TEST_F(FsTest, CreateFolders) {
  EXPECT_TRUE(create_folders(root / "a" / "b" / "c").ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(create_folders(root / "a" / "b").ok());             // existing
  EXPECT_TRUE(create_folders(root / "a" / "b" / "c" / "").ok());  // trailing separator
  EXPECT_TRUE(create_folders(fs::path()).ok());
  fs::create_symlink(root / "a", root / "link");
  EXPECT_TRUE(create_folders(root / "link").ok());
  write(root / "file", "x");
  EXPECT_FALSE(create_folders(root / "file").ok());
  EXPECT_FALSE(create_folders(root / "file" / "sub").ok());
}

TEST_F(FsTest, AtomicWriteReplacesWholeFiles) {
  const fs::path target = root / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "first").ok());
  EXPECT_EQ(read(target), "first");
  fs::permissions(target, fs::perms(0640));
  ASSERT_TRUE(write_file_atomic(target, "second").ok());
  EXPECT_EQ(read(target), "second");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(entries(root), 4u);  // home, cwd, xdg, config.json: no temporary file left

  // Through a link: the link stays, the file it names gets the text.
  fs::create_symlink(target, root / "link.json");
  ASSERT_TRUE(write_file_atomic(root / "link.json", "third").ok());
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_EQ(read(target), "third");
}

// Where a save writes: through a chain of links, to the file at its end. A dangling link has no
// file behind it to keep: the save writes the link's own path, a regular file in its place. A link
// that cannot be resolved is that error, not a plain file to replace.
TEST_F(FsTest, SaveTargetIsTheEndOfTheLinks) {
  const fs::path at = fs::canonical(root);
  write(at / "file", "old");
  fs::create_symlink(at / "file", at / "link");
  fs::create_symlink("link", at / "link-to-link");
  fs::create_symlink(at / "gone", at / "dangling");
  fs::create_symlink(at / "loop", at / "loop");
  struct Case {
    const char* name;
    fs::path expected;  // empty for the error
    std::error_code error;
  };
  const Case cases[] = {
      {"file", at / "file", {}},
      {"missing", at / "missing", {}},
      {"link", at / "file", {}},
      {"link-to-link", at / "file", {}},
      {"dangling", at / "dangling", {}},
      {"loop", {}, std::make_error_code(std::errc::too_many_symbolic_link_levels)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = save_target_of(at / c.name);
    EXPECT_EQ(code_of(target), c.error);
    if (target.ok()) {
      EXPECT_EQ(*target, c.expected);
    }
  }

  ASSERT_TRUE(write_file_atomic(at / "dangling", "new").ok());
  EXPECT_FALSE(fs::is_symlink(at / "dangling"));
  EXPECT_EQ(read(at / "dangling"), "new");
  EXPECT_FALSE(fs::exists(at / "gone"));
  EXPECT_EQ(code_of(write_file_atomic(at / "loop", "new")), std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::is_symlink(at / "loop"));
  EXPECT_EQ(read(at / "file"), "old");
}

TEST_F(FsTest, FailedAtomicWriteKeepsThePreviousFile) {
  const fs::path dir = root / "w";
  fs::create_directories(dir / "folder");
  const fs::path target = dir / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "previous").ok());

  {
    FileSizeLimit full(64);
    auto written = write_file_atomic(target, std::string(4096, 'x'));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), std::errc::file_too_large);
  }
  EXPECT_EQ(read(target), "previous");

  auto in_the_way = write_file_atomic(dir / "folder", "text");
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_EQ(error_text(in_the_way.error()), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "folder"));

  EXPECT_FALSE(write_file_atomic(root / "no" / "such" / "x.json", "t").ok());
  EXPECT_EQ(entries(dir), 2u);  // config.json and folder only
}

TEST_F(FsTest, ReadFileReportsTheSystemText) {
  write(root / "f", std::string("a\0b", 3));
  auto bytes = read_file(root / "f");
  ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
  EXPECT_EQ(*bytes, std::string("a\0b", 3));
  EXPECT_EQ(error_text(code_of(read_file(root / "missing"))), "No such file or directory");
  EXPECT_EQ(error_text(code_of(read_file(root))), "Is a directory");
}

// A link to a FIFO, a device or a socket, or the node itself: the save is refused before anything
// is written, and reading it answers at once (a FIFO without a writer would block an open).
TEST_F(FsTest, SpecialFilesAreNeitherReplacedNorRead) {
  bool device = false;
  const auto nodes = testing::make_special_nodes(root / "nodes", device);
  const fs::path w = root / "w";
  fs::create_directories(w);
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.kind);
    const auto before = testing::node_identity(node.path);
    const fs::path link = w / (node.kind + ".json");
    fs::create_symlink(node.path, link);
    for (const fs::path& target : {link, node.path}) {
      const auto ec = code_of(write_file_atomic(target, "{}"));
      EXPECT_EQ(ec, not_a_regular_file()) << target;
      EXPECT_EQ(error_text(ec), "不是普通文件");
    }
    EXPECT_EQ(code_of(check_replaceable(node.path)), not_a_regular_file());
    EXPECT_EQ(testing::node_identity(node.path), before);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(code_of(read_file(link, 1024)), not_a_regular_file());
  }
  EXPECT_EQ(names_in(w).size(), nodes.size()) << "the links, nothing beside them";
  EXPECT_EQ(names_in(root / "nodes").size(), nodes.size());
  EXPECT_TRUE(check_replaceable(root / "missing").ok());
  EXPECT_EQ(code_of(check_replaceable(root)), std::errc::is_a_directory);
  if (!device) GTEST_SKIP() << "no device node: mknod needs root (FIFO and socket were checked)";
}

// The cleanup before a save takes only the temporaries that a save to the same target made in a
// process that has ended, and their scratch folders: names of the same rough shape stay.
TEST_F(FsTest, StaleTemporariesOfTheSameTargetAloneAreRemoved) {
  const fs::path w = root / "w";
  fs::create_directories(w);
  const fs::path target = w / "config.catalog.json";
  const long gone = gone_pid();
  const fs::path ours = temp_path_beside(target);
  const std::string stamp = stamp_of(ours, gone);
  const std::string hex = stamp.substr(stamp.rfind('-') + 1);
  const std::string g = std::to_string(gone);
  const std::string stale = ".config.catalog.json." + stamp + ".tmp.json";
  const std::string stale_other_counter = ".config.catalog.json." + stamp_of(ours, gone, "17") + ".tmp.json";
  long pid = 0;
  ASSERT_TRUE(is_our_temp_name(stale, target, pid));
  EXPECT_EQ(pid, gone);
  ASSERT_TRUE(is_our_temp_name(ours.filename().string(), target, pid));
  EXPECT_EQ(pid, static_cast<long>(::getpid()));

  const std::vector<std::string> kept = {
      ours.filename().string(),  // a running process's
      ".backup.2024-06-01.tmp",
      ".setlist.2020-6-1.tmp",
      ".notes.99999999-0-a.tmp",
      ".mix.wav.2024-06-01.tmp.wav",
      ".config.catalog.json.2024-06-01.tmp.json",
      ".总歌单.xlsx." + stamp + ".tmp.xlsx",         // another target's
      ".config.catalog.json." + stamp + ".tmp.xlsx",  // another extension
      ".config.catalog.json." + stamp + ".tmp",
      ".config.catalog.json." + stamp + ".tmp.json.bak",
      "config.catalog.json." + stamp + ".tmp.json",    // not hidden
      ".xconfig.catalog.json." + stamp + ".tmp.json",  // a name that ends like ours
      ".config.json." + stamp + ".tmp.json",
      ".config.catalog.json." + g + "-0-1f.tmp.json",  // hex of another length
      ".config.catalog.json." + g + "-0-" + hex + "0.tmp.json",
      ".config.catalog.json." + g + "-0-ABCDEF0123.tmp.json",  // upper-case hex
      ".config.catalog.json.0" + g + "-0-" + hex + ".tmp.json",  // a leading zero
      ".config.catalog.json." + g + "-00-" + hex + ".tmp.json",
      ".config.catalog.json." + g + "--" + hex + ".tmp.json",
      ".config.catalog.json.-0-" + hex + ".tmp.json",
      ".config.catalog.json.0-0-" + hex + ".tmp.json",  // no process has id 0
      ".config.catalog.json." + g + "-0-" + hex + "-1.tmp.json",
      ".config.catalog.json.x" + g + "-0-" + hex + ".tmp.json",
      ".config.catalog.json." + g + "-0-" + hex + ".tmp.json.d.d",
      ".config.catalog.json." + g + "-1-" + hex + ".tmp.json.d",  // a file, not a scratch folder
      "config.catalog.json.bak",
      "notes.txt",
  };
  for (const auto& name : kept) write(w / name, "keep");
  // Of our shape, but not a regular file of ours: a folder, and a link to a file elsewhere.
  fs::create_directories(w / (".config.catalog.json." + g + "-2-" + hex + ".tmp.json"));
  write(root / "elsewhere", "keep");
  fs::create_symlink(root / "elsewhere", w / (".config.catalog.json." + g + "-3-" + hex + ".tmp.json"));
  // What a killed save left: the temporary, another, and a scratch folder with the writer's files.
  write(w / stale, "partial");
  write(w / stale_other_counter, "partial");
  write(w / (stale + ".d") / "tmp.AbCdEf", "scratch");

  ASSERT_TRUE(write_file_atomic(target, "{}").ok());
  std::set<std::string> expect(kept.begin(), kept.end());
  expect.insert("config.catalog.json");
  expect.insert(".config.catalog.json." + g + "-2-" + hex + ".tmp.json");
  expect.insert(".config.catalog.json." + g + "-3-" + hex + ".tmp.json");
  EXPECT_EQ(names_in(w), expect);
  for (const auto& name : kept) EXPECT_EQ(read(w / name), "keep") << name;
  EXPECT_EQ(read(root / "elsewhere"), "keep");
}

// A target name as long as the file system takes still saves: our temporary name shortens its
// own part, stays in the target's folder and is still told apart from another long target's.
TEST_F(FsTest, TemporaryNamesFitTheNameLimitForEveryTargetName) {
  const fs::path w = root / "w";
  fs::create_directories(w);
  const long limit = ::pathconf(w.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 16);
  std::string han;
  while (han.size() + 3 + 5 <= static_cast<std::size_t>(limit)) han += "歌";  // 3 bytes each
  const std::vector<std::string> names = {
      han + ".json",                                       // up to the limit, a character split at the cut
      std::string(static_cast<std::size_t>(limit) - 5, 'a') + ".json",  // exactly the limit
      "a." + std::string(static_cast<std::size_t>(limit) - 2, 'x'),     // an extension that cannot be kept
      "x.json",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), static_cast<std::size_t>(limit));
    const fs::path target = w / name;
    const fs::path temp = temp_path_beside(target);
    EXPECT_EQ(temp.parent_path(), w);
    EXPECT_LE(scratch_folder_of(temp).filename().native().size(), static_cast<std::size_t>(limit));
    EXPECT_TRUE(is_valid_utf8(temp.filename().native())) << "cut between characters";
    long pid = 0;
    EXPECT_TRUE(is_our_temp_name(temp.filename().native(), target, pid));
    // Another long name with the same beginning has temporaries of its own.
    std::string twin_name = name;
    twin_name[name.size() - 6] = static_cast<char>(twin_name[name.size() - 6] ^ 1);
    const fs::path twin = w / twin_name;
    EXPECT_FALSE(is_our_temp_name(temp.filename().native(), twin, pid));

    const long gone = gone_pid();
    const std::string dead_name = with_pid(temp, gone);
    const std::string twin_dead = with_pid(temp_path_beside(twin), gone);
    ASSERT_TRUE(is_our_temp_name(dead_name, target, pid));
    ASSERT_TRUE(is_our_temp_name(twin_dead, twin, pid));
    write(w / dead_name, "partial");
    write(w / twin_dead, "keep");
    ASSERT_TRUE(write_file_atomic(target, "saved").ok());
    EXPECT_EQ(read(target), "saved");
    EXPECT_FALSE(fs::exists(w / dead_name));
    EXPECT_EQ(read(w / twin_dead), "keep");
    fs::remove(w / twin_dead);
    fs::remove(target);
    EXPECT_TRUE(names_in(w).empty());
  }
}

// A catalog path holds display text: a name that is not UTF-8 (GBK) is found again in its folder
// when it is the only entry whose lossy name is the written one.
TEST_F(FsTest, DisplayNameFindsTheOneNativeName) {
  const fs::path w = root / "w";
  write(w / "\xD1\xDD\xCA\xBE.wav", "gbk");  // 演示 in GBK
  write(w / "plain.wav", "utf8");
  write(w / "a\xFF.wav", "one");
  write(w / "a\xFE.wav", "two");  // the same lossy name as the one before
  const std::string lossy = path_to_text(w / "\xD1\xDD\xCA\xBE.wav");
  ASSERT_NE(lossy.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(find_by_display_name(path_from_text(lossy)), w / "\xD1\xDD\xCA\xBE.wav");
  EXPECT_EQ(find_by_display_name(w / "plain.wav"), w / "plain.wav");
  EXPECT_EQ(find_by_display_name(path_from_text(path_to_text(w / "a\xFF.wav"))), std::nullopt);
  EXPECT_EQ(find_by_display_name(w / "gone.wav"), std::nullopt);
  EXPECT_EQ(find_by_display_name(path_from_text(path_to_text(w / "\xD1\xDD\xCA.wav"))), std::nullopt);
}

}  // namespace
}  // namespace kestrune::core
