/*
 * Builds a fresh world for each pedal test on a real X display: a temporary root that becomes the
 * working directory and home, disk audio, three silent WAV songs loaded as a folder show, and a
 * show controller whose engine thread is tracked by EngineEnd. start saves a configuration, starts
 * the hotkey service with an emitter that appends to a shared Events list, and waits for the
 * thread's start line in hotkey.log. Tests then read what was emitted through Events and what was
 * logged through log(). TearDown stops the service, drops the controller, and restores the
 * environment only once the engine thread has ended.
 */
#pragma once
// The pedal end to end on a real X display: the fixture with its show controller, shared by the
// pedal's service tests (libs/pedal/tests) and the console driver's (apps/cli/tests). Include it
// from the test's source only: it opens the test's own names.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/pedal/hotkey_service.hpp"
#include "kestrune/pedal/hotkey_thread.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/hotkeys/manager.hpp"
#include "kestrune/hotkeys/xtest.hpp"
#include "kestrune/test_support/engine_end.hpp"
#include "kestrune/test_support/key_holder.hpp"
#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"
#include "kestrune/test_support/x_server.hpp"
#include "kestrune/test_support/x_display.hpp"  // last: X.h defines None

namespace fs = std::filesystem;
namespace kh = kestrune::hotkeys;
using namespace kestrune::pedal;
using namespace std::chrono_literals;
using Key = kestrune::hotkeys::KeyCode;
using Clock = std::chrono::steady_clock;
using kestrune::test_support::DisplayOverride;
using kestrune::test_support::ends_within_bound;

namespace {

using kestrune::test_support::count;
using kestrune::test_support::read_file;

// Songs default to 300 ms of silence.
void write_wav(const fs::path& p, int ms = 300) { kestrune::test_support::write_silent_wav(p, ms); }

// Held through a shared_ptr that each emitter copies, so the list lives as long as any emitter the
// service still keeps.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> list;

  // Waits until there are at least n events (or the time is up) and returns them all.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // On timeout it returns what is there, which may be fewer than n events.
    cv.wait_for(lock, limit, [&] { return list.size() >= n; });
    return list;
  }
  std::vector<std::pair<std::string, std::string>> take(std::size_t n, std::chrono::milliseconds limit = 5s) {
    auto all = wait_for(n, limit);
    // The clear happens under a second lock, so an event that arrives after wait_for copied the
    // list is cleared without being returned.
    std::lock_guard lock(mutex);
    list.clear();
    return all;
  }
};

class Pedal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every member is already built when this skip returns, and TearDown still runs; the empty
    // checks on old_cwd_ and root_ cover that case.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    root_ = kestrune::test_support::unique_temp_path("kestrune-pedal-");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "songs");
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    // These variables are recorded and cleared so that restore can put the originals back.
    env_.clear({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "USERPROFILE", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE",
                "KESTRUNE_DATA"});
    kestrune::test_support::use_home_and_disk_audio(env_, root_);
    for (const char* name : {"一 first", "二 second", "三 third"}) write_wav(root_ / "songs" / (std::string(name) + ".wav"));
    use_hotkey_log_folder(data());  // as the programs do, before the engine thread starts
    // The options carry EngineEnd's result slot to the engine thread, which is what wait() later
    // watches.
    auto made = kestrune::core::make_show_controller(root_ / "base", engine_end_.options());
    ASSERT_TRUE(made.ok()) << made.error().display();
    controller_ = made.value();
    auto loaded = controller_->lock()->load_folder_show((root_ / "songs").string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    ASSERT_TRUE(keyboard_.ok()) << keyboard_.error();
  }

  void TearDown() override {
    // Order matters: the service holds the controller and the controller owns the engine, so both
    // go before the environment is touched.
    stop_hotkey_service();
    controller_.reset();
    // If the engine thread outlives wait's bound, the test's environment is kept rather than
    // restored under it.
    if (engine_end_.wait()) env_.restore();
    else env_.keep();
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path data() const { return root_ / "data"; }
  std::string log() const { return read_file(data() / "hotkey.log"); }

  EventEmitter emitter() {
    auto events = events_;
    // The lambda captures the shared Events, not this.
    return [events](std::string_view name, std::string_view payload) {
      std::lock_guard lock(events->mutex);
      events->list.emplace_back(name, payload);
      events->cv.notify_all();
    };
  }

  // Starts the service with this configuration and waits until its thread runs its loop.
  HotkeyStatus start(const HotkeyConfig& cfg) {
    EXPECT_TRUE(save_hotkey_config(data() / "config.hotkey.json", cfg));
    HotkeyStatus s = start_hotkey_service(emitter(), data(), controller_);
    // Waits for one start line; after about 10 seconds it returns anyway, without failing the
    // test.
    wait_for_log("踩钉热键线程已启动", 1);
    return s;
  }

  void wait_for_log(const std::string& what, int times) {
    // Polls every 10 ms, up to 1000 times, until the line appears the given number of times.
    for (int i = 0; i < 1000 && count(log(), what) < times; ++i) std::this_thread::sleep_for(10ms);
  }
  static void wait_for_log_in(const fs::path& file, const std::string& what) {
    for (int i = 0; i < 1000 && count(read_file(file), what) == 0; ++i) std::this_thread::sleep_for(10ms);
  }

  static HotkeyConfig quick() {
    // Only the debounce changes, to 80 ms; every other field keeps HotkeyConfig's default.
    HotkeyConfig c;
    c.debounce_ms = 80;
    return c;
  }

  fs::path root_, old_cwd_;
  kestrune::test_support::ScopedEnv env_;
  kestrune::test_support::EngineEnd engine_end_;
  kestrune::core::ControllerHandle controller_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  kh::XTestKeyboard keyboard_;
};

using EventList = std::vector<std::pair<std::string, std::string>>;

}  // namespace
