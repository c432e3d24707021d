#pragma once
// The pedal service: the configuration, the hotkey thread and the process-wide slot.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kestrune/pedal/hotkey_action.hpp"
#include "kestrune/pedal/hotkey_thread.hpp"
#include "kestrune/core/breakable_lock.hpp"
#include "kestrune/core/playback/show_controller.hpp"

namespace kestrune::pedal {

// The outcome of one start of the service.
struct HotkeyStatus {
  std::string text;                  // hotkey_status_text, three lines
  std::optional<std::string> error;  // why it is not running (absent when it runs or is off)
  bool running = false;
  std::string keys_hint;  // format_hotkey_hint of the keys the text names
  // Not running because the display did not answer the start's try of it (display_first).
  bool no_answer = false;

  bool operator==(const HotkeyStatus&) const = default;
};

// One running service. Releasing it stops and joins its thread first.
struct HotkeyService {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<kestrune::hotkeys::StopSignal> stop_signal;  // wakes the thread after stop_flag
  std::shared_ptr<const HotkeyRun> run;                         // the thread's start and end
  std::optional<HotkeyThreadHandle> thread;

  HotkeyService() = default;
  HotkeyService(HotkeyService&&) noexcept = default;
  HotkeyService& operator=(HotkeyService&&) noexcept;
  ~HotkeyService();
};

// Sets the stop flag, wakes the thread and waits for it, discarding its outcome.
void shutdown_hotkey_service(HotkeyService& service);

// The process-wide slot ("hotkey service lock") with at most one service, and the run of the
// latest service that had a thread, also once it is stopped.
struct HotkeyServiceSlot {
  std::mutex mutex;
  std::optional<HotkeyService> service;
  std::shared_ptr<const HotkeyRun> latest_run;
};
HotkeyServiceSlot& hotkey_service_slot();

// Takes the service out of the slot (the caller holds its lock) and shuts it down.
void take_hotkey_service(std::optional<HotkeyService>& slot);

// The facility's name in the pedal lines ("X11 XGrabKey").
const char* hotkey_facility_name();

// The debounce interval for a configured debounce_ms: never less than 80 ms.
std::chrono::nanoseconds hotkey_debounce(std::uint64_t debounce_ms);

// The hotkey id: the modifier bits shifted left by 16, plus the key's number.
std::uint32_t hotkey_id(ModifierFlags mods, KeyCode key);

// How a start treats the display.
struct HotkeyStartOptions {
  // Open the display once before anything about registering is logged, and without one start
  // no thread: the error is "无法连接显示服务器: " and the reason. (Otherwise only the hotkey
  // thread tries it, and the run's end tells.) A display that has not answered within
  // kHotkeySetUpBound, or by the time `interrupt` reads as ready, starts nothing either, also
  // when it answers later: the error is "显示服务器没有应答: " and the reason, with no_answer set.
  bool display_first = false;
  int interrupt = -1;  // a descriptor, -1 for none (the console driver's end signals)
};

// How long a start waits for the display's answer (display_first), and for the hotkey thread to
// register its keys.
inline constexpr std::chrono::milliseconds kHotkeySetUpBound{1000};

// Sets KESTRUNE_DATA, reads (or adopts, or creates) data_dir/config.hotkey.json, and starts the
// hotkey thread with the four pedal keys. The slot should be empty (a restart stops first).
// A configuration file whose metadata cannot be read (other than absent), here or at an older
// place, prints "热键配置加载失败: 无法读取 {path}: {reason}", the defaults are used and no
// file is written.
// Waits (kHotkeySetUpBound at most) for the thread's registrations: a thread that ended before
// its loop, because not one key could be registered or there is no display, leaves the slot
// empty and the status not running, with the thread's reason as the error
// ("全部踩钉键已被其他程序占用: Alt+4、Alt+5、Alt+2、Alt+3"). With at least one key it runs.
HotkeyStatus start_hotkey_service(const EventEmitter& app, const std::filesystem::path& data_dir,
                                  const core::ControllerHandle& controller, HotkeyStartOptions options = {});

// Empties the slot, stopping the service in it.
void stop_hotkey_service();

// The same, waiting at most `limit` for the hotkey thread: one whose last requests wait for a
// display that does not answer is left to end by itself (it still holds its share of the
// controller), and the result is false.
bool stop_hotkey_service_within(std::chrono::milliseconds limit);

// True while the slot holds a service whose hotkey thread has not ended. A thread that ended
// by itself (its display went away, say) leaves its service in the slot until the next stop or
// restart, but no longer counts as running.
bool hotkey_service_running();

// The run of the latest service that had a thread (nullptr before the first): the console
// driver waits on its signals for the keys to be set up and for the thread's end.
std::shared_ptr<const HotkeyRun> latest_hotkey_run();

// The status of the latest start as it stands now. A start that ran, whose thread has since
// ended by itself, reads as not running, with the reason as `error` and in the last line:
// "状态: 未运行 — 与显示服务器的连接已断开". Any other status is given back as it is.
HotkeyStatus current_hotkey_status(const HotkeyStatus& started);

// Stops the service, then, holding the hotkey lock, starts it again and stores the new
// status. Returns the new running flag and a copy of the new status text.
std::pair<bool, std::string> restart_hotkey_service(const EventEmitter& app,
                                                    core::BreakableMutex<HotkeyStatus>& hotkey,
                                                    const std::filesystem::path& data_dir,
                                                    const core::ControllerHandle& controller);

// The same for an application state with the fields hotkey, data_dir and controller.
template <class State>
std::pair<bool, std::string> restart_hotkey_service(const EventEmitter& app, State& state) {
  return restart_hotkey_service(app, state.hotkey, state.data_dir, state.controller);
}

}  // namespace kestrune::pedal
