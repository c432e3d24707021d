#pragma once
// The facility's process-wide event queue: unbounded, many writers, read without blocking.
#include <cstdint>
#include <optional>

namespace kestrune::hotkeys {

enum class HotKeyState { Pressed, Released };

struct HotKeyEvent {
  std::uint32_t id = 0;
  HotKeyState state = HotKeyState::Pressed;
  bool operator==(const HotKeyEvent&) const = default;
};

// Adds an event at the end of the queue.
void send_hotkey_event(HotKeyEvent event);

// Takes the oldest event, or nothing when the queue is empty.
std::optional<HotKeyEvent> try_recv_hotkey_event();

}  // namespace kestrune::hotkeys
