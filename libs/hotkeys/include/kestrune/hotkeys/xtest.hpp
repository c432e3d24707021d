#pragma once
// Sends real key events through the XTEST extension (tests and benchmarks).
#include <memory>
#include <string>
#include <vector>

#include "kestrune/hotkeys/hotkey.hpp"

namespace kestrune::hotkeys {

class XTestKeyboard {
 public:
  // Opens its own connection to the display (default $DISPLAY); ok() tells whether that worked
  // and the server is still there. A server that goes away does not end the process.
  explicit XTestKeyboard(const char* display = nullptr);
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  bool ok() const;
  const std::string& error() const { return error_; }

  // Presses the modifiers, then the key; release() lets go in the reverse order.
  // Both wait until the server has taken the events.
  void press(ModifierFlags mods, KeyCode key);
  void release(ModifierFlags mods, KeyCode key);
  // press, hold for hold_ms, release.
  void tap(ModifierFlags mods, KeyCode key, int hold_ms = 30);

  // Presses and releases the key of an X keysym name, e.g. "Caps_Lock".
  void tap_keysym(const char* name);

  // The X keycodes that carry a key on the server's keymap.
  std::vector<unsigned> keycodes(KeyCode key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace kestrune::hotkeys
