#pragma once
// A TempWorld with a show controller on a real engine thread that plays through SDL's disk
// driver into root/out.raw, shared by the tests of the controller, the folder show, the sync
// reply and the setlist show.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_test_support.hpp"
#include "core_test_env.hpp"
#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/test_support/engine_end.hpp"

namespace kestrune::core::testing {

class ControllerWorld : public TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", (root / "out.raw").string());
    env.set("SDL_DISKAUDIODELAY", "5");
    base = root / "base";
    audio = root / "audio";
  }
  // The environment goes back only once the engine thread, which reads it, has ended.
  void TearDown() override {
    handle.reset();
    engine_end.wait();
    TempWorld::TearDown();
  }

  // The catalog configuration in base/, naming these audio folders (root/audio when none).
  void save_config(std::vector<std::string> audio_dirs = {}) {
    CatalogConfig config;
    config.audio_dirs = audio_dirs.empty() ? std::vector<std::string>{audio.string()} : std::move(audio_dirs);
    config.catalog_file = "catalogs/总歌单.xlsx";
    config.show_file = "setlists/本场演出.xlsx";
    EXPECT_TRUE(save_catalog_config(config, base / kCatalogConfigFileName).ok());
    config_saved_ = true;
  }

  // Built on first use (with the plain configuration unless the test saved its own), so that a
  // test can change the output first.
  ShowController& ctrl() {
    if (!handle) {
      if (!config_saved_) save_config();
      auto made = make_show_controller(base, engine_end.options());
      if (!made) ADD_FAILURE() << made.error().display();
      handle = std::move(made).value();
    }
    return handle->lock().get();  // single-threaded test: no need to hold the lock
  }

  bool engine_playing() {
    auto guard = ctrl().audio.lock();
    return audio_is_playing(*guard, std::chrono::seconds(2));
  }

  // Waits (bounded) until the track has played out and the output is closed, so that
  // root/out.raw is complete.
  void wait_until_played_out() {
    audio_test::wait_until([&] { return !engine_playing(); }, std::chrono::seconds(20));
    ASSERT_TRUE(audio_test::wait_until_device_closed()) << "the output file is complete once closed";
  }
  // The runs of consecutive index-coded frames in root/out.raw.
  std::vector<std::pair<long, long>> played_runs() const {
    return audio_test::runs(audio_test::indices(audio_test::read_output(root / "out.raw")));
  }

  // A 48 kHz stereo sine tone made by sox; a WAV file unless the name ends in .mp3 or the like.
  static void sox_tone(const fs::path& file, double seconds, double volume = 0.3) {
    fs::create_directories(file.parent_path());
    audio_test::run("sox -q -n -r 48000 -c 2 " + audio_test::quote(file) + " synth " + std::to_string(seconds) +
                    " sine 440 vol " + std::to_string(volume));
  }

  fs::path base, audio;
  ControllerHandle handle;
  test_support::EngineEnd engine_end;

 private:
  bool config_saved_ = false;
};

}  // namespace kestrune::core::testing
