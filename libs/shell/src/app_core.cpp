/*
 * Holds the engine steps that need no toolkit: running work on the main thread, finding windows by
 * label, the startup sequence and dropping closed windows. start is the loop's first piece of
 * work, and page calls that arrived before the setup hook returned wait in pending until it has.
 */
#include "app_core.hpp"

#include <string>
#include <utility>

#include "call_bridge.hpp"
#include "kestrune/base/fatal.hpp"

namespace kestrune::shell::detail {

void post_to_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn) {
  // Runs inline only on the main thread while the loop runs; before run starts or after the loop
  // ends, the work is queued instead.
  if (core && core->on_main_thread() && core->started) {
    fn();
  } else {
    post_to_main_always(std::move(fn));
  }
}

Window* AppCore::find_window(std::string_view label) {
  for (auto& w : windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void AppCore::start() {
  AppHandle app = handle();
  for (auto& p : plugins) p->initialize(app);
  for (const auto& ws : manifest.windows) {
    if (ws.create) create_window_impl(ws);
  }
  if (setup) {
    try {
      setup(app);
    } catch (const std::exception& e) {
      // A throwing setup hook goes to fatal_exit with its message, so ready is never set and the
      // pending calls never run.
      base::fatal_exit(std::string("setup hook failed: ") + e.what());
    } catch (...) {
      base::fatal_exit("setup hook failed");
    }
  }
  ready = true;
  // Queued calls run in arrival order, after the plugins, the manifest's windows and the setup
  // hook.
  while (!pending.empty()) {
    auto call = std::move(pending.front());
    pending.pop_front();
    dispatch_call(*this, call.window, call.message, call.responder);
  }
}

void AppCore::forget_window(const Window* window) {
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (it->get() == window) {
      windows.erase(it);
      break;
    }
  }
  // Closing the last window quits the loop, which lets App::run return.
  if (windows.empty()) quit_loop_impl();
}

}  // namespace kestrune::shell::detail
