#pragma once
// Keys, modifier sets and hotkeys of the system-wide hotkey facility.
#include <cstdint>
#include <string>

namespace kestrune::hotkeys {

// Key positions, named by their UI Events `code` values. Only the keys a pedal can send are
// listed; the numbers follow the facility's key table.
enum class KeyCode : std::uint32_t {
  Digit0 = 5,
  Digit1 = 6,
  Digit2 = 7,
  Digit3 = 8,
  Digit4 = 9,
  Digit5 = 10,
  Digit6 = 11,
  Digit7 = 12,
  Digit8 = 13,
  Digit9 = 14,
  Numpad4 = 88,
  Numpad5 = 89,
  F13 = 172,
  F14 = 173,
  F15 = 174,
  F16 = 175,
};

// The code value of a key, e.g. "Digit4".
const char* key_code_name(KeyCode key);

// A set of modifier keys.
class ModifierFlags {
 public:
  static constexpr std::uint32_t kAlt = 0x0001;
  static constexpr std::uint32_t kControl = 0x0008;
  static constexpr std::uint32_t kShift = 0x0200;
  static constexpr std::uint32_t kSuper = 0x2000;

  constexpr ModifierFlags() = default;
  constexpr explicit ModifierFlags(std::uint32_t bits) : bits_(bits) {}
  static constexpr ModifierFlags empty() { return ModifierFlags(); }
  static constexpr ModifierFlags alt() { return ModifierFlags(kAlt); }
  static constexpr ModifierFlags control() { return ModifierFlags(kControl); }
  static constexpr ModifierFlags shift() { return ModifierFlags(kShift); }
  static constexpr ModifierFlags super() { return ModifierFlags(kSuper); }

  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool contains(ModifierFlags other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr ModifierFlags operator|(ModifierFlags other) const { return ModifierFlags(bits_ | other.bits_); }
  constexpr bool operator==(const ModifierFlags&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

// "Modifiers(ALT)", "Modifiers(CONTROL | SHIFT)", "Modifiers(empty)".
std::string debug_modifiers(ModifierFlags mods);

// One key combination under the id by which its presses are reported.
struct HotKey {
  ModifierFlags mods;
  KeyCode key = KeyCode::Digit0;
  std::uint32_t id = 0;
  bool operator==(const HotKey&) const = default;
};

// "HotKey { mods: Modifiers(ALT), key: Digit4, id: 65545 }".
std::string debug_hotkey(const HotKey& hotkey);

}  // namespace kestrune::hotkeys
