#pragma once
// The application engine, free of any toolkit: the state every backend shares and the few
// members a backend overrides (`*_impl`), with the main-loop functions each backend defines.
// The neutral logic that drives it is in call_bridge, shell_commands, event_routing and
// confinement; the GTK 3 + WebKitGTK backend is in webkitgtk/.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "kestrune/base/result.hpp"
#include "kestrune/shell/shell.hpp"

namespace kestrune::shell::detail {

// A window as the engine sees it; the backend's own window type adds the toolkit's objects.
struct Window {
  virtual ~Window() = default;
  std::string label;
  std::map<std::string, std::set<std::uint64_t>> listeners;  // event -> listener ids
};

// A page call that arrived before the setup hook returned.
struct PendingCall {
  std::string window;
  std::string message;
  std::shared_ptr<ResponderState> responder;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  virtual ~AppCore() = default;

  AppManifest manifest;
  std::vector<std::shared_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::thread::id main_thread;
  bool automation = false;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<const void>> states;

  // Main thread only.
  std::vector<std::unique_ptr<Window>> windows;
  bool ready = false;
  bool started = false;
  bool has_run = false;
  std::deque<PendingCall> pending;
  int exit_code = 0;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  Window* find_window(std::string_view label);

  // The loop's first piece of work: initialises the plugins, creates the manifest's windows,
  // calls the setup hook, then runs the calls that waited for it.
  void start();
  // Drops a window the toolkit has closed; the last one ends the loop.
  void forget_window(const Window* window);

  // The toolkit's part, on the main thread.
  // Makes the window, adds it to `windows` and loads its page (confinement's window_address).
  virtual void create_window_impl(const WindowSpec& window) = 0;
  // The address the window's view shows now; "" when none.
  virtual std::string page_address_impl(const Window& window) const = 0;
  virtual std::string window_title_impl(const Window& window) const = 0;
  // Hands an event to the page's window.__KESTRUNE_IPC__.dispatch(event, payload).
  virtual void send_event_impl(Window& window, const std::string& event, const std::string& payload_json) = 0;
  // Runs the event loop with start() as its first piece of work; returns once quit_loop_impl
  // has ended it.
  virtual void run_loop_impl() = 0;
  // Ends the running loop; nothing when none runs.
  virtual void quit_loop_impl() = 0;
  // Closes every window and releases the toolkit's objects, when the App goes.
  virtual void close_impl() = 0;
};

// Runs fn on the main thread's loop: at once when called there, queued otherwise.
void post_to_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn);

// Defined by the backend.
// Queues fn on the main loop, from any thread.
void post_to_main_always(std::function<void()> fn);
// True on the thread that runs the main loop now.
bool on_main_loop();
// Starts the toolkit (once per process) and makes an application on it, or says why it cannot.
base::Result<std::shared_ptr<AppCore>, std::string> open_app(bool automation);
// The system's name in the shell's texts.
std::string_view platform_name();

}  // namespace kestrune::shell::detail
