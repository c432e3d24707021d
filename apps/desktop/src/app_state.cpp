// The setup hook: everything the commands use for the rest of the run.
#include "kestrune/desktop/app_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kestrune/core/playback/audio_engine.hpp"
#include "kestrune/core/catalog/catalog_paths.hpp"
#include "kestrune/core/catalog/show.hpp"
#include "kestrune/pedal/hotkey_log.hpp"

namespace kestrune::desktop {

using namespace pedal;  // the pedal service, its status and its events

namespace {

void report_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

template <class T>
core::BreakableGuard<T> lock_or_exit(core::BreakableMutex<T>& lock, std::string_view name) {
  auto guard = lock.lock();
  if (guard.broken()) {
    guard.unlock();
    broken_lock_exit(name);
  }
  return guard;
}

}  // namespace

core::BreakableGuard<core::ShowController> AppState::lock_controller() const {
  return lock_or_exit(*controller, "controller lock");
}

core::BreakableGuard<HotkeyStatus> AppState::lock_hotkey() const { return lock_or_exit(hotkey, "hotkey lock"); }

void broken_lock_exit(std::string_view lock_name) {
  fatal_exit("internal failure: " + std::string(lock_name));
}

EventEmitter shell_emitter(const shell::AppHandle& app) {
  return [app](std::string_view name, std::string_view payload) { app.emit(name, payload); };
}

void setup_app(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) fatal_exit("app data dir: " + dir.error());
  std::filesystem::path data_dir = std::move(dir).value();

  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);

  // The first resolution is for the report; it also leaves the configuration and the
  // configured folders in place for the second one.
  if (auto first = core::resolve_catalog_paths(data_dir)) {
    report_line("总歌单目录: " + first->root_dir.string() + " (catalogs/setlists under here)");
  } else {
    report_line("创建总歌单目录失败: " + first.error().display());
  }

  auto paths = core::resolve_catalog_paths(data_dir);
  if (!paths) fatal_exit("init show controller: " + paths.error().debug());

  // Before the engine thread, which reads the environment, starts.
  use_hotkey_log_folder(data_dir);
  core::AudioEngine engine;
  try {
    engine = core::AudioEngine::start();
  } catch (const std::system_error& e) {
    fatal_exit(std::string("failed to spawn thread: ") + e.what());
  }
  auto controller =
      std::make_shared<core::SharedController>(std::move(paths).value(), std::move(engine));

  HotkeyStatus status = start_hotkey_service(shell_emitter(app), data_dir, controller);
  if (status.running) {
    report_line(std::string("踩钉热键已启动 (") + hotkey_facility_name() + ")");
  } else if (status.error) {
    report_line("踩钉热键未启动: " + *status.error);
  }

  // The store keeps the first value of a type; the hook runs once, so this is it.
  (void)app.manage(std::make_shared<AppState>(std::move(controller), std::move(data_dir),
                                              std::move(status)));
}

}  // namespace kestrune::desktop
