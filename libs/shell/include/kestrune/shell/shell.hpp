#pragma once
// The desktop web-view application shell: a builder, the application with its event loop,
// the command bridge from page script to native commands, events to the page, and the
// managed state handed to commands. The interface names no toolkit; src/ holds the core that
// names none either, src/webkitgtk/ the one backend (GTK 3 + WebKitGTK 4.1).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "kestrune/base/result.hpp"
#include "kestrune/shell/app_manifest.hpp"

namespace kestrune::shell {

namespace detail {
struct AppCore;
struct ResponderState;
}  // namespace detail

class Plugin;

// Answers one page call exactly once: resolve with a JSON text (the page receives the parsed
// value) or reject with a text (the page receives it as the reason). Copies share the one
// answer; later answers are ignored. Usable from any thread: the answer is handed to the
// main thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
  // A responder that hands its one answer to `sink` on the answering thread (for driving a
  // command handler without a page).
  static Responder capture(std::function<void(bool resolved, std::string text)> sink);

  // False when the call was answered already. A text that is not JSON rejects the call.
  bool resolve(std::string json) const;
  bool reject(std::string text) const;
  bool answered() const;

 private:
  std::shared_ptr<detail::ResponderState> state_;
};

// A handle to the running application; cheap to copy, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  bool valid() const { return core_ != nullptr; }

  // Broadcasts the event to every page of the application; the payload reaches the page's
  // handlers as a string (event.payload). Any thread.
  void emit(std::string_view event, std::string_view payload) const;
  // The same with a payload that is already JSON text (invalid JSON is sent as null).
  void emit_json(std::string_view event, std::string_view payload_json) const;

  // Managed state: at most one value per type. A value offered for a type already present
  // is released at once and false is returned.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<const void>(
                                                         std::shared_ptr<const T>(std::move(value))));
  }
  template <class T>
  bool manage(T value) const {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<const T> state() const {
    return std::static_pointer_cast<const T>(state_erased(std::type_index(typeid(T))));
  }

  // $XDG_DATA_HOME (default ~/.local/share) joined with the manifest's identifier, or the text
  // of why there is none.
  base::Result<std::filesystem::path, std::string> app_data_dir() const;
  const AppManifest& manifest() const;

  // Runs fn on the main thread (at once when called there).
  void run_on_main(std::function<void()> fn) const;
  // Ends the event loop; App::run returns `code`.
  void exit(int code = 0) const;

  // A registered plugin by its type, or null.
  template <class P>
  std::shared_ptr<P> plugin() const {
    for (auto& p : plugins()) {
      if (auto q = std::dynamic_pointer_cast<P>(p)) return q;
    }
    return nullptr;
  }

  std::shared_ptr<detail::AppCore> core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<const void> value) const;
  std::shared_ptr<const void> state_erased(std::type_index type) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const;
  std::shared_ptr<detail::AppCore> core_;
};

// One call of a program command from a page.
struct Invocation {
  std::string command;      // as the page gave it
  std::string window;       // label of the calling window
  std::string args_json;    // the arguments as JSON text; "{}" when the page passed none
  bool bytes_payload = false;  // the page passed raw bytes instead of JSON arguments
  std::vector<std::uint8_t> bytes;
  Responder responder;
  AppHandle app;

  // The text value of a key of the arguments, or the failure text
  // "invalid args `{key}` for command `{command}`: {reason}".
  base::Result<std::string, std::string> string_arg(std::string_view key) const;
  // Text for a command whose managed state of the given argument is missing.
  std::string state_not_managed(std::string_view argument) const;
};

// Shell extensions registered with the builder (the native dialog facility is one).
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Main thread, when the event loop is ready and before the windows are created.
  virtual void initialize(const AppHandle&) {}
};

using SetupHook = std::function<void(const AppHandle&)>;
// Called on the main thread for every page call of a program command. Return false for a
// name that is not a command: the shell then rejects the call with "Command {} not found".
using CommandHandler = std::function<bool(Invocation)>;

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const;
  // Runs the event loop on the calling thread (the thread that built the app): creates the
  // manifest's windows, calls the setup hook once, then serves the pages. Returns when the
  // last window has closed (0) or exit() was asked for (its code).
  int run();

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Fails with a text when the window system cannot be started (no display, toolkit init).
  base::Result<std::unique_ptr<App>, std::string> build(AppManifest manifest);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
};

// The texts of the two scripts the shell injects (GlobalScript::ShellApi, ::DialogPlugin).
std::string_view global_script_text(GlobalScript script);

}  // namespace kestrune::shell
