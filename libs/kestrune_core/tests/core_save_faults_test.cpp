// Saving the workbooks when the system works against us, through the real console driver: a full
// temp folder, a full or read-only catalog folder, a file-size limit, a process killed mid-save,
// an audio folder whose listing fails.
// The old catalog must stay byte for byte, and no temporary file may be left behind for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "catalog/xlsx_reader.hpp"
#include "core_test_env.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path cli_binary() { return bin_dir() / "kestrune-cli"; }

using test_support::names_in;
using test_support::read_file;
using test_support::shell_quote;

class SaveFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
    // Not under /tmp, and the driver with it (the build may lie there): some cases mount a tiny
    // file system over /tmp.
    root = test_support::make_temp_dir("kestrune-save-faults", "/var/tmp");
    cli = root / "kestrune-cli";
    fs::copy_file(cli_binary(), cli);
    base = root / "base";
    audio = root / "audio";
    catalogs = audio / "catalogs";
    catalog = catalogs / "总歌单.xlsx";
    fs::create_directories(base);
    fs::create_directories(catalogs);
    std::ofstream(base / "config.catalog.json")
        << "{\n  \"audio_dirs\": [\"" << audio.string()
        << "\"],\n  \"catalog_file\": \"catalogs/总歌单.xlsx\",\n  \"show_file\": \"setlists/本场演出.xlsx\"\n}";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void songs(int n) {
    for (int i = 1; i <= n; ++i) std::ofstream(audio / ("song " + std::to_string(i) + ".mp3")) << "x";
  }

  // Runs a shell script with the console driver as $0 and the base folder as $1; its exit
  // status, with stdout and stderr kept in `out` and `err`.
  int shell(const std::string& script, const std::vector<fs::path>& more = {}) {
    std::string cmd = "bash -c " + shell_quote(script) + " " + shell_quote(cli) + " " + shell_quote(base);
    for (const auto& m : more) cmd += " " + shell_quote(m);
    cmd += " >" + shell_quote(root / "out.txt") + " 2>" + shell_quote(root / "err.txt");
    int status = std::system(cmd.c_str());
    out = read_file(root / "out.txt");
    err = read_file(root / "err.txt");
    // The writer prints lines of its own before ours; our error is the last line.
    auto start = err.size() > 1 ? err.rfind('\n', err.size() - 2) : std::string::npos;
    last_err = start == std::string::npos ? err : err.substr(start + 1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool private_mounts_allowed() { return std::system("unshare -m true >/dev/null 2>&1") == 0; }

  fs::path root, cli, base, audio, catalogs, catalog;
  std::string out, err, last_err;
};

TEST_F(SaveFaultsTest, FullTempFolderDoesNotReachTheWorkbooks) {
  if (!private_mounts_allowed()) GTEST_SKIP() << "unshare -m is not permitted here";
  songs(3);
  // A full 4 KiB /tmp, seen only by the driver.
  const std::string full_tmp =
      "exec unshare -m bash -c 'mount -t tmpfs -o size=4k tmpfs /tmp && "
      "{ dd if=/dev/zero of=/tmp/fill bs=1k 2>/dev/null; true; } && exec \"$0\" \"$@\"' ";
  ASSERT_EQ(shell(full_tmp + "\"$0\" --base \"$1\" sync"), 0) << err;
  EXPECT_EQ(out, "已生成总歌单 3 首\n" + catalog.string() + "\n");
  auto rows = load_catalog(catalog);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at("T001").title, "song 3");

  // Give the second song a show number, then build the setlist under the same full /tmp.
  CatalogRow second = rows->at("T002");
  {
    auto wb = WorkbookWriter::create(catalog);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    const std::vector<std::string> cells = {"歌曲ID", "歌名", "素材路径", "演出序号"};
    for (std::uint16_t c = 0; c < cells.size(); ++c) ASSERT_TRUE(wb->write_text(*sheet, 0, c, cells[c]).ok());
    const std::vector<std::string> row = {second.song_id, second.title, path_to_text(second.path), "1"};
    for (std::uint16_t c = 0; c < row.size(); ++c) ASSERT_TRUE(wb->write_text(*sheet, 1, c, row[c]).ok());
    ASSERT_TRUE(save_workbook(std::move(*wb), catalog).ok());
  }
  ASSERT_EQ(shell(full_tmp + "\"$0\" --base \"$1\" build"), 0) << err;
  EXPECT_TRUE(out.starts_with("已生成本场 1 首\n")) << out;
  auto opened = xlsx::Package::open(audio / "setlists" / "本场演出.xlsx");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto range = opened->read_sheet("节目单");
  ASSERT_TRUE(range.ok()) << range.error().message();
  const auto& cells = *range;
  EXPECT_EQ(cells.at(0, 0).text, "场次名称");
  EXPECT_EQ(cells.at(4, 2).text, "歌名(可留空自动查表)");
  EXPECT_EQ(cells.at(5, 1).text, second.song_id);
}

// A sync of 401 songs under a file-size limit, first without and then with room enough.
TEST_F(SaveFaultsTest, FileSizeLimitFailsTheSaveAndKeepsTheCatalog) {
  songs(401);
  ASSERT_EQ(shell("exec \"$0\" --base \"$1\" sync"), 0) << err;
  const std::string before = read_file(catalog);
  std::ofstream(audio / "song 402.mp3") << "x";

  ASSERT_EQ(shell("ulimit -f 16 && exec \"$0\" --base \"$1\" sync"), 1) << "killed instead of failing? " << err;
  EXPECT_TRUE(last_err.starts_with("IO: 无法写入 " + catalog.string() + ": ")) << err;
  EXPECT_TRUE(last_err.ends_with("File too large\n")) << err;
  EXPECT_EQ(read_file(catalog), before);
  EXPECT_EQ(names_in(catalogs), std::set<std::string>{"总歌单.xlsx"});

  ASSERT_EQ(shell("exec \"$0\" --base \"$1\" sync"), 0) << err;
  EXPECT_EQ(load_catalog(catalog)->size(), 402u);
}

TEST_F(SaveFaultsTest, ReadOnlyOrFullCatalogFolderKeepsTheCatalog) {
  if (!private_mounts_allowed()) GTEST_SKIP() << "unshare -m is not permitted here";
  songs(50);
  ASSERT_EQ(shell("exec \"$0\" --base \"$1\" sync"), 0) << err;
  const std::string before = read_file(catalog);
  std::ofstream(audio / "song 51.mp3") << "x";
  const fs::path copy = root / "after.xlsx";
  const fs::path listing = root / "listing.txt";

  struct Case {
    const char* name;
    std::string script;
    std::string system_text;
  } cases[] = {
      {"read-only", "mount --bind \"$2\" \"$2\" && mount -o remount,bind,ro \"$2\"", "Read-only file system"},
      // The old catalog on a small file system that a filler file then fills up.
      {"full", "cp \"$2/总歌单.xlsx\" \"$3.old\" && mount -t tmpfs -o size=256k tmpfs \"$2\" && "
               "cp \"$3.old\" \"$2/总歌单.xlsx\" && { dd if=/dev/zero of=\"$2/fill\" bs=1k 2>/dev/null; true; }",
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "exec unshare -m bash -c '" + c.script +
                               " && { \"$0\" --base \"$1\" sync; rc=$?; cp \"$2/总歌单.xlsx\" \"$3\"; "
                               "ls -A \"$2\" > \"$4\"; exit $rc; }' \"$0\" \"$1\" \"$2\" \"$3\" \"$4\"";
    ASSERT_EQ(shell(script, {catalogs, copy, listing}), 1) << err;
    EXPECT_EQ(last_err, "IO: 无法写入 " + catalog.string() + ": " + c.system_text + "\n") << err;
    EXPECT_EQ(read_file(copy), before);
    const std::string expect_listing = std::string(c.name) == "full" ? "fill\n总歌单.xlsx\n" : "总歌单.xlsx\n";
    EXPECT_EQ(read_file(listing), expect_listing);
  }
  EXPECT_EQ(read_file(catalog), before);
}

// A sync killed while it writes leaves its temporary package; the next save removes it.
TEST_F(SaveFaultsTest, KilledSaveLeavesTheCatalogAndTheNextSaveClearsUp) {
  songs(300);
  ASSERT_EQ(shell("exec \"$0\" --base \"$1\" sync"), 0) << err;
  // Long, distinct notes make the next save long enough to be caught in the middle.
  ASSERT_NO_FATAL_FAILURE(testing::rewrite_catalog(catalog, "备注", [](std::uint32_t r, const std::string& id) {
    return std::string(30000, static_cast<char>('a' + r % 26)) + id;
  }));
  const std::string before = read_file(catalog);

  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, catalogs.c_str(), IN_CREATE), 0);
  const pid_t pid = test_support::spawn({cli.string(), "--base", base.string(), "sync"});
  ASSERT_GT(pid, 0);
  bool killed = false;
  alignas(inotify_event) char buf[4096];
  while (!killed) {
    ssize_t n = ::read(watch, buf, sizeof buf);  // the driver's own events; it ends by itself at worst
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      long owner = 0;
      if (ev->len > 0 && is_our_temp_name(ev->name, catalog, owner) && owner == pid) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(watch);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it could be killed";

  EXPECT_EQ(read_file(catalog), before);
  // Left behind: the package being written and the writer's scratch folder beside it, both of our
  // own naming; nothing of anybody else's.
  auto left = names_in(catalogs);
  std::string listing;
  for (const auto& n : left) listing += n + " ";
  ASSERT_EQ(left.size(), 3u) << listing;
  long owner = 0;
  const std::string package = *left.begin();  // hidden names sort first
  EXPECT_TRUE(is_our_temp_name(package, catalog, owner)) << listing;
  EXPECT_EQ(owner, pid);
  EXPECT_TRUE(left.count(package + ".d") && fs::is_directory(catalogs / (package + ".d"))) << listing;

  ASSERT_EQ(shell("exec \"$0\" --base \"$1\" sync"), 0) << err;
  EXPECT_EQ(names_in(catalogs), std::set<std::string>{"总歌单.xlsx"});
  auto after = load_catalog(catalog);
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after->size(), 300u);
  EXPECT_EQ(after->begin()->second.notes.size(), 30000u + after->begin()->first.size());
}

// A listing that cannot be opened or read to its end, or a song whose kind cannot be learnt, would
// drop rows and their hand edits: the sync fails with the folder (or file) and the system's text,
// and the catalog stays byte for byte as it was.
TEST_F(SaveFaultsTest, FailedListingFailsTheSyncAndWritesNothing) {
  songs(3);
  std::ofstream(root / "elsewhere.mp3") << "x";
  fs::create_symlink(root / "elsewhere.mp3", audio / "linked.mp3");
  ASSERT_EQ(shell("exec \"$0\" --base \"$1\" sync"), 0) << err;
  ASSERT_EQ(load_catalog(catalog)->size(), 4u);
  const std::string before = read_file(catalog);
  struct Case {
    const char* variable;
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {"KESTRUNE_FAIL_OPENDIR", audio, "IO: 无法读取目录 " + audio.string() + ": Permission denied"},
      {"KESTRUNE_FAIL_READDIR", audio, "IO: 无法读取目录 " + audio.string() + ": Input/output error"},
      {"KESTRUNE_FAIL_STAT", audio / "linked.mp3", "IO: 无法读取 " + (audio / "linked.mp3").string() + ": Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    // The shim is no sanitized library: it may come before the sanitizer's runtime.
    const std::string run = std::string("exec env ") + c.variable + "=\"$2\" LD_PRELOAD=\"$3\" " +
                            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" " +
                            "\"$0\" --base \"$1\" sync";
    EXPECT_EQ(shell(run, {c.path, KESTRUNE_LISTING_SHIM}), 1) << out << err;
    EXPECT_EQ(last_err, c.error + "\n") << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(catalog), before);
    EXPECT_EQ(names_in(catalogs), std::set<std::string>{"总歌单.xlsx"});
  }
}

}  // namespace
}  // namespace kestrune::core
