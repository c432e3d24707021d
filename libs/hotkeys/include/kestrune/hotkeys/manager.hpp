#pragma once
// The system-wide hotkey facility. A manager belongs to the thread that created it: that thread
// registers keys, pumps and waits for the window-system events and destroys it. Presses of a
// registered key go to the process-wide event queue (events.hpp) at once; a short-lived thread
// of the manager's then checks the key every 50 ms and sends the release once it is up. A key
// held down gives one press; a key that is up again, also one whose release went to another
// window, presses anew. A key that is already down when it is registered (or grabbed anew after
// a keymap change) went down before its press could come here: it gives no press, and no
// release, until it has been seen up. A combination is taken in every state of the locks that the keymap has
// (CapsLock, NumLock, ScrollLock), also after the keymap changes. Destroying the manager stops
// and joins those threads, also when the connection to the window system is lost, and never
// blocks on a dead connection.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrune/base/result.hpp"
#include "kestrune/hotkeys/hotkey.hpp"
#include "kestrune/hotkeys/stop_signal.hpp"

namespace kestrune::hotkeys {

// The facility's name, for log lines.
inline constexpr const char* kFacilityName = "X11 XGrabKey";
// The facility's identifier (its window is named after it, with "_app").
inline constexpr const char* kFacilityId = "kestrune_hotkeys";
// How a registration refused because the combination is taken begins.
inline constexpr std::string_view kAlreadyRegistered = "HotKey already registered: ";

// True for the error text of a combination that another client (or the same manager) holds.
inline bool is_already_registered(std::string_view error) {
  return error.substr(0, kAlreadyRegistered.size()) == kAlreadyRegistered;
}

class HotkeyManager {
 public:
  virtual ~HotkeyManager() = default;

  // Grabs the combination system-wide, or fails with the error text; a combination that
  // another client (or this manager) already holds gives kAlreadyRegistered followed by
  // debug_hotkey().
  virtual base::Result<void, std::string> register_hotkey(const HotKey& hotkey) = 0;

  // Releases the registration with this id; an error text when there is none.
  virtual base::Result<void, std::string> unregister_hotkey(std::uint32_t id) = 0;

  // Handles every pending window-system event and returns; never blocks. Leaves nothing
  // buffered that wait() would not see.
  virtual void pump() = 0;

  // Blocks until the window system has events for pump(), the connection is lost, or `stop`
  // is notified; returns at once in each of these cases. No periodic wake-up.
  virtual void wait(const StopSignal& stop) = 0;

  // False once the connection to the window system is lost.
  virtual bool connected() const = 0;
};

// A manager with its own connection to the display and a window of its own, or the reason why
// there is none.
base::Result<std::unique_ptr<HotkeyManager>, std::string> create_hotkey_manager();

}  // namespace kestrune::hotkeys
