// The pedal log: where it lies and what a line looks like.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "kestrune/pedal/hotkey_log.hpp"
#include "sandbox.hpp"

namespace fs = std::filesystem;
using namespace kestrune::pedal;

namespace {

using kestrune::test_support::read;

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
  kestrune::test_support::SavedEnv env_;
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
  const std::string text = read(data / "hotkey.log");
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
  EXPECT_NE(read(dir_ / "home" / ".kestrune" / "hotkey.log").find("] first\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "profile"));
  EXPECT_NE(read(dir_ / "hotkey.log").find("] second\n"), std::string::npos);
  EXPECT_NE(read(dir_ / ".kestrune" / "hotkey.log").find("] third\n"), std::string::npos);
}

TEST_F(HotkeyLog, AnUnwritablePlaceLosesTheEntrySilently) {
  std::ofstream(dir_ / "file") << "x";
  setenv("KESTRUNE_DATA", (dir_ / "file" / "sub").c_str(), 1);
  testing::internal::CaptureStderr();
  hotkey_log("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost\n");
  EXPECT_EQ(read(dir_ / "file"), "x");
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
  const std::string text = read(dir_ / "hotkey.log");
  EXPECT_NE(text.find("] 踩钉触发: Stop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] second\n"), std::string::npos) << text;
}

TEST(HotkeyProcess, CurrentProcessPathIsThisExecutable) {
  const fs::path p = current_process_path();
  EXPECT_TRUE(p.is_absolute());
  EXPECT_EQ(p.filename(), "hotkey_log_test");
}

}  // namespace
