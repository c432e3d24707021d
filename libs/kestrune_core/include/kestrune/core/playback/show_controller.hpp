#pragma once
// The show controller: the resolved catalog paths, the loaded show, the position in it and
// the audio link. Every desktop command on the show and every pedal action goes through it.
//
// Lock order, never reversed: the controller lock (SharedController, held by every caller
// for the whole operation), then `audio`, then `show`, then `current`. No operation takes
// the controller lock itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kestrune/core/playback/audio_engine.hpp"
#include "kestrune/core/breakable_lock.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/error.hpp"
#include "kestrune/core/catalog/show.hpp"

namespace kestrune::core {

// The outcome of a successful operation that the page sees.
struct ShowResponse {
  std::string message;  // for the page's log; may be empty
  std::string status;   // the status text taken at the end of the operation
  bool ok = true;       // always true: failures are CoreError values

  bool operator==(const ShowResponse&) const = default;
};

// The name of the show a fresh controller holds (it has no items).
inline constexpr const char* kInitialShowName = "演示场次";

class ShowController {
 public:
  CatalogPaths paths;                   // never changed; read without a lock
  BreakableMutex<Show> show;            // the show lock
  BreakableMutex<std::int32_t> current; // the current lock; -1 before the start
  BreakableMutex<AudioEngine> audio;    // the audio lock, around the audio link

  // From its parts: the empty show "演示场次", position -1.
  ShowController(CatalogPaths resolved, AudioEngine engine);
  ShowController(const ShowController&) = delete;
  ShowController& operator=(const ShowController&) = delete;

  // "尚未加载歌单（请先生成本场歌单）", "本场 {} 首 · 未开场", "当前第 {}/{} 首：{}" or
  // "本场 {} 首 · 已结束". Fails on a broken show or current lock.
  Result<std::string> status_text();

  // Installs a new show, resets the position to -1 and stops the engine. Takes the three
  // locks one at a time and skips each one that is broken; never fails.
  void set_show(Show next);

  // Loads the item's file into the engine (Load, then Stop) without playing it, then moves
  // the position. A missing file fails with NotFound before the engine is asked.
  Result<ShowResponse> goto_item(std::size_t index);
  Result<ShowResponse> goto_next();  // "已是最后一首" at the end
  Result<ShowResponse> goto_prev();  // "已是第一首" at the start

  Result<ShowResponse> stop_playback();   // "停止"
  Result<ShowResponse> pause_playback();  // "暂停"

  // Plays the loaded song from its beginning: Play, then the status text under the audio
  // lock. Message "播放". The body of the desktop play command.
  Result<ShowResponse> play();

  // The pedal's play/pause: Toggle, then the play-state question with a 2-second wait.
  // Message "播放" when the engine answers that it plays, "暂停" otherwise.
  Result<ShowResponse> toggle();

  // The status text with an empty message.
  Result<ShowResponse> show_status();

  // "素材总目录: {}\n总歌单 Excel: {}\n本场 Excel: {}\n配置: {}" and the status text.
  Result<ShowResponse> catalog_paths_text();

  // Loads the MP3/WAV files directly inside `folder` as the show, in file-name order; a Mac's
  // "._" AppleDouble companions are skipped (is_apple_double).
  // A folder that cannot be listed fails with Io and changes nothing. "已加载 {} 首".
  Result<ShowResponse> load_folder_show(std::string_view folder);

  // Builds the setlist from the catalog rows that carry a show number and installs it as the
  // show (set_show). "已生成本场 {} 首\n{}" with the workbook's path.
  Result<ShowResponse> build_setlist();

  // Regenerates the master catalog from the audio folders; the message names the count,
  // the workbook and any configured folder that is missing. The show is not touched.
  Result<ShowResponse> run_catalog_sync();

 private:
  Result<ShowResponse> with_status(std::string message);
};

// The controller behind the controller lock; the desktop program's state and the pedal
// service share it through a ControllerHandle.
using SharedController = BreakableMutex<ShowController>;
using ControllerHandle = std::shared_ptr<SharedController>;

// Resolves the catalog paths of base_dir, starts the audio engine thread and wraps the
// controller for sharing. A failed resolution is returned unchanged; a thread that cannot
// be started gives Internal "failed to spawn thread: {}" with the system's text.
Result<ControllerHandle> make_show_controller(const std::filesystem::path& base_dir,
                                              AudioEngineOptions options = {});

}  // namespace kestrune::core
