/*
 * Finds where the facility's keys and modifiers sit on the server's current keymap, for grabbing
 * and for faking keys. keycodes_for joins two lookups, by keysym in the core mapping and by the
 * physical XKB key name, into one sorted list. modifier_masks reads which Mod bit carries Alt,
 * Super, NumLock and ScrollLock; locks() and lock_combinations() turn that into the extra masks a
 * grab is repeated with, and x_mask() builds the grab's own mask. Each call asks the server
 * afresh, so it can simply be run again after a mapping change.
 */
#include "x11_keymap.hpp"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>

namespace kestrune::hotkeys::x11 {
namespace {

struct KeyPlace {
  KeySym keysym;
  const char* xkb_name;
};

// Digit0 sits at AE10, after Digit9 at AE09, as on the key row.
KeyPlace place_of(KeyCode key) {
  switch (key) {
    case KeyCode::Digit0: return {XK_0, "AE10"};
    case KeyCode::Digit1: return {XK_1, "AE01"};
    case KeyCode::Digit2: return {XK_2, "AE02"};
    case KeyCode::Digit3: return {XK_3, "AE03"};
    case KeyCode::Digit4: return {XK_4, "AE04"};
    case KeyCode::Digit5: return {XK_5, "AE05"};
    case KeyCode::Digit6: return {XK_6, "AE06"};
    case KeyCode::Digit7: return {XK_7, "AE07"};
    case KeyCode::Digit8: return {XK_8, "AE08"};
    case KeyCode::Digit9: return {XK_9, "AE09"};
    case KeyCode::Numpad4: return {XK_KP_4, "KP4"};
    case KeyCode::Numpad5: return {XK_KP_5, "KP5"};
    case KeyCode::F13: return {XK_F13, "FK13"};
    case KeyCode::F14: return {XK_F14, "FK14"};
    case KeyCode::F15: return {XK_F15, "FK15"};
    case KeyCode::F16: return {XK_F16, "FK16"};
  }
  return {NoSymbol, ""};
}

}  // namespace

std::vector<unsigned> keycodes_for(Display* dpy, KeyCode key) {
  const KeyPlace place = place_of(key);
  std::vector<unsigned> out;
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  int per = 0;
  // One request for the whole range: keycode kc at level i is syms[(kc - min_kc) * per + i]; with
  // min_kc 8 and per 4, keycode 10 level 1 is syms[9].
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (syms) {
    for (int kc = min_kc; kc <= max_kc; ++kc) {
      for (int i = 0; i < per; ++i) {
        if (syms[(kc - min_kc) * per + i] == place.keysym) {
          out.push_back(static_cast<unsigned>(kc));
          break;
        }
      }
    }
    XFree(syms);
  }
  // A server without XKB gives no map here, and only the keysym matches above count.
  if (XkbDescPtr xkb = XkbGetMap(dpy, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(dpy, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
      const std::size_t len = std::strlen(place.xkb_name);
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        const char* name = xkb->names->keys[kc].name;
        // Key names are fixed fields of XkbKeyNameLength chars, not always terminated: "FK13"
        // fills all four and matches on length alone, while "KP4" must be followed by a
        // terminator, so a name "KP4X" does not match.
        if (std::strncmp(name, place.xkb_name, len) == 0 && (len == XkbKeyNameLength || name[len] == '\0')) {
          out.push_back(static_cast<unsigned>(kc));
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  // Both lookups usually find the same keycode; sort and unique leave it once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ModifierMasks modifier_masks(Display* dpy) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return masks;
  // The keysyms from the server, not from Xlib's copy, which may not have caught up yet with
  // the change that has us look again.
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<::KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  bool alt = false, super = false, num = false, scroll = false;
  // Only Mod1 to Mod5 are searched; without keysyms nothing runs and the defaults stay (Alt on
  // Mod1, Super on Mod4, no locks).
  for (int mod = Mod1MapIndex; syms && mod <= Mod5MapIndex; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const int kc = map->modifiermap[mod * map->max_keypermod + i];
      // Empty slots of the map hold 0, below the keycode range, and are skipped.
      if (kc < min_kc || kc > max_kc) continue;
      for (int level = 0; level < per; ++level) {
        const KeySym sym = syms[(kc - min_kc) * per + level];
        // The map index is the bit number: Mod1MapIndex is 3, and 1u << 3 is Mod1Mask.
        const unsigned mask = 1u << mod;
        // The first modifier found for a keysym wins, so a keysym on two modifiers keeps the lower
        // one.
        if (!alt && (sym == XK_Alt_L || sym == XK_Alt_R)) masks.alt = mask, alt = true;
        if (!super && (sym == XK_Super_L || sym == XK_Super_R)) masks.super = mask, super = true;
        if (!num && sym == XK_Num_Lock) masks.num_lock = mask, num = true;
        if (!scroll && sym == XK_Scroll_Lock) masks.scroll_lock = mask, scroll = true;
      }
    }
  }
  if (syms) XFree(syms);
  XFreeModifiermap(map);
  return masks;
}

unsigned ModifierMasks::locks() const {
  // A lock on the same bit as Alt, Super, Control or Shift is left out, as ignoring it would
  // ignore the held modifier too: NumLock on Mod1 with Alt on Mod1 leaves LockMask alone.
  const unsigned taken = alt | super | ControlMask | ShiftMask;
  unsigned m = LockMask;
  for (unsigned lock : {num_lock, scroll_lock}) {
    if ((lock & taken) == 0) m |= lock;
  }
  return m;
}

std::vector<unsigned> ModifierMasks::lock_combinations() const {
  // Every subset of the lock bits, counted through in place.
  const unsigned all = locks();
  std::vector<unsigned> out;
  unsigned subset = 0;
  do {
    out.push_back(subset);
    // Steps to the next subset of the bits of all: with all = LockMask | Mod2Mask (18) this gives
    // 0, 2, 16, 18, then (18 - 18) & 18 = 0 ends it.
    subset = (subset - all) & all;
  } while (subset != 0);
  return out;
}

unsigned x_mask(ModifierFlags mods, const ModifierMasks& masks) {
  unsigned m = 0;
  if (mods.contains(ModifierFlags::alt())) m |= masks.alt;
  if (mods.contains(ModifierFlags::control())) m |= ControlMask;
  if (mods.contains(ModifierFlags::shift())) m |= ShiftMask;
  if (mods.contains(ModifierFlags::super())) m |= masks.super;
  return m;
}

unsigned keycode_of_keysym(Display* dpy, unsigned long keysym) {
  return XKeysymToKeycode(dpy, keysym);
}

}  // namespace kestrune::hotkeys::x11
