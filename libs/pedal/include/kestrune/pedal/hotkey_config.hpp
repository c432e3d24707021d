#pragma once
// The pedal configuration, config.hotkey.json.
#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrune/base/result.hpp"

namespace kestrune::pedal {

// The ten fields in file order. Texts are kept exactly as read.
struct HotkeyConfig {
  bool enabled = true;
  std::string prev_key = "4";
  std::string next_key = "5";
  std::string play_key = "2";
  std::string stop_key = "3";
  bool require_modifier = true;
  std::string modifier = "alt";
  std::uint64_t debounce_ms = 1200;
  bool swallow_keys = true;
  bool debug = false;

  bool operator==(const HotkeyConfig&) const = default;
};

// Reads the file with the strict JSON reader. Missing keys take their defaults; unknown keys are
// skipped. The error text is the file system's message or the reader's, with line and column.
base::Result<HotkeyConfig, std::string> load_hotkey_config(const std::filesystem::path& path);

// Creates the file's folder and writes the record, pretty-printed with a 2-space indent, or
// fails with the file system's message.
base::Result<void, std::string> save_hotkey_config(const std::filesystem::path& path,
                                                   const HotkeyConfig& config);

HotkeyConfig default_hotkey_config();

// The file text that save_hotkey_config writes.
std::string format_hotkey_config(const HotkeyConfig& config);

}  // namespace kestrune::pedal
