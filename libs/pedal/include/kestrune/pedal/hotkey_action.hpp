#pragma once
// Pedal actions on the show controller and the events that report them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "kestrune/core/playback/show_controller.hpp"

namespace kestrune::pedal {

enum class HotkeyAction : std::uint8_t { Prev = 0, Next = 1, PlayPause = 2, Stop = 3 };

// "Prev", "Next", "PlayPause", "Stop".
const char* format_hotkey_action(HotkeyAction action);

// "上一首", "下一首", "播放/暂停", "停止".
const char* hotkey_action_label(HotkeyAction action);

// Broadcasts a named event with a text payload to the program's pages (the desktop program
// passes the shell's emit; the console driver prints the events). Callable from any thread.
using EventEmitter = std::function<void(std::string_view name, std::string_view payload)>;

inline constexpr const char* kHotkeyLogEvent = "hotkey-log";
inline constexpr const char* kHotkeyStatusEvent = "hotkey-status";

// Runs a pedal action on the controller that it shares with the application state.
class HotkeyCallback {
 public:
  HotkeyCallback(EventEmitter app, core::ControllerHandle controller)
      : app_(std::move(app)), controller_(std::move(controller)) {}

  void operator()(HotkeyAction action) const;

  const EventEmitter& app() const { return app_; }
  const core::ControllerHandle& controller() const { return controller_; }

 private:
  EventEmitter app_;
  core::ControllerHandle controller_;
};

using SharedHotkeyCallback = std::shared_ptr<const HotkeyCallback>;

// Locks the controller, performs the action, releases every lock, then emits hotkey-log and,
// after a success with a status text, hotkey-status. Never fails. The actions of several calls
// send their events in the order in which they took the controller lock: a call waits, with no
// lock held, until every action that ran before its own has sent its events (also one that
// failed or found the lock broken).
void on_hotkey_action(const HotkeyCallback& callback, HotkeyAction action);

}  // namespace kestrune::pedal
