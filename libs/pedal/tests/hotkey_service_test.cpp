// The pedal service: finding, adopting and creating its configuration, the status it reports,
// and stopping a running service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/pedal/hotkey_keys.hpp"
#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/pedal/hotkey_service.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/test_support/engine_end.hpp"
#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kestrune::pedal;
using namespace std::chrono_literals;
using Key = kestrune::hotkeys::KeyCode;

namespace {

using kestrune::test_support::count;
using kestrune::test_support::read_file;
using kestrune::test_support::write_file;

// Splits on newlines with getline, so a trailing newline adds no empty last entry and empty text
// gives no entries; the status checks below rely on this to count exactly three lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The hint the default configuration yields: Alt with 4, 5, 2 and 3 for previous, next, play/pause
// and stop. It is both the first status line and the text inside the running status line.
const std::string kHint = "Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止";
// Both log markers begin with "] ", as the pedal tests' log lines do, so they match only the
// logged message and not the same words elsewhere.
const std::string kProcessLine = "] 使用 X11 XGrabKey 注册踩钉（进程: ";
const std::string kRegisteredLine = "] X11 XGrabKey 已注册：";

class PedalService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kestrune::test_support::unique_temp_path("kestrune-pedal-svc-");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    // Clearing first lets env_ put back each variable's earlier value (or absence) whatever
    // use_home_and_disk_audio then sets.
    env_.clear({"HOME", "XDG_CONFIG_HOME", "USERPROFILE", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE", "KESTRUNE_DATA"});
    kestrune::test_support::use_home_and_disk_audio(env_, root_);
    use_hotkey_log_folder(data());  // as the programs do, before the engine thread starts
    // Built under root_/base with the engine end's options; a failure here aborts the test before
    // any pedal call.
    auto made = kestrune::core::make_show_controller(root_ / "base", engine_end_.options());
    ASSERT_TRUE(made.ok()) << made.error().display();
    controller_ = made.value();
  }
  // The service is stopped before the controller handle it was given is dropped, and the working
  // directory is restored before root_ is removed, since the current directory lies inside root_.
  void TearDown() override {
    stop_hotkey_service();
    controller_.reset();
    if (engine_end_.wait()) env_.restore();
    else env_.keep();
    fs::current_path(old_cwd_);
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path data() const { return root_ / "data"; }
  fs::path p() const { return data() / "config.hotkey.json"; }
  // Read afresh on each call, so every count sees the log as it stands at that moment.
  std::string log() const { return read_file(data() / "hotkey.log"); }

  // The emitter drops every event: these tests judge only the returned status, the files and the
  // log.
  HotkeyStatus start() { return start_hotkey_service([](std::string_view, std::string_view) {}, data(), controller_); }

  // Starts and returns the status together with what went to standard error.
  std::pair<HotkeyStatus, std::string> start_capturing() {
    // Only the start is captured; load failures such as "热键配置加载失败" are reported on standard error,
    // not in the status.
    testing::internal::CaptureStderr();
    HotkeyStatus s = start();
    return {s, testing::internal::GetCapturedStderr()};
  }

  // Polls up to 300 times at 10 ms, about 3 s, for a total count over the whole log; on timeout it
  // returns quietly and the caller's next expectation reports the shortfall.
  void wait_for_log(const std::string& what, int times) {
    for (int i = 0; i < 300 && count(log(), what) < times; ++i) std::this_thread::sleep_for(10ms);
  }

  fs::path root_, old_cwd_;
  kestrune::test_support::ScopedEnv env_;
  kestrune::test_support::EngineEnd engine_end_;
  kestrune::core::ControllerHandle controller_;
};

TEST_F(PedalService, FirstRunWritesTheDefaultsAndLogsBothLines) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the running thread needs DISPLAY";
  HotkeyStatus s = start();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(read_file(p()), format_hotkey_config(default_hotkey_config()));
  EXPECT_EQ(std::getenv("KESTRUNE_DATA"), data().string());
  const auto l = lines(s.text);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], kHint);
  EXPECT_EQ(l[1], "配置文件: " + p().string());
  EXPECT_EQ(l[2], "状态: 踩钉热键运行中（" + kHint + "）");
  const std::string text = log();
  // The process line names the canonical path of the running executable and ends with a full-width
  // parenthesis.
  EXPECT_EQ(count(text, kProcessLine + fs::canonical("/proc/self/exe").string() + "）\n"), 1) << text;
  EXPECT_EQ(count(text, kRegisteredLine + kHint + "（App 保持运行即可）\n"), 1) << text;
  // The process line must come before the registration line.
  EXPECT_LT(text.find(kProcessLine), text.find(kRegisteredLine));
}

// A truncated JSON file is left byte for byte as written, its parse error (with a line number)
// goes to standard error, and the defaults still run.
TEST_F(PedalService, BrokenFileIsKeptAndTheDefaultsRun) {
  write_file(p(), "{\"enabled\": false,");
  auto [s, err] = start_capturing();
  EXPECT_EQ(count(err, "热键配置加载失败: "), 1) << err;
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;
  EXPECT_EQ(read_file(p()), "{\"enabled\": false,");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(lines(s.text)[0], kHint);
  EXPECT_EQ(lines(s.text)[1], "配置文件: " + p().string());
}

// The working folder's scripts/config.hotkey.json wins over the home Desktop copy; the winner is
// copied to p() and both sources stay where they were.
TEST_F(PedalService, OlderFilesAreAdoptedWorkingFolderFirst) {
  HotkeyConfig cwd;
  cwd.next_key = "6";
  cwd.modifier = "Shift";
  HotkeyConfig home;
  home.next_key = "7";
  ASSERT_TRUE(save_hotkey_config(root_ / "work" / "scripts" / "config.hotkey.json", cwd));
  ASSERT_TRUE(save_hotkey_config(root_ / "home" / "Desktop/kestrune/scripts/config.hotkey.json", home));
  HotkeyStatus s = start();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(load_hotkey_config(p()).value(), cwd);
  EXPECT_EQ(lines(s.text)[0], "Shift+4 上一首 · Shift+6 下一首 · Shift+2 播放/暂停 · Shift+3 停止");
  EXPECT_TRUE(fs::exists(root_ / "work" / "scripts" / "config.hotkey.json"));
  EXPECT_TRUE(fs::exists(root_ / "home" / "Desktop/kestrune/scripts/config.hotkey.json"));

  // Without the working-folder file the home one is taken.
  stop_hotkey_service();
  // Both p() and the working-folder file go, so the home file is the only candidate left to adopt.
  fs::remove(p());
  fs::remove(root_ / "work" / "scripts" / "config.hotkey.json");
  start();
  EXPECT_EQ(load_hotkey_config(p()).value(), home);
}

// Upper-case "OPTION" is rewritten to "alt" in the file; " option" with a leading space is kept as
// written and shown raw in the hint, yet modifier_flags still maps it to Alt.
TEST_F(PedalService, OptionIsRewrittenOnlyWhenItIsExactlyTheWord) {
  HotkeyConfig c;
  c.modifier = "OPTION";
  ASSERT_TRUE(save_hotkey_config(p(), c));
  HotkeyStatus s = start();
  EXPECT_EQ(load_hotkey_config(p()).value().modifier, "alt");
  EXPECT_EQ(lines(s.text)[0], kHint);

  stop_hotkey_service();
  c.modifier = " option";
  ASSERT_TRUE(save_hotkey_config(p(), c));
  s = start();
  EXPECT_EQ(load_hotkey_config(p()).value().modifier, " option");
  EXPECT_EQ(lines(s.text)[0].rfind(" option+4 上一首", 0), 0u) << s.text;
  EXPECT_EQ(modifier_flags(true, " option"), ModifierFlags::alt());
}

// A directory at p() counts as a load failure, is left in place, and the status still names p() as
// the configuration file.
TEST_F(PedalService, AFolderInPlaceOfTheFileCountsAsMissing) {
  fs::create_directories(p());
  auto [s, err] = start_capturing();
  EXPECT_EQ(count(err, "热键配置加载失败: "), 1) << err;
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(fs::is_directory(p()));
  EXPECT_EQ(lines(s.text)[1], "配置文件: " + p().string());
}

// config.hotkey.json as a link to a FIFO or a device: nothing blocks on it, it is never replaced
// by a file, and the defaults run with the failure on standard error.
TEST_F(PedalService, AFifoOrDeviceInPlaceOfTheFileIsLeftAndTheDefaultsRun) {
  fs::create_directories(data());
  std::vector<fs::path> nodes;
  // The FIFO needs no privilege; the device node does, so an unprivileged run checks the FIFO
  // alone and the test is marked skipped only at the end.
  if (::mkfifo((root_ / "fifo").c_str(), 0600) == 0) nodes.push_back(root_ / "fifo");
  const bool device = ::mknod((root_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  if (device) nodes.push_back(root_ / "null");
  ASSERT_FALSE(nodes.empty());
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.filename().string());
    // lstat on the node itself, before and after, shows its type and device number unchanged, so
    // nothing was written over it through the link.
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);
    fs::create_symlink(node, p());
    auto [s, err] = start_capturing();
    EXPECT_EQ(count(err, "热键配置加载失败: 不是普通文件\n"), 1) << err;
    EXPECT_TRUE(s.running);
    EXPECT_EQ(lines(s.text)[0], kHint);
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_TRUE(fs::is_symlink(p()));
    stop_hotkey_service();
    fs::remove(p());
  }
  if (!device) GTEST_SKIP() << "no device node: mknod needs root (the FIFO was checked)";
}

// Starting again with enabled false stops the earlier thread (one exit line) and does not log a
// second process line.
TEST_F(PedalService, SwitchedOffStopsTheRunningThreadAndLogsNothing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the running thread needs DISPLAY";
  ASSERT_TRUE(start().running);
  wait_for_log("踩钉热键线程已启动", 1);
  HotkeyConfig off;
  off.enabled = false;
  ASSERT_TRUE(save_hotkey_config(p(), off));
  HotkeyStatus s = start();
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(lines(s.text).back(), "状态: 踩钉热键已关闭");
  const std::string text = log();
  EXPECT_EQ(count(text, "踩钉热键线程已退出"), 1) << text;
  EXPECT_EQ(count(text, kProcessLine), 1) << text;
}

// The key " X " is reported trimmed and lower-cased; the rejected start logs its process line (two
// in all) but never reaches registration (one in all).
TEST_F(PedalService, RejectedKeyStopsTheServiceAndNamesTheKey) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the running thread needs DISPLAY";
  ASSERT_TRUE(start().running);
  wait_for_log("踩钉热键线程已启动", 1);
  HotkeyConfig c;
  c.next_key = " X ";
  ASSERT_TRUE(save_hotkey_config(p(), c));
  HotkeyStatus s = start();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.error, std::optional<std::string>("不支持的键: x"));
  EXPECT_EQ(lines(s.text).back(), "状态: 未运行 — 不支持的键: x");
  const std::string text = log();
  EXPECT_EQ(count(text, "踩钉热键线程已退出"), 1) << text;
  EXPECT_EQ(count(text, kProcessLine), 2) << text;
  EXPECT_EQ(count(text, kRegisteredLine), 1) << text;
}

// restart_hotkey_service also stores the status in the given BreakableMutex: no error, not
// running, and the switched-off config's own hint.
TEST_F(PedalService, RestartReportsAndStoresTheNewStatus) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the running thread needs DISPLAY";
  kestrune::core::BreakableMutex<HotkeyStatus> hotkey;
  const EventEmitter app = [](std::string_view, std::string_view) {};
  auto [running, text] = restart_hotkey_service(app, hotkey, data(), controller_);
  EXPECT_TRUE(running);
  EXPECT_EQ(hotkey.lock()->text, text);

  HotkeyConfig off;
  off.enabled = false;
  ASSERT_TRUE(save_hotkey_config(p(), off));
  auto [running2, text2] = restart_hotkey_service(app, hotkey, data(), controller_);
  EXPECT_FALSE(running2);
  EXPECT_EQ(lines(text2).back(), "状态: 踩钉热键已关闭");
  auto stored = hotkey.lock();
  EXPECT_EQ(*stored, (HotkeyStatus{text2, std::nullopt, false, format_hotkey_hint(off)}));
}

// hotkey_debounce floors at 80 ms (0 and 80 both give 80, 81 stays 81) and does not wrap at
// UINT64_MAX. hotkey_id puts the modifier in the upper 16 bits and the key in the lower: Alt adds
// 65536, so Alt+4 is 65536 + 9 = 65545, the id in the pedal test's "already registered" lines.
TEST(PedalServiceRules, DebounceFloorAndIds) {
  EXPECT_EQ(hotkey_debounce(0), 80ms);
  EXPECT_EQ(hotkey_debounce(80), 80ms);
  EXPECT_EQ(hotkey_debounce(81), 81ms);
  EXPECT_EQ(hotkey_debounce(1200), 1200ms);
  EXPECT_GT(hotkey_debounce(UINT64_MAX), std::chrono::hours(24));

  const ModifierFlags alt = ModifierFlags::alt();
  EXPECT_EQ(hotkey_id(alt, Key::Digit4), 65536u + 9);
  EXPECT_EQ(hotkey_id(alt, Key::Digit5), 65536u + 10);
  EXPECT_EQ(hotkey_id(alt, Key::Digit2), 65536u + 7);
  EXPECT_EQ(hotkey_id(alt, Key::Digit3), 65536u + 8);
  EXPECT_EQ(hotkey_id(ModifierFlags::empty(), Key::Digit4), 9u);
  EXPECT_EQ(hotkey_id(ModifierFlags::super(), Key::F16), (0x2000u << 16) + 175);
}

}  // namespace
