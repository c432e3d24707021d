// The show controller's operations. Every failure that a broken inner lock causes is
// Internal "锁失败"; set_show and the position step of goto_item go on without the lock.
#include "kestrune/core/playback/show_controller.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "kestrune/core/catalog/catalog_sync.hpp"
#include "kestrune/core/catalog/setlist.hpp"
#include "kestrune/core/fs.hpp"
#include "kestrune/core/playback/folder_show.hpp"
#include "kestrune/core/text.hpp"

namespace kestrune::core {

// The show starts empty under kInitialShowName, and a position of -1 means no item has been gone
// to yet.
ShowController::ShowController(CatalogPaths resolved, AudioEngine engine)
    : paths(std::move(resolved)),
      show(Show{kInitialShowName, {}}),
      current(-1),
      audio(std::move(engine)) {}

// The show lock is held while the current lock is taken and let go again, so the text reads the
// list and position together. For n items it gives "not loaded" when n is 0, "not started" for a
// negative position, a 1-based "k/n" with the title inside the list, and "ended" past it. For
// example, position 2 of 5 gives "当前第 3/5 首：" and the title.
Result<std::string> ShowController::status_text() {
  auto show_guard = show.lock();
  if (show_guard.broken()) return CoreError::lock_failed();
  std::int32_t position = -1;
  {
    auto current_guard = current.lock();
    if (current_guard.broken()) return CoreError::lock_failed();
    position = *current_guard;
  }
  const auto& items = show_guard->items;
  const std::size_t n = items.size();
  if (n == 0) return std::string("尚未加载歌单（请先生成本场歌单）");
  if (position < 0) return "本场 " + std::to_string(n) + " 首 · 未开场";
  if (static_cast<std::size_t>(position) < n) {
    return "当前第 " + std::to_string(position + 1) + "/" + std::to_string(n) + " 首：" +
           items[static_cast<std::size_t>(position)].title;
  }
  return "本场 " + std::to_string(n) + " 首 · 已结束";
}

// The three locks are taken one after another and never nested. A broken show lock keeps the old
// show, but the position is still reset and Stop still sent. Stop's reply is ignored.
void ShowController::set_show(Show next) {
  {
    auto guard = show.lock();
    // On a broken lock the old show stays; the new one is discarded when `next` goes.
    if (!guard.broken()) std::swap(*guard, next);
  }
  {
    auto guard = current.lock();
    if (!guard.broken()) *guard = -1;
  }
  {
    auto guard = audio.lock();
    if (!guard.broken()) (void)audio_request(*guard, AudioCmd::stop());
  }
  // The old show (or the refused new one) is released here, with no lock held.
}

Result<ShowResponse> ShowController::with_status(std::string message) {
  auto status = status_text();
  if (!status) return std::move(status).error();
  return ShowResponse{std::move(message), std::move(status).value(), true};
}

// The item is copied under the show lock so that the lock is free again before the file check and
// the audio requests. An empty list is Internal. An index past the end is OutOfRange with a
// 1-based number: index 7 of 5 items gives "8 / 5".
Result<ShowResponse> ShowController::goto_item(std::size_t index) {
  ShowItem item;
  {
    auto guard = show.lock();
    if (guard.broken()) return CoreError::lock_failed();
    const auto& items = guard->items;
    if (items.empty()) return CoreError::internal("歌单为空");
    if (index >= items.size()) {
      return CoreError::out_of_range(std::to_string(index + 1) + " / " +
                                     std::to_string(items.size()));
    }
    item = items[index];
  }

  auto audio_guard = audio.lock();
  if (audio_guard.broken()) return CoreError::lock_failed();
  // A non-empty `file` is the native path, kept when the text path does not convert back to the
  // same path.
  const auto file = item.file.empty() ? path_from_text(item.path) : std::filesystem::path(item.file);
  if (!is_file(file)) return CoreError::not_found(item.path);
  // Any failing request returns before the position moves, so the position stays on the earlier
  // item.
  if (auto r = audio_request(*audio_guard, AudioCmd::load(file)); !r) return std::move(r).error();
  if (auto r = audio_request(*audio_guard, AudioCmd::stop()); !r) return std::move(r).error();
  {
    // The position changes only after the load and the stop have succeeded. A broken current lock
    // skips the change without failing the call.
    auto guard = current.lock();
    if (!guard.broken()) *guard = static_cast<std::int32_t>(index);
  }
  // The status is taken while the audio lock is still held.
  return with_status("已切到: " + item.title + " · 已加载（请点播放或踩钉 B）");
}

// The count and the position are read under separate locks, so goto_item checks the index against
// the list again.
Result<ShowResponse> ShowController::goto_next() {
  std::size_t n = 0;
  {
    auto guard = show.lock();
    if (guard.broken()) return CoreError::lock_failed();
    n = guard->items.size();
  }
  std::int32_t position = -1;
  {
    auto guard = current.lock();
    if (guard.broken()) return CoreError::lock_failed();
    position = *guard;
  }
  // Adding in unsigned keeps -1 from overflowing: -1 becomes 0, the first item. INT32_MAX wraps to
  // a negative number and fails the `next >= 0` test. Position n-1 gives n, which is "already the
  // last".
  const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(position) + 1u);
  if (next >= 0 && next < static_cast<std::int32_t>(n)) {
    return goto_item(static_cast<std::size_t>(next));
  }
  return with_status("已是最后一首");
}

Result<ShowResponse> ShowController::goto_prev() {
  std::int32_t position = -1;
  {
    auto guard = current.lock();
    if (guard.broken()) return CoreError::lock_failed();
    position = *guard;
  }
  // A position of 0 or -1 (not started) does not move and gives "already the first".
  if (position > 0) return goto_item(static_cast<std::size_t>(position - 1));
  return with_status("已是第一首");
}

namespace {

// One request under the audio lock, then the status text while the lock is still held.
Result<ShowResponse> transport(ShowController& c, AudioCmd cmd, const char* message) {
  auto guard = c.audio.lock();
  if (guard.broken()) return CoreError::lock_failed();
  // An audio error returns before any status is read, so the caller gets the error and not the
  // message.
  if (auto r = audio_request(*guard, std::move(cmd)); !r) return std::move(r).error();
  auto status = c.status_text();
  if (!status) return std::move(status).error();
  return ShowResponse{message, std::move(status).value(), true};
}

}  // namespace

Result<ShowResponse> ShowController::stop_playback() {
  return transport(*this, AudioCmd::stop(), "停止");
}

Result<ShowResponse> ShowController::pause_playback() {
  return transport(*this, AudioCmd::pause(), "暂停");
}

Result<ShowResponse> ShowController::play() {
  return transport(*this, AudioCmd::play(), "播放");
}

Result<ShowResponse> ShowController::toggle() {
  auto guard = audio.lock();
  if (guard.broken()) return CoreError::lock_failed();
  if (auto r = audio_request(*guard, AudioCmd::toggle()); !r) return std::move(r).error();
  // The label follows the engine's own playing answer rather than the command. Toggle may start,
  // resume, restart a finished track or pause, and a resume that fails leaves the track paused.
  const bool playing = audio_is_playing(*guard, kPlayStateWait);
  auto status = status_text();
  if (!status) return std::move(status).error();
  return ShowResponse{playing ? "播放" : "暂停", std::move(status).value(), true};
}

Result<ShowResponse> ShowController::build_setlist() {
  auto built = generate_show_setlist(paths);
  if (!built) return std::move(built).error();
  // The count is read before `built` is moved into set_show, which also resets the position and
  // stops the audio.
  const std::size_t count = built->items.size();
  set_show(std::move(built).value());
  return with_status(setlist_message(count, paths.show_path));
}

Result<ShowResponse> ShowController::load_folder_show(std::string_view folder) {
  auto read = read_folder_show(folder);
  if (!read) return std::move(read).error();
  Show next = std::move(read).value();
  const std::size_t count = next.items.size();
  set_show(std::move(next));
  return with_status("已加载 " + std::to_string(count) + " 首");
}

Result<ShowResponse> ShowController::run_catalog_sync() {
  auto report = generate_master_catalog(paths);
  if (!report) return std::move(report).error();
  // The workbook is written; a failing status text still fails the operation.
  return with_status(sync_report_message(report.value()));
}

// An empty message with the current status.
Result<ShowResponse> ShowController::show_status() { return with_status(std::string()); }

Result<ShowResponse> ShowController::catalog_paths_text() {
  return with_status(catalog_paths_message(paths));
}

// The catalog paths are resolved before the engine is started, so a bad base folder starts no
// thread. A std::system_error from AudioEngine::start becomes Internal, and other exceptions are
// not caught here.
Result<ControllerHandle> make_show_controller(const std::filesystem::path& base_dir,
                                              AudioEngineOptions options) {
  auto resolved = resolve_catalog_paths(base_dir);
  if (!resolved) return std::move(resolved).error();
  AudioEngine engine;
  try {
    engine = AudioEngine::start(std::move(options));
  } catch (const std::system_error& e) {
    return CoreError::internal(std::string("failed to spawn thread: ") + e.what());
  }
  return std::make_shared<SharedController>(std::move(resolved).value(), std::move(engine));
}

}  // namespace kestrune::core
