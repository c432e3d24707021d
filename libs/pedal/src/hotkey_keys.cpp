/*
 * Maps configured pedal key and modifier names to key codes and modifier flags, and builds the
 * hint and status texts shown to the user. Names are trimmed where parsed and lower-cased before
 * they are looked up, and every text prefixes each key with the same modifier prefix.
 */
#include "kestrune/pedal/hotkey_keys.hpp"

#include "kestrune/core/text.hpp"

namespace kestrune::pedal {
namespace {

struct KeyName {
  const char* name;
  KeyCode key;
};

// Only these sixteen lower-case names are accepted as pedal keys.
constexpr KeyName kKeyNames[] = {
    {"0", KeyCode::Digit0},    {"1", KeyCode::Digit1},    {"2", KeyCode::Digit2},  {"3", KeyCode::Digit3},
    {"4", KeyCode::Digit4},    {"5", KeyCode::Digit5},    {"6", KeyCode::Digit6},  {"7", KeyCode::Digit7},
    {"8", KeyCode::Digit8},    {"9", KeyCode::Digit9},    {"kp4", KeyCode::Numpad4}, {"kp5", KeyCode::Numpad5},
    {"f13", KeyCode::F13},     {"f14", KeyCode::F14},     {"f15", KeyCode::F15},   {"f16", KeyCode::F16},
};

struct ModifierName {
  const char* name;
  ModifierFlags flags;
  const char* display;
};

// Several spellings share one flag. "option" sets Alt but is displayed as "Option".
constexpr ModifierName kModifierNames[] = {
    {"alt", ModifierFlags::alt(), "Alt"},         {"ctrl", ModifierFlags::control(), "Ctrl"},
    {"control", ModifierFlags::control(), "Ctrl"}, {"shift", ModifierFlags::shift(), "Shift"},
    {"win", ModifierFlags::super(), "Win"},       {"super", ModifierFlags::super(), "Win"},
    {"windows", ModifierFlags::super(), "Win"},   {"option", ModifierFlags::alt(), "Option"},
};

const ModifierName* find_modifier(const std::string& lowered) {
  for (const auto& m : kModifierNames) {
    if (lowered == m.name) return &m;
  }
  return nullptr;
}

// "Alt+" for the defaults; empty when no modifier is required.
std::string modifier_prefix(const HotkeyConfig& c) {
  if (!c.require_modifier) return {};
  const std::string lowered = core::to_lower_unicode(c.modifier);
  const ModifierName* m = find_modifier(lowered);
  // An unknown name is shown lower-cased as written, e.g. "Hyper" gives "hyper+".
  return (m ? std::string(m->display) : lowered) + "+";
}

}  // namespace

base::Result<KeyCode, std::string> parse_key(std::string_view name) {
  // For example, " F13 " becomes "f13" and yields KeyCode::F13. The error text names the lowered,
  // trimmed key.
  const std::string key = core::to_lower_unicode(core::trim_white_space(name));
  for (const auto& k : kKeyNames) {
    if (key == k.name) return k.key;
  }
  return "不支持的键: " + key;
}

ModifierFlags modifier_flags(bool require_modifier, std::string_view modifier) {
  if (!require_modifier) return ModifierFlags::empty();
  const ModifierName* m = find_modifier(core::to_lower_unicode(modifier));
  // An unrecognized modifier name falls back to Alt rather than failing.
  return m ? m->flags : ModifierFlags::alt();
}

std::string format_hotkey_hint(const HotkeyConfig& c) {
  const std::string prefix = modifier_prefix(c);
  // Keys appear as configured, not normalized: with modifier "alt" and prev_key "f13" the text
  // starts "Alt+f13 上一首".
  return prefix + c.prev_key + " 上一首 · " + prefix + c.next_key + " 下一首 · " + prefix + c.play_key +
         " 播放/暂停 · " + prefix + c.stop_key + " 停止";
}

std::vector<std::string> hotkey_key_names(const HotkeyConfig& c) {
  const std::string prefix = modifier_prefix(c);
  return {prefix + c.prev_key, prefix + c.next_key, prefix + c.play_key, prefix + c.stop_key};
}

std::string hotkey_status_text(const HotkeyConfig& config, const std::filesystem::path& config_path,
                               bool running, const std::optional<std::string>& error) {
  const std::string hint = format_hotkey_hint(config);
  // Three lines: the key hint, the configuration path, then a status in which running takes
  // precedence over an error.
  std::string text = hint + "\n配置文件: " + core::path_to_text(config_path) + "\n";
  if (running) {
    text += "状态: 踩钉热键运行中（" + hint + "）";
  } else if (error) {
    text += "状态: 未运行 — " + *error;
  } else {
    text += "状态: 踩钉热键已关闭";
  }
  return text;
}

}  // namespace kestrune::pedal
