#pragma once
// A real setup (data directory, controller with its audio engine on SDL's disk driver, pedal
// switched off) in a shell core without a window, and a way to call commands through the
// dispatcher and wait for their answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/desktop/app_state.hpp"
#include "kestrune/desktop/commands.hpp"
#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/shell/testing.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

namespace kestrune::desktop::test {

namespace fs = std::filesystem;

struct Answer {
  bool resolved = false;
  std::string text;
};

// A short 16-bit mono WAV tone.
inline void write_wav(const fs::path& file, double seconds = 0.3, int rate = 44100) {
  test_support::write_tone_wav(file, seconds, 440, 8000, rate);
}

class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home = test_support::make_temp_dir("kestrune-desktop");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (home / "out.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "5", 1);
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
    data_dir = home / "data" / "com.kestrune.desktop";
    fs::create_directories(data_dir);
    if (pedal_off) {
      std::ofstream(data_dir / "config.hotkey.json") << R"({
  "enabled": false,
  "prev_key": "4",
  "next_key": "5",
  "play_key": "2",
  "stop_key": "3",
  "require_modifier": true,
  "modifier": "alt",
  "debounce_ms": 1200,
  "swallow_keys": true,
  "debug": false
}
)";
    }
    app = shell::testing::windowless_app("com.kestrune.desktop");
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  void setup() { setup_app(app); }
  std::shared_ptr<const AppState> state() const { return app.state<AppState>(); }

  // Calls a command and waits for its answer (the folder picker answers from its task).
  Answer call(const std::string& name, const std::string& args = "{}", bool* known = nullptr) {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto answer = std::make_shared<std::optional<Answer>>();
    shell::Invocation inv;
    inv.command = name;
    inv.window = "main";
    inv.args_json = args;
    inv.app = app;
    inv.responder = shell::Responder::capture([done, answer](bool resolved, std::string text) {
      std::lock_guard lk(done->first);
      *answer = Answer{resolved, std::move(text)};
      done->second.notify_all();
    });
    bool handled = dispatch_command(std::move(inv));
    if (known) *known = handled;
    if (!handled) return Answer{false, "(not handled)"};
    std::unique_lock lk(done->first);
    if (!done->second.wait_for(lk, std::chrono::seconds(30), [&] { return answer->has_value(); })) {
      return Answer{false, "(no answer)"};
    }
    return **answer;
  }

  // The answer of a command that resolves with a reply, as the record.
  static std::string reply_json(bool ok, const std::string& message, const std::string& status) {
    return serialize_command_reply(CommandReply{ok, message, status});
  }

  fs::path home;
  fs::path data_dir;
  bool pedal_off = true;
  shell::AppHandle app;
};

// The master catalog as a musician leaves it after numbering songs: rows of
// (song id, title, file, show number).
struct CatalogRowSpec {
  std::string id, title, path, order;
};
inline void write_catalog(const fs::path& target, const std::vector<CatalogRowSpec>& rows) {
  fs::create_directories(target.parent_path());
  auto wb = core::WorkbookWriter::create(target);
  ASSERT_TRUE(wb.ok());
  auto sheet = wb->add_worksheet("总歌单");
  ASSERT_TRUE(sheet.ok());
  const char* headers[] = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
  for (std::uint16_t c = 0; c < 8; ++c) ASSERT_TRUE(wb->write_text(*sheet, 0, c, headers[c]).ok());
  for (std::uint32_t r = 0; r < rows.size(); ++r) {
    ASSERT_TRUE(wb->write_text(*sheet, r + 1, 0, rows[r].id).ok());
    ASSERT_TRUE(wb->write_text(*sheet, r + 1, 1, rows[r].title).ok());
    ASSERT_TRUE(wb->write_text(*sheet, r + 1, 3, rows[r].path).ok());
    if (!rows[r].order.empty()) {
      ASSERT_TRUE(wb->write_text(*sheet, r + 1, 6, rows[r].order).ok());
    }
  }
  ASSERT_TRUE(core::save_workbook(std::move(*wb), target).ok());
}

}  // namespace kestrune::desktop::test
