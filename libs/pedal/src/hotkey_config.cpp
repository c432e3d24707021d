/*
 * Reads, writes and formats the pedal hotkey configuration as JSON with ten fields. Loading reads
 * at most 1 MiB, requires valid UTF-8, parses strictly, and fills a default HotkeyConfig. The
 * input may be an object keyed by field name or an array giving the fields by position, so any
 * field left out keeps its default. A name's index in the table is its case in read_field, its
 * array position and its place in the order format_hotkey_config writes.
 */
#include "kestrune/pedal/hotkey_config.hpp"

#include <cstdio>
#include <limits>
#include <system_error>

#include "kestrune/core/fs.hpp"
#include "kestrune/core/json_strict.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::pedal {
namespace json = kestrune::core::json;

namespace {

// The position of a name here is its case in read_field's switch and its slot in the array form,
// so both must change together.
constexpr std::size_t kFieldCount = 10;
constexpr const char* kFieldNames[kFieldCount] = {"enabled",  "prev_key",         "next_key", "play_key",
                                                  "stop_key", "require_modifier", "modifier", "debounce_ms",
                                                  "swallow_keys", "debug"};

// Failures get the library's message followed by " (os error N)" with the numeric code.
std::string os_error(const std::error_code& ec) {
  // A refusal of our own (a FIFO or device at the path) has no system error number.
  if (ec == core::not_a_regular_file()) return core::error_text(ec);
  return core::error_text(ec) + " (os error " + std::to_string(ec.value()) + ")";
}

// Reads one field's value by the type of the field at `index`.
bool read_field(HotkeyConfig& cfg, std::size_t index, const json::Value& v, json::Error& err) {
  auto boolean = [&](bool& out) {
    if (!v.is_bool()) {
      err = json::type_error(v, "a boolean");
      return false;
    }
    out = v.boolean;
    return true;
  };
  auto text = [&](std::string& out) {
    if (!v.is_string()) {
      err = json::type_error(v, "a string");
      return false;
    }
    out = v.text;
    return true;
  };
  switch (index) {
    case 0: return boolean(cfg.enabled);
    case 1: return text(cfg.prev_key);
    case 2: return text(cfg.next_key);
    case 3: return text(cfg.play_key);
    case 4: return text(cfg.stop_key);
    case 5: return boolean(cfg.require_modifier);
    case 6: return text(cfg.modifier);
    case 7:
      // Negative integers are refused here with a message that quotes the text as written.
      // Everything else goes to to_unsigned with the whole u64 range as its limit.
      if (v.is_number() && !v.text.empty() && v.text[0] == '-' && v.is_integer()) {
        // -0 included: only an unsigned integer is accepted.
        err = json::Error{"invalid value: integer `" + v.text + "`, expected u64", v.begin};
        return false;
      }
      if (auto n = json::to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64")) {
        cfg.debounce_ms = *n;
        return true;
      } else {
        err = std::move(n).error();
        return false;
      }
    case 8: return boolean(cfg.swallow_keys);
    case 9: return boolean(cfg.debug);
  }
  // Reached only for an index of ten or more, which neither caller passes; err is then left
  // untouched.
  return false;
}

}  // namespace

HotkeyConfig default_hotkey_config() { return HotkeyConfig{}; }

base::Result<HotkeyConfig, std::string> load_hotkey_config(const std::filesystem::path& path) {
  using R = base::Result<HotkeyConfig, std::string>;
  // The file is a few hundred bytes; anything far larger is not ours and is not read whole.
  constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  auto read = core::read_file(path, kMaxBytes);
  if (!read) {
    const std::error_code& ec = read.error();
    // A file over the limit gets its own message; every other read failure keeps its system code.
    if (ec == std::errc::file_too_large) return R::failure("the file is larger than the limit of 1 MiB");
    return R::failure(os_error(ec));
  }
  const std::string& bytes = *read;
  // Checked before parsing, so the parser only ever sees valid UTF-8 text.
  if (!core::is_valid_utf8(bytes)) return R::failure("stream did not contain valid UTF-8");
  auto parsed = json::parse(bytes);
  if (!parsed) return R::failure(parsed.error().text());
  const json::Value& root = *parsed;
  json::Error err;

  HotkeyConfig cfg;
  // Marks the fields an object has already given, so a second occurrence is refused even when both
  // values agree.
  bool set[kFieldCount] = {};
  if (root.is_object()) {
    for (const auto& [key, value] : root.members) {
      std::size_t index = kFieldCount;
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (key == kFieldNames[i]) index = i;
      }
      if (index == kFieldCount) continue;  // unknown keys are skipped
      if (set[index]) {
        return R::failure(json::Error{std::string("duplicate field `") + kFieldNames[index] + "`", value.begin}.text());
      }
      if (!read_field(cfg, index, value, err)) return R::failure(err.text());
      set[index] = true;
    }
  } else if (root.is_array()) {
    // An array may be shorter than ten: [false] sets only enabled and the rest keep their
    // defaults. An eleventh item is refused, and its position is reported.
    if (root.items.size() > kFieldCount) {
      return R::failure(json::Error{"invalid length " + std::to_string(root.items.size()) +
                                        ", expected struct HotkeyConfig with 10 elements",
                                    root.items[kFieldCount].begin}
                            .text());
    }
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      if (!read_field(cfg, i, root.items[i], err)) return R::failure(err.text());
    }
  } else {
    return R::failure(json::type_error(root, "struct HotkeyConfig").text());
  }
  return cfg;
}

// Writes the fields in kFieldNames order, one per line with two-space indent, with a comma after
// every line but the last. The result is the object form that load_hotkey_config accepts.
std::string format_hotkey_config(const HotkeyConfig& c) {
  std::string out = "{\n";
  auto key = [&](const char* name) {
    out += "  \"";
    out += name;
    out += "\": ";
  };
  auto boolean = [&](const char* name, bool v, bool last = false) {
    key(name);
    out += v ? "true" : "false";
    out += last ? "\n" : ",\n";
  };
  auto text = [&](const char* name, const std::string& v) {
    key(name);
    json::append_quoted(out, v);
    out += ",\n";
  };
  boolean("enabled", c.enabled);
  text("prev_key", c.prev_key);
  text("next_key", c.next_key);
  text("play_key", c.play_key);
  text("stop_key", c.stop_key);
  boolean("require_modifier", c.require_modifier);
  text("modifier", c.modifier);
  key("debounce_ms");
  out += std::to_string(c.debounce_ms) + ",\n";
  boolean("swallow_keys", c.swallow_keys);
  boolean("debug", c.debug, true);
  out += "}";
  return out;
}

base::Result<void, std::string> save_hotkey_config(const std::filesystem::path& path,
                                                   const HotkeyConfig& config) {
  // A bare file name has no parent and needs no folder. Otherwise missing folders are created
  // first, and a failure there ends the save before anything is written.
  if (path.has_parent_path()) {
    if (auto made = core::create_folders(path.parent_path()); !made) {
      return os_error(made.error());
    }
  }
  // Written beside the target and renamed over it, so that a failed save never leaves the
  // file empty or half written.
  if (auto written = core::write_file_atomic(path, format_hotkey_config(config)); !written) {
    return os_error(written.error());
  }
  return {};
}

}  // namespace kestrune::pedal
