// Pedal actions on a real show controller (audio through SDL's disk driver) and their events.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "kestrune/pedal/hotkey_action.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/test_support/engine_end.hpp"
#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

namespace fs = std::filesystem;
using namespace kestrune::pedal;
using EventList = std::vector<std::pair<std::string, std::string>>;

namespace {

// Silent WAV of ms milliseconds; SetUp writes a, b and c at 5000 ms each, so a loaded folder show
// has three songs.
void write_wav(const fs::path& p, int ms) { kestrune::test_support::write_silent_wav(p, ms); }

// Each test gets a fresh temporary root with home and songs folders, the environment pointed into
// it, and its own show controller over root/base.
class PedalAction : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kestrune::test_support::unique_temp_path("kestrune-pedal-act-");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "songs");
    // Cleared first so env_ can put back the earlier values in TearDown.
    env_.clear({"HOME", "XDG_CONFIG_HOME", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE"});
    kestrune::test_support::use_home_and_disk_audio(env_, root_);
    for (const char* name : {"a", "b", "c"}) write_wav(root_ / "songs" / (std::string(name) + ".wav"), 5000);
    auto made = kestrune::core::make_show_controller(root_ / "base", engine_end_.options());
    ASSERT_TRUE(made.ok()) << made.error().display();
    controller_ = made.value();
  }
  void TearDown() override {
    // The handle is dropped before waiting for the engine to end; the environment is restored only
    // if that wait succeeds, otherwise it is kept.
    controller_.reset();
    if (engine_end_.wait()) env_.restore();
    else env_.keep();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void load_songs() {
    // The guard from lock() lives only to the end of this full expression, so the controller is
    // free again once the show is loaded.
    auto r = controller_->lock()->load_folder_show((root_ / "songs").string());
    ASSERT_TRUE(r.ok()) << r.error().display();
  }

  // Runs the action and returns its events. Each emit also checks that the controller is free.
  EventList run(HotkeyAction action) {
    EventList events;
    bool locked_during_emit = false;
    // A copy, so each detached probe thread holds the controller itself rather than the fixture
    // member that TearDown resets.
    auto controller = controller_;
    HotkeyCallback callback(
        [&](std::string_view name, std::string_view payload) {
          events.emplace_back(name, payload);
          // The action has let go of the controller before it emits.
          auto got = std::make_shared<std::atomic<bool>>(false);
          // If the action still held the controller while emitting, this lock would wait and the
          // flag stay false; the shared_ptr keeps the flag alive should the thread finish after
          // the callback returned.
          std::thread([controller, got] {
            auto g = controller->lock();
            got->store(true);
          }).detach();
          // Waits at most one second; a flag still false then means the emit ran while the
          // controller was locked.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (!got->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          if (!got->load()) locked_during_emit = true;
        },
        controller_);
    callback(action);
    EXPECT_FALSE(locked_during_emit);
    return events;
  }

  fs::path root_;
  kestrune::test_support::ScopedEnv env_;
  kestrune::test_support::EngineEnd engine_end_;
  kestrune::core::ControllerHandle controller_;
};

TEST(PedalActionNames, NamesAndLabels) {
  EXPECT_STREQ(format_hotkey_action(HotkeyAction::Prev), "Prev");
  EXPECT_STREQ(format_hotkey_action(HotkeyAction::Next), "Next");
  EXPECT_STREQ(format_hotkey_action(HotkeyAction::PlayPause), "PlayPause");
  EXPECT_STREQ(format_hotkey_action(HotkeyAction::Stop), "Stop");
  EXPECT_STREQ(hotkey_action_label(HotkeyAction::PlayPause), "播放/暂停");
  EXPECT_EQ(static_cast<int>(HotkeyAction::Stop), 3);
}

// Next without a show says it is already at the last song and that no playlist is loaded; after
// loading, Prev says already at the first, with the status counting 3 songs, not started.
TEST_F(PedalAction, EndsOfTheShowAndNoShow) {
  EXPECT_EQ(run(HotkeyAction::Next),
            (EventList{{"hotkey-log", "✓ 踩钉 下一首: 已是最后一首"}, {"hotkey-status", "尚未加载歌单（请先生成本场歌单）"}}));
  load_songs();
  EXPECT_EQ(run(HotkeyAction::Prev),
            (EventList{{"hotkey-log", "✓ 踩钉 上一首: 已是第一首"}, {"hotkey-status", "本场 3 首 · 未开场"}}));
}

// A failing PlayPause gives one log line starting with the failure mark and the audio error label,
// checked as a prefix by rfind at 0, and no status event.
TEST_F(PedalAction, PlayPauseWithoutASongIsOnlyAFailureLine) {
  auto events = run(HotkeyAction::PlayPause);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "hotkey-log");
  EXPECT_EQ(events[0].second.rfind("✗ 踩钉 播放/暂停: 音频: ", 0), 0u) << events[0].second;
}

// Next selects song a; each PlayPause then flips between play and pause and says which, and Stop
// leaves the status at song 1 of 3.
TEST_F(PedalAction, PlayPauseTogglesAndTellsWhichWay) {
  load_songs();
  EXPECT_EQ(run(HotkeyAction::Next)[0].second, "✓ 踩钉 下一首: 已切到: a · 已加载（请点播放或踩钉 B）");
  EXPECT_EQ(run(HotkeyAction::PlayPause),
            (EventList{{"hotkey-log", "✓ 踩钉 播放/暂停: 播放"}, {"hotkey-status", "当前第 1/3 首：a"}}));
  EXPECT_EQ(run(HotkeyAction::PlayPause)[0].second, "✓ 踩钉 播放/暂停: 暂停");
  EXPECT_EQ(run(HotkeyAction::PlayPause)[0].second, "✓ 踩钉 播放/暂停: 播放");
  EXPECT_EQ(run(HotkeyAction::Stop), (EventList{{"hotkey-log", "✓ 踩钉 停止: 停止"}, {"hotkey-status", "当前第 1/3 首：a"}}));
}

// Throwing while a guard is alive leaves the controller broken; every later press then yields only
// a log line naming the lock failure.
TEST_F(PedalAction, BrokenControllerLockIsReportedOnEveryPress) {
  try {
    auto g = controller_->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(controller_->is_broken());
  EXPECT_EQ(run(HotkeyAction::Stop), (EventList{{"hotkey-log", "✗ 停止: 控制器锁失败"}}));
  EXPECT_EQ(run(HotkeyAction::PlayPause), (EventList{{"hotkey-log", "✗ 播放/暂停: 控制器锁失败"}}));
}

TEST_F(PedalAction, AFailedEmitDoesNotStopTheStatusEvent) {
  std::vector<std::string> names;
  HotkeyCallback callback(
      [&](std::string_view name, std::string_view) {
        names.emplace_back(name);
        if (name == "hotkey-log") throw std::runtime_error("no page");
      },
      controller_);
  // Called directly; the log emit throws, yet the status emit still follows and no exception
  // leaves on_hotkey_action.
  on_hotkey_action(callback, HotkeyAction::Next);
  EXPECT_EQ(names, (std::vector<std::string>{"hotkey-log", "hotkey-status"}));
}

}  // namespace
