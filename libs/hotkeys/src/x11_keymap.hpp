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

// The modifier masks of the server's modifier map.
struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned num_lock = Mod2Mask;
};
ModifierMasks modifier_masks(Display* dpy);

// The X modifier mask of a modifier set.
unsigned x_mask(ModifierFlags mods, const ModifierMasks& masks);

// A keycode of the keysym, or 0.
unsigned keycode_of_keysym(Display* dpy, unsigned long keysym);

}  // namespace kestrune::hotkeys::x11
