// The show controller on a real engine thread, with SDL's disk driver as the output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_world.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {
namespace {

namespace fs = std::filesystem;

constexpr double kLong = 60.0;

class ControllerTest : public testing::ControllerWorld {
 protected:
  void SetUp() override {
    ControllerWorld::SetUp();
    save_config();
  }

  // A sine tone; a WAV file unless the name ends in .mp3. The disk output runs faster than
  // real time, so a song that must still sound a few seconds on is made long.
  fs::path tone(const std::string& name, double seconds = 0.5) {
    sox_tone(audio / name, seconds);
    return audio / name;
  }

  Show show_of(const std::vector<std::string>& titles, double seconds = 0.5) {
    Show s{"测试场", {}};
    std::uint32_t n = 1;
    for (const auto& t : titles) {
      ShowItem item;
      item.title = t;
      item.path = path_to_text(tone(t + ".wav", seconds));
      item.number = n++;
      item.kind = AudioKind::Wav;
      s.items.push_back(item);
    }
    return s;
  }

  std::int32_t position() { return *ctrl().current.lock(); }

  template <class T>
  static void break_lock(BreakableMutex<T>& m) {
    try {
      auto guard = m.lock();
      throw 1;
    } catch (int) {
    }
    ASSERT_TRUE(m.is_broken());
  }

  static std::string loaded(const std::string& title) {
    return "已切到: " + title + " · 已加载（请点播放或踩钉 B）";
  }

};

void expect_response(const Result<ShowResponse>& r, const std::string& message,
                     const std::string& status) {
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->message, message);
  EXPECT_EQ(r->status, status);
  EXPECT_TRUE(r->ok);
}

void expect_error(const Result<ShowResponse>& r, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(r.ok()) << r->message;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

TEST_F(ControllerTest, FreshControllerHasTheEmptyDemoShow) {
  auto& c = ctrl();
  EXPECT_EQ(c.show.lock()->name, "演示场次");
  EXPECT_EQ(position(), -1);
  const std::string empty = "尚未加载歌单（请先生成本场歌单）";
  expect_response(c.show_status(), "", empty);
  expect_response(c.goto_next(), "已是最后一首", empty);
  expect_response(c.goto_prev(), "已是第一首", empty);
  expect_error(c.goto_item(0), ErrorKind::Internal, "歌单为空");
  expect_response(c.stop_playback(), "停止", empty);
  expect_response(c.pause_playback(), "暂停", empty);
}

TEST_F(ControllerTest, StepsThroughAShowAndStopsAtBothEnds) {
  auto& c = ctrl();
  c.set_show(show_of({"一", "二", "三"}));
  expect_response(c.show_status(), "", "本场 3 首 · 未开场");
  expect_response(c.goto_next(), loaded("一"), "当前第 1/3 首：一");
  expect_response(c.goto_prev(), "已是第一首", "当前第 1/3 首：一");
  expect_response(c.goto_next(), loaded("二"), "当前第 2/3 首：二");
  expect_response(c.goto_next(), loaded("三"), "当前第 3/3 首：三");
  expect_response(c.goto_next(), "已是最后一首", "当前第 3/3 首：三");
  EXPECT_EQ(position(), 2);
  expect_response(c.goto_prev(), loaded("二"), "当前第 2/3 首：二");
  expect_error(c.goto_item(3), ErrorKind::OutOfRange, "4 / 3");
  EXPECT_EQ(position(), 1);
  // Going to a song loads it without playing it.
  EXPECT_FALSE(engine_playing());
}

TEST_F(ControllerTest, StatusCallsAPositionPastTheEndEnded) {
  auto& c = ctrl();
  c.set_show(show_of({"一", "二"}));
  *c.current.lock() = 2;
  expect_response(c.show_status(), "", "本场 2 首 · 已结束");
}

TEST_F(ControllerTest, DeletedFileLeavesPositionAndEngineAsTheyWere) {
  auto& c = ctrl();
  auto show = show_of({"一", "二"}, kLong);
  const std::string gone = show.items[1].path;
  c.set_show(show);
  expect_response(c.goto_item(0), loaded("一"), "当前第 1/2 首：一");
  ASSERT_TRUE(c.play().ok());
  fs::remove(path_from_text(gone));
  expect_error(c.goto_item(1), ErrorKind::NotFound, gone);
  EXPECT_EQ(position(), 0);
  // The engine was not asked: the first song still plays, and Play replays it.
  EXPECT_TRUE(engine_playing());
  expect_response(c.play(), "播放", "当前第 1/2 首：一");

  // A folder in place of the file is no song either.
  fs::create_directories(path_from_text(gone));
  expect_error(c.goto_next(), ErrorKind::NotFound, gone);
  EXPECT_EQ(position(), 0);
}

TEST_F(ControllerTest, TransportPlaysPausesTogglesAndStops) {
  auto& c = ctrl();
  auto before = c.play();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().display(), "音频: 音频: 尚未加载曲目");
  auto toggled = c.toggle();
  ASSERT_FALSE(toggled.ok());
  EXPECT_EQ(toggled.error().display(), "音频: 音频: 尚未加载曲目");

  c.set_show(show_of({"长歌"}, kLong));
  ASSERT_TRUE(c.goto_item(0).ok());
  const std::string at = "当前第 1/1 首：长歌";
  expect_response(c.toggle(), "播放", at);
  expect_response(c.toggle(), "暂停", at);
  expect_response(c.toggle(), "播放", at);
  expect_response(c.pause_playback(), "暂停", at);
  EXPECT_FALSE(engine_playing());
  expect_response(c.play(), "播放", at);
  EXPECT_TRUE(engine_playing());
  expect_response(c.stop_playback(), "停止", at);
  EXPECT_FALSE(engine_playing());
  // After a stop the toggle starts the song again.
  expect_response(c.toggle(), "播放", at);
}

TEST_F(ControllerTest, NewShowStopsTheSongAndResetsThePosition) {
  auto& c = ctrl();
  c.set_show(show_of({"一", "二"}, kLong));
  ASSERT_TRUE(c.goto_item(1).ok());
  ASSERT_TRUE(c.play().ok());
  ASSERT_TRUE(engine_playing());
  c.set_show(show_of({"甲", "乙", "丙"}));
  EXPECT_FALSE(engine_playing());
  EXPECT_EQ(position(), -1);
  EXPECT_EQ(c.show.lock()->name, "测试场");
  expect_response(c.show_status(), "", "本场 3 首 · 未开场");
}

TEST_F(ControllerTest, CatalogPathsTextNamesFourPaths) {
  auto& c = ctrl();
  const auto root_text = path_to_text(audio);
  expect_response(c.catalog_paths_text(),
                  "素材总目录: " + root_text + "\n总歌单 Excel: " + root_text +
                      "/catalogs/总歌单.xlsx\n本场 Excel: " + root_text +
                      "/setlists/本场演出.xlsx\n配置: " + path_to_text(base) +
                      "/config.catalog.json",
                  "尚未加载歌单（请先生成本场歌单）");
}

TEST_F(ControllerTest, BrokenShowLock) {
  auto& c = ctrl();
  c.set_show(show_of({"一", "二"}));
  break_lock(c.show);
  auto text = c.status_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), CoreError::lock_failed());
  for (auto r : {c.show_status(), c.goto_item(0), c.goto_next(), c.goto_prev(),
                 c.stop_playback(), c.pause_playback(), c.catalog_paths_text()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::lock_failed());
  }
  EXPECT_EQ(position(), -1);
  // set_show goes on without the show lock: the old show stays, the position is reset.
  *c.current.lock() = 1;
  c.set_show(show_of({"甲"}));
  EXPECT_EQ(c.show.lock()->items.size(), 2u);
  EXPECT_EQ(position(), -1);
}

TEST_F(ControllerTest, BrokenCurrentLock) {
  auto& c = ctrl();
  c.set_show(show_of({"一", "二"}));
  ASSERT_TRUE(c.goto_item(0).ok());
  break_lock(c.current);
  for (auto r : {c.show_status(), c.goto_next(), c.goto_prev(), c.stop_playback(),
                 c.catalog_paths_text()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::lock_failed());
  }
  // goto_item loads the song but cannot store the position; it fails at its status step.
  auto r = c.goto_item(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::lock_failed());
  EXPECT_EQ(position(), 0);
  // set_show installs the show but leaves the position.
  c.set_show(show_of({"甲", "乙", "丙"}));
  EXPECT_EQ(c.show.lock()->items.size(), 3u);
  EXPECT_EQ(position(), 0);
}

TEST_F(ControllerTest, BrokenAudioLock) {
  auto& c = ctrl();
  c.set_show(show_of({"一", "二", "三"}));
  ASSERT_TRUE(c.goto_item(1).ok());
  break_lock(c.audio);
  for (auto r : {c.goto_item(0), c.goto_next(), c.goto_prev(), c.stop_playback(),
                 c.pause_playback(), c.play(), c.toggle()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::lock_failed());
  }
  EXPECT_EQ(position(), 1);
  // What needs no audio still works, and set_show installs the show without a Stop.
  expect_response(c.show_status(), "", "当前第 2/3 首：二");
  c.set_show(show_of({"甲", "乙", "丙"}));
  expect_response(c.show_status(), "", "本场 3 首 · 未开场");
}

TEST_F(ControllerTest, EndedEngineFailsSongChangesButNotNewShows) {
  env.set("SDL_DISKAUDIOFILE", (root / "no-such-folder" / "out.raw").string());
  auto& c = ctrl();
  {
    // The engine ends at once when its output cannot open; wait until it has let go.
    auto guard = c.audio.lock();
    for (int i = 0; i < 500 && guard->cmd_tx.connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(guard->cmd_tx.connected());
  }
  c.set_show(show_of({"一", "二"}));
  expect_response(c.show_status(), "", "本场 2 首 · 未开场");
  const std::string gone = std::string("音频线程已退出: ") + kChannelSendClosedText;
  expect_error(c.goto_item(0), ErrorKind::Audio, gone);
  expect_error(c.goto_next(), ErrorKind::Audio, gone);
  expect_error(c.stop_playback(), ErrorKind::Audio, gone);
  EXPECT_EQ(position(), -1);
}

TEST_F(ControllerTest, SlowEngineTimesOutAndTheLateReplyIsTakenNext) {
  // The engine holds the first Load until the controller has given up on it: a fixed delay
  // against the limit can still be answered in time on a busy machine.
  audio_test::EngineGate gate;
  auto slow = std::make_shared<std::atomic<bool>>(true);
  AudioEngineOptions options = engine_end.options();
  options.before_command = [slow, hold = gate.waiter()](const AudioCmd& cmd) {
    if (cmd.kind == AudioCmd::Load && slow->exchange(false)) hold();
  };
  auto made = make_show_controller(base, options);
  ASSERT_TRUE(made.ok());
  handle = std::move(made).value();
  auto& c = ctrl();
  {
    // Answered first with the default limit, so that opening the output counts for nothing.
    auto guard = c.audio.lock();
    ASSERT_TRUE(audio_request(*guard, AudioCmd::stop()).ok());
    guard->reply_limit = std::chrono::milliseconds(400);
  }
  c.set_show(show_of({"一", "二"}));
  expect_error(c.goto_item(0), ErrorKind::Audio, "音频操作超时（请重试或重启 App）");
  EXPECT_EQ(position(), -1);
  gate.open();
  // The next request takes the late Ok of the Load as its own answer; the default limit again,
  // as the Load itself may take a while on a busy machine.
  c.audio.lock()->reply_limit = kAudioReplyLimit;
  expect_response(c.stop_playback(), "停止", "本场 2 首 · 未开场");
}

}  // namespace
}  // namespace kestrune::core
