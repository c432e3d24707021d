#pragma once
// What the core's tests share beyond the test-support library (whose TempWorld and ScopedEnv
// they name here): a file-size limit, and files that are no regular files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <utility>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune/core/catalog/catalog_reader.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_world.hpp"

namespace kestrune::core::testing {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempWorld;

// Makes every write past `bytes` fail with EFBIG, as a full disk would, until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// A file that is no regular file, which saves must never replace and reads must not open.
struct SpecialNode {
  std::string kind;
  fs::path path;
};

// Makes, in `dir`, a FIFO, a socket and, as root only (mknod needs it), a character device that
// acts as /dev/null. `device_made` tells whether the device is among them.
inline std::vector<SpecialNode> make_special_nodes(const fs::path& dir, bool& device_made) {
  fs::create_directories(dir);
  std::vector<SpecialNode> nodes;
  if (::mkfifo((dir / "fifo").c_str(), 0600) == 0) nodes.push_back({"fifo", dir / "fifo"});
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (dir / "socket").string();
  if (s >= 0 && sock.size() < sizeof addr.sun_path) {
    sock.copy(addr.sun_path, sock.size());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) nodes.push_back({"socket", dir / "socket"});
  }
  if (s >= 0) ::close(s);
  device_made = ::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (device_made) nodes.push_back({"device", dir / "null"});
  EXPECT_GE(nodes.size(), 2u) << "FIFO and socket";
  return nodes;
}

// The kind and device number of what is at `path` itself, to show that it stayed as it was.
inline std::pair<mode_t, dev_t> node_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_mode & S_IFMT, st.st_rdev};
}

// What macOS writes as "._NAME" beside each file it copies to a FAT/exFAT stick or a share: a
// 4 KB AppleDouble file (magic 00 05 16 07, version 2, "Mac OS X" filler, a Finder-info and a
// resource-fork entry), which no audio decoder takes.
inline std::string apple_double_companion() {
  std::string bytes("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
  bytes += "Mac OS X        ";
  bytes += std::string("\x00\x02", 2);
  bytes += std::string("\x00\x00\x00\x09\x00\x00\x00\x32\x00\x00\x0e\xb0", 12);
  bytes += std::string("\x00\x00\x00\x02\x00\x00\x0e\xe2\x00\x00\x01\x1e", 12);
  bytes.resize(4096, '\0');
  return bytes;
}

// Today's date as the setlist names it (YYYY-MM-DD, local time).
inline std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &local));
}

// The catalog written again from the rows read back from it, as the musician leaves it after an
// edit: song id, path, and a third column `header` whose text for row r (from 1) is third(r, id).
inline void rewrite_catalog(const fs::path& catalog, const std::string& header,
                            const std::function<std::string(std::uint32_t, const std::string&)>& third) {
  auto rows = load_catalog(catalog);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  auto wb = WorkbookWriter::create(catalog);
  ASSERT_TRUE(wb.ok());
  auto sheet = wb->add_worksheet("总歌单");
  ASSERT_TRUE(sheet.ok());
  ASSERT_TRUE(wb->write_text(*sheet, 0, 0, "歌曲ID").ok());
  ASSERT_TRUE(wb->write_text(*sheet, 0, 1, "素材路径").ok());
  ASSERT_TRUE(wb->write_text(*sheet, 0, 2, header).ok());
  std::uint32_t r = 0;
  for (const auto& [id, row] : *rows) {
    ++r;
    ASSERT_TRUE(wb->write_text(*sheet, r, 0, id).ok());
    ASSERT_TRUE(wb->write_text(*sheet, r, 1, path_to_text(row.path)).ok());
    ASSERT_TRUE(wb->write_text(*sheet, r, 2, third(r, id)).ok());
  }
  ASSERT_TRUE(save_workbook(std::move(*wb), catalog).ok());
}

}  // namespace kestrune::core::testing
