#pragma once
// The GTK/WebKit side of the application, shared by the backend's source files.
#include <webkit2/webkit2.h>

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

#include "kestrune/shell/shell.hpp"

namespace kestrune::shell::detail {

// Where the page's calls go on our scheme, as POST requests with the call text as their body;
// the answer is the response's body. GET requests are asset fetches, whatever their path.
inline constexpr std::string_view kCallPath = "/.kestrune/invoke";

// One page call waiting for its answer. The reply and request objects belong to the main thread.
struct ResponderState {
  std::mutex mu;
  bool answered = false;
  // A call comes either as a request on the scheme (what the page's invoke sends) or as a
  // message on the script channel; neither for calls answered elsewhere (tests).
  WebKitURISchemeRequest* request = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::function<void(bool, std::string)> sink;  // set for captured responders
  ~ResponderState();
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, std::set<std::uint64_t>> listeners;  // event -> listener ids
};

// A page call that arrived before the setup hook returned.
struct PendingCall {
  std::string window;
  std::string message;
  std::shared_ptr<ResponderState> responder;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppManifest manifest;
  std::vector<std::shared_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::thread::id main_thread;

  std::mutex state_mu;
  std::map<std::type_index, std::shared_ptr<const void>> states;

  // Main thread only.
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;
  bool ready = false;
  bool started = false;
  std::deque<PendingCall> pending;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool automation = false;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  Window* find_window(std::string_view label);
  Window* window_of(WebKitUserContentManager* content);
  Window* window_of(WebKitWebView* view);
};

// Runs fn on the main thread's loop: at once when called there, queued otherwise.
void post_to_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn);
void post_to_main_always(std::function<void()> fn);

}  // namespace kestrune::shell::detail
