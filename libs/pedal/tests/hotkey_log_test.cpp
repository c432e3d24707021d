// The pedal log: where it lies and what a line looks like.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>

#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrune::pedal;

namespace {

using kestrune::test_support::read_file;

// A fresh working folder and a clean environment for each test.
class HotkeyLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kestrune::test_support::unique_temp_path("kestrune-pedal-log-");
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    env_.clear({"KESTRUNE_DATA", "HOME", "USERPROFILE"});
  }
  void TearDown() override {
    env_.restore();
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_, old_cwd_;
  kestrune::test_support::ScopedEnv env_;
};

// The environment is written only when the folder changes: a write can move it under a thread
// that reads it (SDL's audio thread does).
TEST_F(HotkeyLog, LogFolderIsWrittenOnlyWhenItChanges) {
  use_hotkey_log_folder("/x/data");
  const char* first = std::getenv("KESTRUNE_DATA");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "/x/data");
  use_hotkey_log_folder("/x/data");
  EXPECT_EQ(std::getenv("KESTRUNE_DATA"), first) << "the same folder left the variable as it was";
  use_hotkey_log_folder("/x/other");
  EXPECT_STREQ(std::getenv("KESTRUNE_DATA"), "/x/other");
  EXPECT_EQ(hotkey_log_path(), fs::path("/x/other/hotkey.log"));
}

TEST_F(HotkeyLog, WhereTheFileLies) {
  struct Case {
    const char* data;
    const char* home;
    const char* profile;
    fs::path expected;
  };
  const Case cases[] = {
      {"/x/data", "/h", "/u", "/x/data/hotkey.log"},
      {"", "/h", nullptr, "hotkey.log"},
      {nullptr, "/h", "/u", "/h/.kestrune/hotkey.log"},
      {nullptr, nullptr, "/u", "/u/.kestrune/hotkey.log"},
      {nullptr, "", "/u", ".kestrune/hotkey.log"},
      {nullptr, nullptr, nullptr, "./.kestrune/hotkey.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    for (const char* v : {"KESTRUNE_DATA", "HOME", "USERPROFILE"}) unsetenv(v);
    if (c.data) setenv("KESTRUNE_DATA", c.data, 1);
    if (c.home) setenv("HOME", c.home, 1);
    if (c.profile) setenv("USERPROFILE", c.profile, 1);
    EXPECT_EQ(hotkey_log_path(), c.expected);
  }
  EXPECT_EQ(hotkey_log_file_in(""), fs::path("hotkey.log"));
  EXPECT_EQ(hotkey_log_file_in("/d"), fs::path("/d/hotkey.log"));
}

TEST_F(HotkeyLog, EntriesAreTimeStampedLinesAppendedToTheFile) {
  const fs::path data = dir_ / "new" / "deeper";
  setenv("KESTRUNE_DATA", data.c_str(), 1);
  const auto before = std::time(nullptr);
  hotkey_log("踩钉触发: Next");
  hotkey_log("");
  hotkey_log("two\nlines");
  const auto after = std::time(nullptr);
  const std::string text = read_file(data / "hotkey.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[([1-9][0-9]*)\] 踩钉触发: Next\n\[[0-9]+\] \n\[[0-9]+\] two\nlines\n)")))
      << text;
  const long stamp = std::stol(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(HotkeyLog, FallsBackToTheHomeFolderAndFollowsTheVariable) {
  setenv("HOME", (dir_ / "home").c_str(), 1);
  setenv("USERPROFILE", (dir_ / "profile").c_str(), 1);
  hotkey_log("first");
  setenv("KESTRUNE_DATA", "", 1);
  hotkey_log("second");
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  unsetenv("KESTRUNE_DATA");
  hotkey_log("third");
  EXPECT_NE(read_file(dir_ / "home" / ".kestrune" / "hotkey.log").find("] first\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "profile"));
  EXPECT_NE(read_file(dir_ / "hotkey.log").find("] second\n"), std::string::npos);
  EXPECT_NE(read_file(dir_ / ".kestrune" / "hotkey.log").find("] third\n"), std::string::npos);
}

TEST_F(HotkeyLog, AnUnwritablePlaceLosesTheEntrySilently) {
  std::ofstream(dir_ / "file") << "x";
  setenv("KESTRUNE_DATA", (dir_ / "file" / "sub").c_str(), 1);
  testing::internal::CaptureStderr();
  hotkey_log("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost\n");
  EXPECT_EQ(read_file(dir_ / "file"), "x");
}

// Standard error on a pipe whose reader is gone: the write there fails, the entry still
// reaches the file, and the process lives on even where SIGPIPE would end it.
TEST_F(HotkeyLog, StandardErrorOnAClosedPipeNeitherEndsTheProcessNorLosesTheEntry) {
  setenv("KESTRUNE_DATA", dir_.c_str(), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(fds[1], STDERR_FILENO);
    hotkey_log("踩钉触发: Stop");
    hotkey_log("second");
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text = read_file(dir_ / "hotkey.log");
  EXPECT_NE(text.find("] 踩钉触发: Stop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] second\n"), std::string::npos) << text;
}

// Something at hotkey.log that is not a regular file. `reader` is a descriptor on which a line
// written there would arrive (or -1); `watch` tells whether anyone opened the node.
struct Node {
  fs::path path;
  int reader = -1;
  int keep = -1;  // a socket's own descriptor
  int watch = -1;
  ~Node() {
    std::error_code ec;
    fs::remove(path, ec);
    for (int fd : {reader, keep, watch}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // True when the node was opened (or written) since it was made.
  bool touched() const {
    alignas(inotify_event) char buf[4096];
    return ::read(watch, buf, sizeof buf) > 0;
  }
};

// A FIFO without a reader, a FIFO with one, a Unix socket, and a device node (the null device's
// numbers, made with mknod in the test's folder; root only).
std::string make_node(const std::string& kind, Node& node) {
  const char* p = node.path.c_str();
  if (kind == "fifo" || kind == "fifo with a reader") {
    if (mkfifo(p, 0644) != 0) return std::strerror(errno);
    if (kind == "fifo with a reader" && (node.reader = ::open(p, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      return std::strerror(errno);
    }
  } else if (kind == "socket") {
    node.keep = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p, sizeof addr.sun_path - 1);
    if (bind(node.keep, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(node.keep, 1) != 0) {
      return std::strerror(errno);
    }
  } else if (mknod(p, S_IFCHR | 0666, makedev(1, 3)) != 0) {
    return "skip: " + std::string(std::strerror(errno));
  }
  node.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (node.watch < 0 || inotify_add_watch(node.watch, p, IN_OPEN | IN_MODIFY) < 0) return std::strerror(errno);
  return "";
}

// Bytes waiting on the reader, if any.
std::string arrived(int fd) {
  std::string got;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The log writes only to a regular file: whatever else stands at the path gets nothing, the
// entry still reaches standard error, and nothing waits (a FIFO without a reader would block
// the open for ever). A hang is for ever; the bound is only a safety net.
TEST_F(HotkeyLog, OnlyARegularFileGetsLinesAndNothingElseBlocks) {
  setenv("KESTRUNE_DATA", dir_.c_str(), 1);
  for (const std::string kind : {"fifo", "fifo with a reader", "socket", "device node"}) {
    SCOPED_TRACE(kind);
    Node node;
    node.path = dir_ / "hotkey.log";
    const std::string made = make_node(kind, node);
    if (made.rfind("skip: ", 0) == 0) {
      std::cout << "[  SKIPPED ] the device node case: mknod needs root (" << made.substr(6) << ")\n";
      continue;
    }
    ASSERT_EQ(made, "");
    struct stat before;
    ASSERT_EQ(lstat(node.path.c_str(), &before), 0);

    testing::internal::CaptureStderr();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done] {
      hotkey_log("踩钉触发: Next");
      done->set_value();
    }).detach();
    const bool returned = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
      // A writer blocked in opening a FIFO goes on once it has a reader: let it, so that the
      // test can end.
      if (node.reader < 0) node.reader = ::open(node.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ended.wait();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "踩钉触发: Next\n");
    EXPECT_TRUE(returned) << "the entry waited on the " << kind;
    if (node.reader >= 0) {
      EXPECT_EQ(arrived(node.reader), "") << "a line reached the " << kind;
    }
    EXPECT_FALSE(node.touched()) << "the " << kind << " was opened";
    struct stat after;
    ASSERT_EQ(lstat(node.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the node stays what it was";
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // Once a regular file stands there again, it gets the entries.
  hotkey_log("again");
  EXPECT_NE(read_file(dir_ / "hotkey.log").find("] again\n"), std::string::npos);
}

TEST(HotkeyProcess, CurrentProcessPathIsThisExecutable) {
  const fs::path p = current_process_path();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.filename(), "hotkey_log_test");
}

}  // namespace
