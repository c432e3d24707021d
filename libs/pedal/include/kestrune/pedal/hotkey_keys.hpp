#pragma once
// Key names and modifiers of the pedal configuration, and the pedal's texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/pedal/hotkey_config.hpp"
#include "kestrune/hotkeys/hotkey.hpp"

namespace kestrune::pedal {

using KeyCode = kestrune::hotkeys::KeyCode;
using ModifierFlags = kestrune::hotkeys::ModifierFlags;

// "0"-"9", "kp4", "kp5", "f13"-"f16" after Unicode trimming and lower-casing; otherwise
// "不支持的键: {}" with the trimmed, lower-cased name.
base::Result<KeyCode, std::string> parse_key(std::string_view name);

// The empty set when no modifier is required, else the configured modifier (Alt for any text
// that names none).
ModifierFlags modifier_flags(bool require_modifier, std::string_view modifier);

// "Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止" for the defaults.
std::string format_hotkey_hint(const HotkeyConfig& config);

// The four keys as the hint names them, in the order Prev, Next, PlayPause, Stop: "Alt+4",
// "Alt+5", "Alt+2", "Alt+3" for the defaults.
std::vector<std::string> hotkey_key_names(const HotkeyConfig& config);

// Three lines: the hint, "配置文件: {}", and the state of the service: "状态: 踩钉热键运行中（{hint}）"
// (the keys act whichever window is in front), "状态: 未运行 — {error}" or "状态: 踩钉热键已关闭".
std::string hotkey_status_text(const HotkeyConfig& config, const std::filesystem::path& config_path,
                               bool running, const std::optional<std::string>& error);

}  // namespace kestrune::pedal
