// The pedal end to end: real key events on a real X display, the hotkey thread, and the actions
// on a real show controller (audio through SDL's disk driver).
#include "kestrune/test_support/pedal_fixture.hpp"

#include <stdexcept>

namespace {

// The hotkey thread carries its name while it runs.
bool hotkey_thread_alive() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == kHotkeyThreadName) return true;
  }
  return false;
}

TEST_F(Pedal, EachDefaultKeyWithAltRunsItsAction) {
  ASSERT_TRUE(start(quick()).running);
  const auto alt = ModifierFlags::alt();

  keyboard_.tap(alt, Key::Digit5);
  EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 下一首: 已切到: 一 first · 已加载（请点播放或踩钉 B）"},
                                         {"hotkey-status", "当前第 1/3 首：一 first"}}));
  std::this_thread::sleep_for(120ms);
  keyboard_.tap(alt, Key::Digit2);
  EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 播放/暂停: 播放"}, {"hotkey-status", "当前第 1/3 首：一 first"}}));
  std::this_thread::sleep_for(120ms);
  keyboard_.tap(alt, Key::Digit3);
  EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 停止: 停止"}, {"hotkey-status", "当前第 1/3 首：一 first"}}));
  std::this_thread::sleep_for(120ms);
  keyboard_.tap(alt, Key::Digit4);
  EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 上一首: 已是第一首"}, {"hotkey-status", "当前第 1/3 首：一 first"}}));

  // The bare keys belong to whoever has the focus: the next event is the marker's, Alt+3.
  std::this_thread::sleep_for(120ms);
  keyboard_.tap(ModifierFlags::empty(), Key::Digit5);
  keyboard_.tap(alt, Key::Digit3);
  EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 停止: 停止"}, {"hotkey-status", "当前第 1/3 首：一 first"}}));

  stop_hotkey_service();
  EXPECT_FALSE(hotkey_thread_alive());
  const std::string text = log();
  for (const char* line : {"使用 X11 XGrabKey 注册踩钉（进程: ", "X11 XGrabKey 已注册：Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止（App 保持运行即可）\n",
                           "] Linux 踩钉热键线程已启动（独立消息循环）\n", "] 踩钉触发: Next\n", "] 踩钉触发: PlayPause\n",
                           "] 踩钉触发: Prev\n", "] Linux 踩钉热键线程已退出\n"}) {
    EXPECT_EQ(count(text, line), 1) << line << "\n" << text;
  }
  EXPECT_EQ(count(text, "] 踩钉触发: Stop\n"), 2) << text;
  EXPECT_EQ(count(text, "注册"), 2) << "no registration failed:\n" << text;
}

// A key held past the server's auto-repeat delay, then Stop as a marker: once Stop has run,
// every press the held key could have given was taken before it.
TEST_F(Pedal, HeldKeyGivesOneAction) {
  ASSERT_TRUE(start(quick()).running);
  EXPECT_TRUE(hotkey_thread_alive());
  keyboard_.press(ModifierFlags::alt(), Key::Digit5);
  std::this_thread::sleep_for(1500ms);  // the holding itself
  keyboard_.release(ModifierFlags::alt(), Key::Digit5);
  keyboard_.tap(ModifierFlags::alt(), Key::Digit3);
  auto events = events_->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].second, "✓ 踩钉 下一首: 已切到: 一 first · 已加载（请点播放或踩钉 B）");
  EXPECT_EQ(events[2].second, "✓ 踩钉 停止: 停止");
  EXPECT_EQ(count(log(), "踩钉触发: Next"), 1) << log();
}

// A pedal key held down while the pedal restarts (Alt+5 down, the restart 0.3 s later, up 1.5 s
// after) or while it first starts is the one press it was: the show moves once (or, pressed before
// the start, not at all) and hotkey.log has that many press lines. Stop, pressed after the key
// came up, marks the end: its press line follows every line the held key gave, and it runs after
// their actions. Once up, the key acts again at its next press.
TEST_F(Pedal, KeyHeldAcrossAStartOrRestartIsOnePress) {
  struct Case {
    const char* name;
    bool running_before;  // the pedal runs when the key goes down, and restarts while it is held
  };
  const Case cases[] = {{"held while the pedal restarts", true}, {"held while the pedal first starts", false}};
  const auto alt = ModifierFlags::alt();
  const std::string songs[] = {"一 first", "三 third", "二 second"};  // in the order of their code points
  const std::string next_line = "] 踩钉触发: Next\n", stop_line = "] 踩钉触发: Stop\n";
  kestrune::core::BreakableMutex<HotkeyStatus> hotkey;
  ASSERT_TRUE(save_hotkey_config(data() / "config.hotkey.json", quick()));
  auto start_and_wait = [&] {
    const int started = count(log(), "踩钉热键线程已启动");
    EXPECT_TRUE(restart_hotkey_service(emitter(), hotkey, data(), controller_).first);
    wait_for_log("踩钉热键线程已启动", started + 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_hotkey_service();
    ASSERT_TRUE(controller_->lock()->load_folder_show((root_ / "songs").string()).ok());
    events_->take(0, 0ms);
    const int next0 = count(log(), next_line), stop0 = count(log(), stop_line);
    const int moves = c.running_before ? 1 : 0;

    if (c.running_before) start_and_wait();
    const auto down = Clock::now();
    keyboard_.press(alt, Key::Digit5);
    if (c.running_before) {
      EXPECT_EQ(events_->take(2)[0].second, "✓ 踩钉 下一首: 已切到: 一 first · 已加载（请点播放或踩钉 B）");
      std::this_thread::sleep_until(down + 300ms);
    }
    start_and_wait();
    std::this_thread::sleep_for(1500ms);  // the holding, well past the server's auto-repeat delay
    keyboard_.release(alt, Key::Digit5);
    keyboard_.tap(alt, Key::Digit3);
    wait_for_log(stop_line, stop0 + 1);
    EXPECT_EQ(count(log(), next_line) - next0, moves) << log();
    EXPECT_EQ(count(log(), stop_line) - stop0, 1) << log();
    const std::string where = moves == 0 ? "本场 3 首 · 未开场" : "当前第 1/3 首：" + songs[0];
    EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 停止: 停止"}, {"hotkey-status", where}}));

    std::this_thread::sleep_for(120ms);  // past the debounce
    keyboard_.tap(alt, Key::Digit5);
    EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 下一首: 已切到: " + songs[moves] + " · 已加载（请点播放或踩钉 B）"},
                                           {"hotkey-status", "当前第 " + std::to_string(moves + 1) + "/3 首：" + songs[moves]}}));
    EXPECT_EQ(count(log(), next_line) - next0, moves + 1) << log();
  }
}

// A press that begins just after a restart acts as before: the new thread's clock starts anew, so
// it passes also within the debounce time of the press before the restart.
TEST_F(Pedal, PressJustAfterARestartActs) {
  HotkeyConfig cfg;  // the default debounce, 1,200 ms
  ASSERT_TRUE(start(cfg).running);
  const auto first = Clock::now();
  keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
  EXPECT_EQ(events_->take(2)[0].second, "✓ 踩钉 下一首: 已切到: 一 first · 已加载（请点播放或踩钉 B）");
  std::this_thread::sleep_until(first + 300ms);
  kestrune::core::BreakableMutex<HotkeyStatus> hotkey;
  ASSERT_TRUE(restart_hotkey_service(emitter(), hotkey, data(), controller_).first);
  wait_for_log("踩钉热键线程已启动", 2);
  keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
  EXPECT_EQ(events_->take(2), (EventList{{"hotkey-log", "✓ 踩钉 下一首: 已切到: 三 third · 已加载（请点播放或踩钉 B）"},
                                         {"hotkey-status", "当前第 2/3 首：三 third"}}));
  EXPECT_EQ(count(log(), "] 踩钉触发: Next\n"), 2) << log();
}

// Presses that queue behind a long command (the test holds the controller lock as 生成总歌单
// does) run one after the other once it is free. Each action's events come out whole, in the
// order in which the actions took the lock (the show moves one song per Next, so the k-th to run
// names song k), also when the page takes a while over each event, when an action fails (its song
// file is gone), and when the lock breaks under the command; no worker is left waiting.
TEST_F(Pedal, PressesQueuedBehindALongCommandAreReportedInTheOrderTheyRan) {
  const int presses = 5;
  const fs::path folder = root_ / "many";
  fs::create_directories(folder);
  std::vector<std::string> titles;
  for (int i = 1; i <= 6; ++i) {
    titles.push_back("s0" + std::to_string(i));
    write_wav(folder / (titles.back() + ".wav"));
  }
  auto moved = [&](int k) {
    return EventList{{"hotkey-log", "✓ 踩钉 下一首: 已切到: " + titles[k - 1] + " · 已加载（请点播放或踩钉 B）"},
                     {"hotkey-status", "当前第 " + std::to_string(k) + "/6 首：" + titles[k - 1]}};
  };
  struct Case {
    const char* name;
    int missing;  // the song whose file is gone (0: none)
    bool breaks;  // the command fails while it holds the lock
  };
  const Case cases[] = {{"every press moves on", 0, false},
                        {"the third song is gone", 3, false},
                        {"the lock breaks under the command", 0, true}};

  // A page that takes a while over each event, so that a later worker could overtake.
  auto events = events_;
  EventEmitter slow = [events](std::string_view name, std::string_view payload) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(events->mutex);
    events->list.emplace_back(name, payload);
    events->cv.notify_all();
  };
  ASSERT_TRUE(save_hotkey_config(data() / "config.hotkey.json", quick()));
  ASSERT_TRUE(start_hotkey_service(slow, data(), controller_).running);
  wait_for_log("踩钉热键线程已启动", 1);

  const std::string line = "] 踩钉触发: Next\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(controller_->lock()->load_folder_show(folder.string()).ok());
    if (c.missing) fs::remove(folder / (titles[c.missing - 1] + ".wav"));
    events_->take(0, 0ms);
    const int before = count(log(), line);
    try {
      auto command = controller_->lock();
      // The presses while the command runs: the hotkey thread takes each one, the workers wait.
      for (int i = 1; i <= presses; ++i) {
        keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
        wait_for_log(line, before + i);
        std::this_thread::sleep_for(120ms);  // past the debounce
      }
      ASSERT_EQ(count(log(), line) - before, presses) << log();
      if (c.breaks) throw std::runtime_error("the command fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(controller_->is_broken(), c.breaks);

    EventList want;
    for (int k = 1; k <= presses; ++k) {
      EventList one;
      if (c.breaks) one = {{"hotkey-log", "✗ 下一首: 控制器锁失败"}};
      else if (c.missing && k >= c.missing) one = {{"hotkey-log", "✗ 踩钉 下一首: 未找到: " + (folder / (titles[c.missing - 1] + ".wav")).string()}};
      else one = moved(k);
      want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_EQ(events_->wait_for(want.size(), 30s), want);
    if (c.missing) write_wav(folder / (titles[c.missing - 1] + ".wav"));
  }
}

// A pedal that rolls from one switch to the next, as xdotool does it: keydown alt keydown 5
// sleep 0.15 keydown 4 sleep 0.15 keyup 5 sleep 0.15 keyup 4 keyup alt, then Alt+4 1.5 s
// later. 4's release goes to the focused window; the clean Alt+4 still runs Prev, with the
// default debounce and with a short one, also when 4 was held on long enough to auto-repeat.
TEST_F(Pedal, PressAfterOverlappingKeysIsNotLost) {
  struct Case {
    const char* name;
    std::uint64_t debounce_ms;
    std::chrono::milliseconds held;  // 4 alone, after 5 came up
    int prev;                        // Prev runs: the overlapping 4 passes only a short debounce
  };
  const Case cases[] = {{"default debounce", 1200, 150ms, 1},
                        {"short debounce", 80, 150ms, 2},
                        {"default debounce, 4 held on and auto-repeating", 1200, 1500ms, 1},
                        {"short debounce, 4 held on and auto-repeating", 80, 1500ms, 2}};
  const auto alt = ModifierFlags::alt();
  int started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_hotkey_service();
    HotkeyConfig cfg;
    cfg.debounce_ms = c.debounce_ms;
    ASSERT_TRUE(save_hotkey_config(data() / "config.hotkey.json", cfg));
    ASSERT_TRUE(start_hotkey_service(emitter(), data(), controller_).running);
    wait_for_log("踩钉热键线程已启动", ++started);
    const int next0 = count(log(), "] 踩钉触发: Next\n"), prev0 = count(log(), "] 踩钉触发: Prev\n");

    keyboard_.press(alt, Key::Digit5);
    std::this_thread::sleep_for(150ms);
    keyboard_.press(ModifierFlags::empty(), Key::Digit4);
    std::this_thread::sleep_for(150ms);
    keyboard_.release(ModifierFlags::empty(), Key::Digit5);
    std::this_thread::sleep_for(c.held);
    keyboard_.release(alt, Key::Digit4);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count(log(), "] 踩钉触发: Prev\n") - prev0, c.prev - 1) << log();

    keyboard_.tap(alt, Key::Digit4);
    wait_for_log("] 踩钉触发: Prev\n", prev0 + c.prev);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count(log(), "] 踩钉触发: Prev\n") - prev0, c.prev) << log();
    EXPECT_EQ(count(log(), "] 踩钉触发: Next\n") - next0, 1) << log();
    events_->take(0, 0ms);
  }
}

// No waiting for time: Stop follows Next at once, well within the interval, and Next is then
// pressed again until it passes. The hotkey thread takes the presses in order, so once the
// second Next has run, the Stop between them was taken, and dropped.
TEST_F(Pedal, PressesWithinTheDebounceAreDroppedAcrossKeys) {
  HotkeyConfig cfg;
  cfg.debounce_ms = 3000;
  ASSERT_TRUE(start(cfg).running);
  keyboard_.tap(ModifierFlags::alt(), Key::Digit5, 0);
  keyboard_.tap(ModifierFlags::alt(), Key::Digit3, 0);
  const auto first = Clock::now();
  auto events = events_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second.rfind("✓ 踩钉 下一首: ", 0), 0u) << events[0].second;
  // After the interval the next press passes again.
  for (int i = 0; i < 100 && events.size() < 4; ++i) {
    keyboard_.tap(ModifierFlags::alt(), Key::Digit5, 0);
    events = events_->wait_for(4, 200ms);
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_GE(Clock::now() - first, 3s);
  EXPECT_EQ(events[2].second.rfind("✓ 踩钉 下一首: 已切到: ", 0), 0u) << events[2].second;
  EXPECT_EQ(events[3].second.rfind("当前第 2/3 首：", 0), 0u) << events[3].second;
  EXPECT_EQ(count(log(), "踩钉触发"), 2) << log();
  EXPECT_EQ(count(log(), "踩钉触发: Stop"), 0) << log();
}

TEST(PedalDebounce, OneClockWithTheIntervalItselfCountingAsPassed) {
  using Clock = DebounceClock::Clock;
  const Clock::time_point t0{};  // the clock's zero: back-dating must not fail there
  DebounceClock clock(1200ms, t0);
  EXPECT_TRUE(clock.accept(t0));  // the first press is judged against ten seconds ago
  EXPECT_FALSE(clock.accept(t0 + 500ms));
  EXPECT_FALSE(clock.accept(t0 + 1199ms));  // dropped presses do not move the clock
  EXPECT_TRUE(clock.accept(t0 + 1200ms));
  EXPECT_FALSE(clock.accept(t0 + 1200ms + 1199999999ns));
  EXPECT_TRUE(clock.accept(t0 + 2400ms));

  DebounceClock slow(12s, t0 + 1s);
  EXPECT_FALSE(slow.accept(t0 + 2s));  // only 11 s since the back-dated start
  EXPECT_TRUE(slow.accept(t0 + 3s));
}

TEST_F(Pedal, TwoActionsOnOneKeyRunTheEarlierAndLogTheLater) {
  HotkeyConfig cfg = quick();
  cfg.next_key = "4";
  ASSERT_TRUE(start(cfg).running);
  EXPECT_EQ(count(log(), "] 注册下一首热键失败: HotKey already registered: HotKey { mods: Modifiers(ALT), key: Digit4, id: 65545 }\n"), 1)
      << log();
  keyboard_.tap(ModifierFlags::alt(), Key::Digit4);
  auto events = events_->wait_for(2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].second, "✓ 踩钉 上一首: 已是第一首");
  stop_hotkey_service();
  EXPECT_EQ(count(log(), "踩钉热键线程已退出"), 1);
}

TEST_F(Pedal, KeyHeldByAnotherProcessIsLoggedAndTheOthersWork) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    auto m = kh::create_hotkey_manager();
    char ok = (m && m.value()->register_hotkey({ModifierFlags::alt(), Key::Digit5, 1})) ? 'y' : 'n';
    (void)!::write(from_child[1], &ok, 1);
    char c;
    (void)!::read(to_child[0], &c, 1);  // hold the key until the parent lets go
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  char ok = 'n';
  ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  ASSERT_TRUE(start(quick()).running);
  EXPECT_EQ(count(log(), "] 注册下一首热键失败: HotKey already registered: HotKey { mods: Modifiers(ALT), key: Digit5, id: 65546 }\n"), 1)
      << log();
  EXPECT_EQ(count(log(), "热键失败"), 1);
  keyboard_.tap(ModifierFlags::alt(), Key::Digit3);
  auto events = events_->wait_for(2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].second, "✓ 踩钉 停止: 停止");

  close(to_child[1]);
  close(from_child[0]);
  waitpid(pid, nullptr, 0);
}

// Another client on a private display holds some or all of the pedal keys. With one key of our
// own the pedal runs and the log names each key it could not take; with none it does not run,
// says that every key is taken and which, and holds no grab once the other client lets go.
TEST_F(Pedal, KeysHeldByAnotherClientDecideWhetherThePedalRuns) {
  const std::string hint = "Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止";
  const std::string all_held = "全部踩钉键已被其他程序占用: Alt+4、Alt+5、Alt+2、Alt+3";
  struct Case {
    const char* name;
    std::vector<Key> held;
    std::vector<std::string> failed;  // the labels of the keys the log names
  };
  const Case cases[] = {
      {"two held", {Key::Digit5, Key::Digit3}, {"下一首", "停止"}},
      {"all four held", {Key::Digit4, Key::Digit5, Key::Digit2, Key::Digit3}, {"上一首", "下一首", "播放", "停止"}},
  };
  int ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::test_support::PrivateXServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    DisplayOverride display(server.name());
    kestrune::test_support::KeyHolder holder(ModifierFlags::alt(), c.held);
    ASSERT_TRUE(holder.ok()) << holder.error();
    ASSERT_TRUE(save_hotkey_config(data() / "config.hotkey.json", quick()));
    const std::string before = log();

    const HotkeyStatus s = start_hotkey_service(emitter(), data(), controller_);
    const bool runs = c.held.size() < 4;
    EXPECT_EQ(s.running, runs);
    EXPECT_EQ(hotkey_service_running(), runs);
    EXPECT_EQ(current_hotkey_status(s), s);
    const std::string head = hint + "\n配置文件: " + (data() / "config.hotkey.json").string() + "\n";
    if (runs) {
      EXPECT_FALSE(s.error);
      EXPECT_EQ(s.text, head + "状态: 踩钉热键运行中（" + hint + "）");
    } else {
      EXPECT_EQ(s.error, all_held);
      EXPECT_EQ(s.text, head + "状态: 未运行 — " + all_held);
    }
    wait_for_log("热键线程", count(before, "热键线程") + (runs ? 1 : 2));
    const std::string text = log().substr(before.size());
    for (const std::string& label : c.failed) {
      EXPECT_EQ(count(text, "] 注册" + label + "热键失败: HotKey already registered: "), 1) << label << "\n" << text;
    }
    EXPECT_EQ(count(text, "热键失败"), static_cast<int>(c.failed.size())) << text;
    EXPECT_EQ(count(text, "踩钉热键线程已启动"), runs ? 1 : 0) << text;
    if (!runs) {
      EXPECT_EQ(count(text, "] Linux 踩钉热键线程：" + all_held + "\n"), 1) << text;
      EXPECT_EQ(count(text, "] Linux 踩钉热键线程已退出\n"), 1) << text;
      ++ends;
    }

    if (runs) {
      kh::XTestKeyboard keyboard(server.name().c_str());
      ASSERT_TRUE(keyboard.ok()) << keyboard.error();
      events_->take(0, 0ms);
      keyboard.tap(ModifierFlags::alt(), Key::Digit4);
      auto events = events_->take(2);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0].second, "✓ 踩钉 上一首: 已是第一首");
      stop_hotkey_service();
      ++ends;
    }
    // Whatever the pedal took is free again after its stop, and nothing was left grabbed by a
    // pedal that did not start: a third client takes every key once the holder lets go.
    holder.release();
    kestrune::test_support::KeyHolder third(ModifierFlags::alt(), {Key::Digit4, Key::Digit5, Key::Digit2, Key::Digit3});
    EXPECT_TRUE(third.ok()) << third.error();
  }
  EXPECT_EQ(count(log(), "踩钉热键线程已退出"), ends) << log();
}

TEST_F(Pedal, StopAndRestartLeaveNoGrabBehind) {
  auto others_can_grab = [] {
    auto other = kh::create_hotkey_manager();
    if (!other) return false;
    bool all = true;
    std::uint32_t id = 1;
    for (Key k : {Key::Digit4, Key::Digit5, Key::Digit2, Key::Digit3}) {
      all = all && other.value()->register_hotkey({ModifierFlags::alt(), k, id++}).ok();
    }
    return all;
  };
  ASSERT_TRUE(start(quick()).running);
  EXPECT_FALSE(others_can_grab());
  stop_hotkey_service();
  EXPECT_TRUE(others_can_grab());

  kestrune::core::BreakableMutex<HotkeyStatus> hotkey;
  auto [running, text] = restart_hotkey_service(emitter(), hotkey, data(), controller_);
  EXPECT_TRUE(running);
  EXPECT_EQ(hotkey.lock()->text, text);
  EXPECT_TRUE(hotkey.lock()->running);
  wait_for_log("踩钉热键线程已启动", 2);
  EXPECT_FALSE(others_can_grab());
  keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
  EXPECT_FALSE(events_->wait_for(1).empty());

  // A second restart replaces the running service.
  auto again = restart_hotkey_service(emitter(), hotkey, data(), controller_);
  EXPECT_TRUE(again.first);
  wait_for_log("踩钉热键线程已启动", 3);
  EXPECT_EQ(count(log(), "踩钉热键线程已退出"), 2);
  stop_hotkey_service();
  EXPECT_TRUE(others_can_grab());
}

TEST_F(Pedal, FunctionAndNumpadKeysWorkOnThisKeymap) {
  struct Case {
    HotkeyConfig cfg;
    std::vector<std::pair<Key, const char*>> presses;
  };
  HotkeyConfig f = quick();
  f.prev_key = "F13", f.next_key = "f14", f.play_key = " f15", f.stop_key = "F16";
  HotkeyConfig kp = quick();
  kp.prev_key = "kp4", kp.next_key = "KP5", kp.play_key = "7", kp.stop_key = "8";
  const Case cases[] = {
      {f, {{Key::F13, "Prev"}, {Key::F14, "Next"}, {Key::F15, "PlayPause"}, {Key::F16, "Stop"}}},
      {kp, {{Key::Numpad4, "Prev"}, {Key::Numpad5, "Next"}}},
  };
  int started = 0;
  for (const auto& c : cases) {
    stop_hotkey_service();
    ASSERT_TRUE(save_hotkey_config(data() / "config.hotkey.json", c.cfg));
    ASSERT_TRUE(start_hotkey_service(emitter(), data(), controller_).running);
    wait_for_log("踩钉热键线程已启动", ++started);
    for (const auto& [key, name] : c.presses) {
      SCOPED_TRACE(name);
      const std::string line = std::string("] 踩钉触发: ") + name + "\n";
      const int before = count(log(), line);
      keyboard_.tap(ModifierFlags::alt(), key);
      wait_for_log(line, before + 1);
      EXPECT_EQ(count(log(), line), before + 1);
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(count(log(), "热键失败"), 0) << log();
}

// xdotool as a separate client while another client's window has the focus.
TEST_F(Pedal, KeysActWhileAnotherClientHasTheFocus) {
  ASSERT_TRUE(start(quick()).running);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(dpy, w, KeyPressMask);
  XMapRaised(dpy, w);
  XSync(dpy, False);
  std::this_thread::sleep_for(100ms);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);

  int rc = 1;
  for (int i = 0; i < 3 && rc != 0; ++i) rc = std::system("xdotool key --clearmodifiers alt+5");
  ASSERT_EQ(rc, 0);
  auto events = events_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, "✓ 踩钉 下一首: 已切到: 一 first · 已加载（请点播放或踩钉 B）");

  // The focused window saw Alt but never the grabbed 5.
  const unsigned five = keyboard_.keycodes(Key::Digit5).front();
  XSync(dpy, False);
  bool saw_five = false;
  while (XPending(dpy)) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == KeyPress && ev.xkey.keycode == five) saw_five = true;
  }
  EXPECT_FALSE(saw_five);
  XDestroyWindow(dpy, w);
  XCloseDisplay(dpy);
}

// The display goes away under the running pedal, with a pedal key down or with every key up:
// the hotkey thread logs the loss and ends, the service no longer counts as running, the stop
// ends at once, and a restart once a server is back on that display takes its keys.
TEST_F(Pedal, LostDisplayEndsTheThreadAndARestartTakesTheNewOne) {
  struct Case {
    const char* name;
    bool key_down;
    int signal;
  };
  const Case cases[] = {{"key down, server killed", true, SIGKILL},
                        {"key down, server shut down", true, SIGTERM},
                        {"keys up, server killed", false, SIGKILL}};
  const std::string lost = "] Linux 踩钉热键线程：与显示服务器的连接已断开\n";
  int starts = 0, losses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<kestrune::test_support::PrivateXServer>();
    ASSERT_TRUE(server->ok()) << server->error();
    const int number = server->number();
    DisplayOverride display(server->name());
    kh::XTestKeyboard keyboard(server->name().c_str());
    ASSERT_TRUE(keyboard.ok()) << keyboard.error();
    const HotkeyStatus started = start(quick());
    ASSERT_TRUE(started.running);
    wait_for_log("踩钉热键线程已启动", ++starts);
    EXPECT_TRUE(hotkey_service_running());
    EXPECT_EQ(current_hotkey_status(started), started);
    if (c.key_down) {
      keyboard.press(ModifierFlags::alt(), Key::Digit5);
      auto events = events_->take(2);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0].second.rfind("✓ 踩钉 下一首: ", 0), 0u) << events[0].second;
    }

    server->kill(c.signal);
    wait_for_log(lost, ++losses);
    EXPECT_EQ(count(log(), lost), losses) << log();
    EXPECT_FALSE(hotkey_service_running());
    // The status says so, in the words of a service that is not running.
    const HotkeyStatus now = current_hotkey_status(started);
    EXPECT_FALSE(now.running);
    EXPECT_EQ(now.error, "与显示服务器的连接已断开");
    const std::string first_lines = started.text.substr(0, started.text.rfind('\n') + 1);
    EXPECT_EQ(now.text, first_lines + "状态: 未运行 — 与显示服务器的连接已断开");
    ASSERT_TRUE(ends_within_bound([] { stop_hotkey_service(); })) << "the stop hangs";

    // A server on the same display again: a restart takes the keys there.
    server = std::make_unique<kestrune::test_support::PrivateXServer>(number);
    ASSERT_TRUE(server->ok()) << server->error();
    kestrune::core::BreakableMutex<HotkeyStatus> hotkey;
    EXPECT_TRUE(restart_hotkey_service(emitter(), hotkey, data(), controller_).first);
    wait_for_log("踩钉热键线程已启动", ++starts);
    EXPECT_TRUE(hotkey_service_running());
    kh::XTestKeyboard again(server->name().c_str());
    ASSERT_TRUE(again.ok()) << again.error();
    events_->take(0, 0ms);
    again.tap(ModifierFlags::alt(), Key::Digit3);
    auto events = events_->take(2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].second, "✓ 踩钉 停止: 停止");
    stop_hotkey_service();
  }
  EXPECT_EQ(count(log(), "踩钉热键线程已退出"), starts) << "every thread logs its end:\n" << log();
}

// hotkey.log turned into a FIFO without a reader while the pedal runs: presses still run their
// actions (the log line goes to standard error alone) and the stop ends at once.
TEST_F(Pedal, LogTurnedIntoAFifoWhileRunningBlocksNothing) {
  ASSERT_TRUE(start(quick()).running);
  const fs::path file = data() / "hotkey.log";
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << std::strerror(errno);
  // A writer stuck in opening the FIFO goes on once it has a reader, and a file in its place
  // takes whatever comes after: so a failure here does not hang the rest of the run.
  struct Unblock {
    fs::path file;
    ~Unblock() {
      const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      kestrune::test_support::write_file(file.parent_path() / "hotkey.log.new", "");
      std::error_code ec;
      fs::rename(file.parent_path() / "hotkey.log.new", file, ec);
      std::this_thread::sleep_for(100ms);
      if (reader >= 0) ::close(reader);
    }
  } unblock{file};

  keyboard_.tap(ModifierFlags::alt(), Key::Digit5);
  auto events = events_->take(2);
  ASSERT_FALSE(events.empty()) << "the press was lost";
  EXPECT_EQ(events[0].second.rfind("✓ 踩钉 下一首: 已切到: ", 0), 0u) << events[0].second;
  std::this_thread::sleep_for(120ms);
  keyboard_.tap(ModifierFlags::alt(), Key::Digit3);
  events = events_->take(2);
  ASSERT_FALSE(events.empty()) << "the second press was lost";
  EXPECT_EQ(events[0].second, "✓ 踩钉 停止: 停止");
  EXPECT_TRUE(ends_within_bound([] { stop_hotkey_service(); })) << "the stop hangs";
  EXPECT_TRUE(fs::is_fifo(file)) << "the FIFO stays what it was";
}

}  // namespace
