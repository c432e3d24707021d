#pragma once
// The backend on GTK 3 + WebKitGTK 4.1: the engine's toolkit members, and its window type.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app_core.hpp"

namespace kestrune::shell::detail {

struct WebKitWindow final : Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

// Every window of a running application is one of ours.
inline WebKitWindow& webkit_window(Window& w) { return static_cast<WebKitWindow&>(w); }
inline const WebKitWindow& webkit_window(const Window& w) { return static_cast<const WebKitWindow&>(w); }

struct WebKitApp final : AppCore {
  // Main thread only.
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;

  void create_window_impl(const WindowSpec& window) override;
  std::string page_address_impl(const Window& window) const override;
  std::string window_title_impl(const Window& window) const override;
  void send_event_impl(Window& window, const std::string& event, const std::string& payload_json) override;
  void run_loop_impl() override;
  void quit_loop_impl() override;
  void close_impl() override;

  WebKitWindow* window_of(WebKitUserContentManager* content);
  WebKitWindow* window_of(WebKitWebView* view);
};

// Page calls and asset fetches (page_calls.cpp); `data` is the WebKitApp.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);

}  // namespace kestrune::shell::detail
