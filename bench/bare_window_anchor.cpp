// The anchor for the program's start-up, rest and pedal: a bare GTK window with one WebKitGTK
// view that shows the control page (index.html and main.js, read from disk at start) through
// its own scheme, with the same view settings as the shell and nothing else: no core, no
// audio, no pedal. Modes:
//   (none)   the page's calls find no bridge and fail; the page still loads, and its 10 s poll
//            fails inside the page without leaving it.
//   --poll   a bridge as small as the view allows: window.__KESTRUNE__.core.invoke posts the
//            call to the scheme (the cheapest way into this process that we measured: a
//            script-channel message and its answer make script values here, whose heap then
//            wakes for a second), and a trivial handler answers each command with a fixed
//            text, so the page runs its start-up calls and its 10 s get_status poll.
//   --keys   the key 5 pressed in the page (no modifier) adds a line to the page's log, as a
//            pedal press does in the program: the least a web view needs from a key to a
//            changed page.
// Prints "ready <X window id>" on standard output when the page has loaded.
// With KESTRUNE_AUTOMATION=1 it lets WebKitWebDriver drive the view, as the program does.
// Usage: bare_window_anchor PAGE_DIR [--poll | --keys]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string page_dir;
WebKitWebView* view = nullptr;
GtkWidget* window = nullptr;

// The fixed answers of the trivial handler, by command.
std::string answer_for(const std::string& call) {
  auto has = [&](const char* cmd) { return call.find(std::string("\"cmd\":\"") + cmd + "\"") != std::string::npos; };
  if (has("product_info")) {
    return R"(1{"auto_play_on_change":false,"hotkey_hint":"","name":"Kestrune","platform":"linux"})";
  }
  if (has("plugin:event|listen")) return "11";
  return R"(1{"ok":true,"message":"","status":"演示场次 · 未开始"})";
}

void finish(WebKitURISchemeRequest* request, gchar* body, gsize size, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (path == "/.call" && method && std::strcmp(method, "POST") == 0) {
    std::string call;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      char buf[4096];
      gssize n = 0;
      while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) call.append(buf, static_cast<std::size_t>(n));
      g_object_unref(body);
    }
    std::string a = answer_for(call);
    finish(request, g_strdup(a.c_str()), a.size(), "text/plain");
    return;
  }
  if (path.empty() || path == "/") path = "/index.html";
  gchar* body = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((page_dir + path).c_str(), &body, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const bool js = path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0;
  finish(request, body, size, js ? "text/javascript" : "text/html");
}

constexpr const char* kPollBridge = R"JS(
window.__KESTRUNE__ = {
  core: { invoke: function (cmd, args) {
    return fetch("kestrune://localhost/.call", { method: "POST", body: JSON.stringify({ cmd: cmd, args: args || {} }) })
      .then(function (r) { return r.text(); })
      .then(function (a) { if (a[0] === "1") return JSON.parse(a.slice(1)); throw a.slice(1); });
  } },
  event: { listen: function () { return Promise.resolve(function () {}); } }
};
)JS";

constexpr const char* kKeyLog = R"JS(
document.addEventListener("keydown", function (e) {
  var log = document.getElementById("log");
  if (!log || e.key !== "5" || e.altKey || e.ctrlKey || e.shiftKey || e.metaKey) return;
  var time = new Date().toLocaleTimeString("zh-CN", { hour12: false });
  log.textContent = log.textContent + "[" + time + "] 踩钉 下一首\n";
  log.scrollTop = log.scrollHeight;
});
)JS";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("ready %lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
  std::fflush(stdout);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_window_anchor PAGE_DIR [--poll | --keys]\n");
    return 2;
  }
  page_dir = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "";
  if (!mode.empty() && mode != "--poll" && mode != "--keys") {
    std::fprintf(stderr, "bare_window_anchor: unknown mode %s\n", mode.c_str());
    return 2;
  }
  gtk_init(&argc, &argv);
  const char* a = std::getenv("KESTRUNE_AUTOMATION");
  const bool automation = a && std::strcmp(a, "1") == 0;

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "kestrune", on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kestrune");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kestrune");
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!mode.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(mode == "--poll" ? kPollBridge : kKeyLog, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, automation);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrune");
  gtk_window_set_default_size(GTK_WINDOW(window), 820, 960);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "kestrune://localhost/index.html");
  gtk_main();
  g_object_unref(content);
  return 0;
}
