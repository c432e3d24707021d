// Going to a song (Load, then Stop, then the status text) on a three-minute MP3, through the
// real engine thread with SDL's disk driver as the output. Target: under 10 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kestrune/core/catalog/catalog_config.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune::core;

struct World {
  fs::path root;
  ControllerHandle handle;

  // The SDL variables are set before the controller is made, so its engine's output uses the disk
  // driver and writes into this folder.
  World() {
    root = kestrune::test_support::make_temp_dir("kestrune-goto-bench");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", (root / "out.raw").c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "5", 1);
    const fs::path song = root / "three-minutes.mp3";
    // sox picks the output format from the .mp3 extension; 180 s of a 440 Hz sine gives the
    // three-minute song.
    const std::string cmd = "sox -q -n -r 44100 -c 2 '" + song.string() +
                            "' synth 180 sine 440 vol 0.3";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "sox failed: %s\n", cmd.c_str());
      std::abort();
    }
    CatalogConfig config;
    config.audio_dirs = {(root / "audio").string()};
    config.catalog_file = "catalogs/总歌单.xlsx";
    config.show_file = "setlists/本场演出.xlsx";
    // make_show_controller reads the configuration back from root/base, so it must be saved first.
    if (!save_catalog_config(config, root / "base" / kCatalogConfigFileName).ok()) std::abort();
    auto made = make_show_controller(root / "base");
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().display().c_str());
      std::abort();
    }
    handle = std::move(made).value();
    // The show's only item points at the song's path, so goto_item(0) loads this file.
    Show show{"bench", {ShowItem{"", "三分钟", path_to_text(song), 1, AudioKind::Mp3}}};
    handle->lock()->set_show(std::move(show));
  }
  ~World() {
    // Let the engine close its output before the folder goes.
    Sender<AudioCmd> probe = handle->lock()->audio.lock()->cmd_tx;
    handle.reset();
    for (int i = 0; i < 200 && probe.send(AudioCmd::shutdown()); ++i) ::usleep(10000);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_GotoItemThreeMinuteMp3(benchmark::State& state) {
  // Static, so the world is built once across benchmark runs and torn down at program exit.
  static World world;
  // The controller lock is held across the whole timing loop.
  auto controller = world.handle->lock();
  for (auto _ : state) {
    auto r = controller->goto_item(0);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GotoItemThreeMinuteMp3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
