#pragma once
// The hotkey thread: its own connection to the window system, the four pedal keys, the
// debounce clock and one detached worker per accepted press. Each pass of its loop checks the
// stop flag, takes every window-system event and every queued hotkey event, and then waits on
// the connection and the stop signal: no periodic wake-up while nothing happens.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/pedal/hotkey_action.hpp"
#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/pedal/hotkey_keys.hpp"
#include "kestrune/base/result.hpp"
#include "kestrune/hotkeys/stop_signal.hpp"

namespace kestrune::pedal {

// The thread's name (Linux keeps 15 bytes of it).
inline constexpr const char* kHotkeyThreadName = "kestrune-hotkey";
inline constexpr std::size_t kHotkeyThreadStack = 2 * 1024 * 1024;

// One run of the hotkey thread as its service and the status commands see it: the
// configuration it was started with, whether its keys are set up, and whether, and why, it
// ended. Each step happens once; any thread may ask, or wait on the two signals.
class HotkeyRun {
 public:
  HotkeyRun(HotkeyConfig config, std::filesystem::path config_path)
      : config_(std::move(config)), config_path_(std::move(config_path)) {}

  const HotkeyConfig& config() const { return config_; }
  const std::filesystem::path& config_path() const { return config_path_; }

  // The thread: the keys are registered (as far as they could be) and the loop begins.
  void mark_ready();
  // The thread: it no longer runs. No reason means it was asked to stop; a reason says why it
  // ended by itself ("与显示服务器的连接已断开"). Only the first call counts.
  void mark_ended(std::optional<std::string> reason);
  // The thread: its last log line is written and it returns (ended, if not marked before).
  void mark_finished();

  bool ready() const;
  bool alive() const;
  bool finished() const;
  // Waits until the keys are set up or the thread has finished, at most `limit`; false when
  // neither happened in time.
  bool wait_set_up(std::chrono::milliseconds limit) const;
  // Why the thread ended by itself; nothing while it runs or after a stop.
  std::optional<std::string> end_reason() const;

  // Set by mark_ready, and by mark_finished for a thread that never got that far.
  const kestrune::hotkeys::StopSignal& ready_signal() const { return ready_signal_; }
  // Set by mark_finished.
  const kestrune::hotkeys::StopSignal& finished_signal() const { return finished_signal_; }

 private:
  const HotkeyConfig config_;
  const std::filesystem::path config_path_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // ready_ or finished_ became true
  bool ready_ = false;
  bool ended_ = false;
  bool finished_ = false;
  std::optional<std::string> reason_;
  kestrune::hotkeys::StopSignal ready_signal_;
  kestrune::hotkeys::StopSignal finished_signal_;
};

struct HotkeyBinding {
  const char* label;  // "上一首", "下一首", "播放", "停止"
  ModifierFlags modifiers;
  std::uint32_t hotkey_id;
  KeyCode key_code;
};

struct HotkeyThreadArgs {
  std::vector<HotkeyBinding> bindings;  // Prev, Next, PlayPause, Stop
  std::chrono::nanoseconds debounce{};
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Notified after stop_flag is set, to wake the waiting loop.
  std::shared_ptr<kestrune::hotkeys::StopSignal> stop_signal = std::make_shared<kestrune::hotkeys::StopSignal>();
  // Told when the keys are set up and when the thread ends, by a stop or by itself.
  std::shared_ptr<HotkeyRun> run = std::make_shared<HotkeyRun>(default_hotkey_config(), std::filesystem::path());
  SharedHotkeyCallback callback;
  std::uint32_t prev_id = 0;
  std::uint32_t next_id = 0;
  std::uint32_t play_id = 0;
  std::uint32_t stop_id = 0;
};

// One clock for all pedal keys: a press passes when at least `debounce` has gone by since the
// last accepted press; dropped presses leave the clock where it was.
class DebounceClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Back-dated by 10 s, so that the first press is judged against a press long ago.
  DebounceClock(std::chrono::nanoseconds debounce, Clock::time_point start)
      : debounce_(debounce), last_(start - std::chrono::seconds(10)) {}
  bool accept(Clock::time_point now) {
    const auto elapsed = std::max(Clock::duration(now - last_), Clock::duration::zero());
    if (elapsed < debounce_) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::nanoseconds debounce_;
  Clock::time_point last_;
};

// A joinable thread started with pthread attributes (stack size, name).
class HotkeyThreadHandle {
 public:
  explicit HotkeyThreadHandle(pthread_t t) : thread_(t) {}
  HotkeyThreadHandle(HotkeyThreadHandle&& o) noexcept : thread_(o.thread_), joinable_(std::exchange(o.joinable_, false)) {}
  HotkeyThreadHandle& operator=(HotkeyThreadHandle&& o) noexcept;
  HotkeyThreadHandle(const HotkeyThreadHandle&) = delete;
  // Detaches a thread that was never joined.
  ~HotkeyThreadHandle();
  // Waits without a time limit; 0 or the system's error number.
  int join();

 private:
  pthread_t thread_;
  bool joinable_ = true;
};

// Starts "kestrune-hotkey" with a 2 MiB stack on the arguments, or fails with
// "{} (os error {})".
base::Result<HotkeyThreadHandle, std::string> spawn_hotkey_thread(HotkeyThreadArgs args);

// The thread's whole life: window-system connection, registrations, loop, stop. No display
// ends it at once with "Linux 热键线程：无法创建管理器: {}" in the pedal log and
// "无法连接显示服务器: {}" as the run's end reason; a lost connection to the display ends it
// with "Linux 踩钉热键线程：与显示服务器的连接已断开" and "Linux 踩钉热键线程已退出" in the log
// and "与显示服务器的连接已断开" as the reason. When not one of its keys could be registered it
// never runs its loop: the reason is "全部踩钉键已被其他程序占用: {keys}" (every refusal said that
// another client holds the key) or "全部踩钉键注册失败: {keys}（{first other error}）", with the
// keys named as the hint names them ("Alt+4、Alt+5、Alt+2、Alt+3"), logged after
// "Linux 踩钉热键线程：" and followed by "Linux 踩钉热键线程已退出".
void run_hotkey_thread(HotkeyThreadArgs args);

}  // namespace kestrune::pedal
