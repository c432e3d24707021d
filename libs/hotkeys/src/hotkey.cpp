/*
 * Turns keys, modifier sets and hotkeys into text for log lines and error messages; debug_hotkey
 * builds on the other two, so an unknown key or modifier bit still shows up in its output.
 */
#include "kestrune/hotkeys/hotkey.hpp"

#include <cstdio>

namespace kestrune::hotkeys {

// The switch names each enumerator; a KeyCode made from any other number falls through to
// "Unidentified".
const char* key_code_name(KeyCode key) {
  switch (key) {
    case KeyCode::Digit0: return "Digit0";
    case KeyCode::Digit1: return "Digit1";
    case KeyCode::Digit2: return "Digit2";
    case KeyCode::Digit3: return "Digit3";
    case KeyCode::Digit4: return "Digit4";
    case KeyCode::Digit5: return "Digit5";
    case KeyCode::Digit6: return "Digit6";
    case KeyCode::Digit7: return "Digit7";
    case KeyCode::Digit8: return "Digit8";
    case KeyCode::Digit9: return "Digit9";
    case KeyCode::Numpad4: return "Numpad4";
    case KeyCode::Numpad5: return "Numpad5";
    case KeyCode::F13: return "F13";
    case KeyCode::F14: return "F14";
    case KeyCode::F15: return "F15";
    case KeyCode::F16: return "F16";
  }
  return "Unidentified";
}

// Known bits are named in table order, whatever their order in the value, and cleared from rest;
// leftover bits follow in hex. For example, 0x0209 gives "Modifiers(ALT | CONTROL | SHIFT)" and
// 0x0003 gives "Modifiers(ALT | 0x2)".
std::string debug_modifiers(ModifierFlags mods) {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kNames[] = {{ModifierFlags::kAlt, "ALT"},
                {ModifierFlags::kControl, "CONTROL"},
                {ModifierFlags::kShift, "SHIFT"},
                {ModifierFlags::kSuper, "SUPER"}};
  std::string out = "Modifiers(";
  std::uint32_t rest = mods.bits();
  bool first = true;
  for (const auto& n : kNames) {
    if (rest & n.bit) {
      if (!first) out += " | ";
      out += n.name;
      first = false;
      rest &= ~n.bit;
    }
  }
  if (rest != 0) {
    // Sixteen bytes hold "0x", up to eight hex digits and the terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rest);
    if (!first) out += " | ";
    out += buf;
    first = false;
  }
  // first is still true only when the value had no bit at all.
  if (first) out += "empty";
  out += ")";
  return out;
}

std::string debug_hotkey(const HotKey& hotkey) {
  return "HotKey { mods: " + debug_modifiers(hotkey.mods) + ", key: " + key_code_name(hotkey.key) +
         ", id: " + std::to_string(hotkey.id) + " }";
}

}  // namespace kestrune::hotkeys
