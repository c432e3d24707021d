#pragma once
// The state that lives for the whole run, and the setup hook that makes it.
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrune/pedal/hotkey_service.hpp"
#include "kestrune/core/breakable_lock.hpp"
#include "kestrune/base/fatal.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/shell/shell.hpp"

namespace kestrune::desktop {

// The shell hands commands a read-only reference; what changes is behind a mutex.
struct AppState {
  core::ControllerHandle controller;              // behind the "controller lock"
  std::filesystem::path data_dir;                 // the application data directory
  mutable core::BreakableMutex<pedal::HotkeyStatus> hotkey;  // the "hotkey lock"

  AppState(core::ControllerHandle c, std::filesystem::path dir, pedal::HotkeyStatus status)
      : controller(std::move(c)), data_dir(std::move(dir)), hotkey(std::move(status)) {}

  // The commands take the two locks through these, on whatever thread they run. A lock that a
  // failed holder left broken ends the program with its name (broken_lock_exit): what it guards
  // may be half changed, and no command may leave its call unanswered. (The pedal's workers
  // and its restart take them inside libs/pedal; ARCHITECTURE.md says what they do.)
  core::BreakableGuard<core::ShowController> lock_controller() const;
  core::BreakableGuard<pedal::HotkeyStatus> lock_hotkey() const;
};

// Ends the program for a lock of the application state that a failed holder left broken:
// "internal failure: {lock name}" on stderr, status 101.
[[noreturn]] void broken_lock_exit(std::string_view lock_name);

// The pedal's events go out through the shell's emit.
pedal::EventEmitter shell_emitter(const shell::AppHandle& app);

// The setup hook: data directory, catalog report, controller with its audio engine thread,
// pedal service, then the state handed to the shell. Start-up failures that cannot be
// passed over end the process (status 101).
void setup_app(const shell::AppHandle& app);

// Start-up failures end the process as every fatal failure does.
using base::fatal_exit;

}  // namespace kestrune::desktop
