#pragma once
// The hotkey thread: its own connection to the window system, the four pedal keys, the
// debounce clock and one detached worker per accepted press. Each pass of its loop checks the
// stop flag, takes every window-system event and every queued hotkey event, and then waits on
// the connection and the stop signal: no periodic wake-up while nothing happens.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/pedal/hotkey_action.hpp"
#include "kestrune/pedal/hotkey_keys.hpp"
#include "kestrune/hotkeys/stop_signal.hpp"

namespace kestrune::pedal {

// The thread's name (Linux keeps 15 bytes of it).
inline constexpr const char* kHotkeyThreadName = "kestrune-hotkey";
inline constexpr std::size_t kHotkeyThreadStack = 2 * 1024 * 1024;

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
  // True until the thread has ended, by a stop or by itself (a lost display, say).
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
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

// Starts "kestrune-hotkey" with a 2 MiB stack on the arguments. On failure returns nothing and
// sets `error` to "{} (os error {})".
std::optional<HotkeyThreadHandle> spawn_hotkey_thread(HotkeyThreadArgs args, std::string& error);

// The thread's whole life: window-system connection, registrations, loop, stop. A lost
// connection to the display ends it with "Linux 踩钉热键线程：与显示服务器的连接已断开" and
// "Linux 踩钉热键线程已退出" in the pedal log.
void run_hotkey_thread(HotkeyThreadArgs args);

}  // namespace kestrune::pedal
