#pragma once
// Where the facility's keys and modifiers sit on an X server's keymap.
#include <X11/Xlib.h>

#include <vector>

#include "kestrune/hotkeys/hotkey.hpp"

namespace kestrune::hotkeys::x11 {

// Every keycode that carries the key: those whose keysyms include the key's keysym, and the
// keycode with the key's XKB name (the physical position: the numpad keys whatever NumLock
// says, and FK13-FK16, which have no F13-F16 keysyms on some keymaps). Sorted, no repeats.
std::vector<unsigned> keycodes_for(Display* dpy, KeyCode key);

// The modifier masks of the server's modifier map. A lock that no key of the map turns on has
// the mask 0; CapsLock (or ShiftLock) always has the Lock modifier of its own.
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = 0;
  unsigned scroll_lock = 0;

  // The locks that may be on while a key is pressed: Lock, and NumLock and ScrollLock where
  // the map has them (never a mask that a pedal modifier uses as well).
  unsigned locks() const;
  // Every combination of those locks, the empty one first.
  std::vector<unsigned> lock_combinations() const;
};
ModifierMasks modifier_masks(Display* dpy);

// The X modifier mask of a modifier set.
unsigned x_mask(ModifierFlags mods, const ModifierMasks& masks);

// A keycode of the keysym, or 0.
unsigned keycode_of_keysym(Display* dpy, unsigned long keysym);

}  // namespace kestrune::hotkeys::x11
