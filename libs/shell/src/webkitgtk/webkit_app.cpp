// The application on GTK 3 + WebKitGTK 4.1: the toolkit's start, the web context with our
// scheme, the windows, the event loop, navigation policy and automation.
#include "webkit_app.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "asset_protocol.hpp"
#include "confinement.hpp"
#include "event_routing.hpp"

namespace kestrune::shell::detail {

namespace {

// How often the web process checks its own memory use.
constexpr double kMemoryCheckSeconds = 300;

// Runs the heap-held function once; returning remove drops the idle source, which then calls
// delete_posted to free it.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Posted at high priority from run_loop_impl so start runs as soon as the loop begins turning.
gboolean start_app(gpointer data) {
  static_cast<WebKitApp*>(data)->start();
  return G_SOURCE_REMOVE;
}

// Returning FALSE for responses leaves them to the default handling; requests to open a new window
// are always ignored.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Every other navigation, including a page's first load, goes through admit_navigation and is
  // allowed or blocked here.
  if (admit_navigation(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Drops the reference taken by webkit_user_content_manager_new when the window was created, then
// has the app forget the window, which also ends close_impl's loop.
void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* app = static_cast<WebKitApp*>(data);
  const Window* gone = nullptr;
  for (auto& w : app->windows) {
    WebKitWindow& ours = webkit_window(*w);
    if (ours.window == widget) {
      g_object_unref(ours.content);
      gone = w.get();
      break;
    }
  }
  app->forget_window(gone);
}

// Hands the automation session the first view created as automation-controlled, or null when there
// is none.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<WebKitApp*>(data);
  for (auto& w : app->windows) {
    WebKitWebView* view = webkit_window(*w).view;
    if (webkit_web_view_is_controlled_by_automation(view)) return view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<WebKitApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->manifest.product_name.c_str());
  // The version is only given when the manifest's text parses as a semantic version; pre-release
  // and build parts are not passed on.
  if (auto v = SemanticVersion::parse(app->manifest.version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(v->major), static_cast<guint64>(v->minor),
                                        static_cast<guint64>(v->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

void set_window_icon(GtkWindow* window, const Image& icon) {
  // Skips icons whose byte count does not match 8-bit RGBA: a 32 by 32 icon needs 32 * 32 * 4 =
  // 4096 bytes.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  // Wraps the bytes without copying, with alpha and a row stride of width * 4; no destroy function
  // is given, so the pixbuf never frees them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

// Posted at default idle priority and run on the main loop even when the caller is already on it.
void post_to_main_always(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

// True when the calling thread owns the default main context, that is, when it runs the main loop.
bool on_main_loop() { return g_main_context_is_owner(g_main_context_default()); }

std::string_view platform_name() { return "Linux"; }

base::Result<std::shared_ptr<AppCore>, std::string> open_app(bool automation) {
  using R = base::Result<std::shared_ptr<AppCore>, std::string>;
  // The toolkit is started once per process; later calls skip straight to building a new app.
  static bool toolkit_ready = false;
  if (!toolkit_ready) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset, so a display must be named by one of the two variables.
    if ((!display || !*display) && (!wayland || !*wayland)) {
      return R::failure("cannot start the window system: no display (DISPLAY is not set)");
    }
    // WebKit watches the system's free memory from a thread that reads /proc every few seconds
    // while a view exists, to have web processes drop their caches: as much processor at rest as
    // the page's poll, for one small page whose caches are not worth it. Read once, before the
    // first view.
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
      return R::failure(std::string("cannot start the window system: cannot open display ") +
                        (display ? display : wayland));
    }
    toolkit_ready = true;
  }
  auto app = std::make_shared<WebKitApp>();
  app->automation = automation;

  // The web process measures its own footprint every 30 s by default, reading the whole of
  // /proc/self/smaps (~20 ms of processor a time): at rest that costs as much as the page's poll.
  // A control page does not grow, so a check every few minutes still releases its caches in time.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  // Ephemeral website data keeps cookies and storage in memory only; the context keeps the
  // settings it is given, so both local objects are released just after.
  app->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  // The document viewer model keeps the smallest caches.
  webkit_web_context_set_cache_model(app->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  // Scheme requests, both page calls and asset fetches, go to on_scheme_request with this app;
  // registering the scheme as secure and CORS-enabled lets pages on it call it like an HTTPS
  // origin.
  webkit_web_context_register_uri_scheme(app->context, scheme.c_str(), on_scheme_request, app.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation) {
    // Automation is only allowed when asked for, and then each session is given the app's name and
    // version.
    webkit_web_context_set_automation_allowed(app->context, TRUE);
    g_signal_connect(app->context, "automation-started", G_CALLBACK(on_automation_started), app.get());
  }
  return R(std::shared_ptr<AppCore>(std::move(app)));
}

void WebKitApp::create_window_impl(const WindowSpec& ws) {
  auto w = std::make_unique<WebKitWindow>();
  w->label = ws.label;
  w->content = webkit_user_content_manager_new();
  // Global scripts go into the top frame only, before any page script runs.
  if (manifest.global_api) {
    for (GlobalScript s : manifest.global_scripts) {
      std::string text(global_script_text(s));
      WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->content, script);
      webkit_user_script_unref(script);
    }
  }
  // Messages on the kestrune channel go to on_script_message, which answers through the message's
  // reply.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "kestrune", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::kestrune", G_CALLBACK(on_script_message), this);

  // Every view shares the app's web context and gets this window's own content manager; the
  // automation flag can only be set at construction.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         w->content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                         nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, ws.scripts_enabled);
  // Hardware acceleration is always off, and developer tools are on only under automation.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, automation);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, ws.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(ws.width), static_cast<int>(ws.height));
  gtk_window_set_resizable(win, ws.resizable);
  gtk_window_set_deletable(win, ws.closable);
  gtk_window_set_decorated(win, ws.decorations);
  gtk_window_set_skip_taskbar_hint(win, ws.skip_taskbar);
  gtk_window_set_keep_above(win, ws.always_on_top);
  gtk_window_set_keep_below(win, ws.always_on_bottom);
  gtk_window_set_accept_focus(win, ws.focusable);
  gtk_window_set_focus_on_map(win, ws.focus);
  if (ws.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  set_window_icon(win, manifest.window_icon);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), this);

  // The window is stored before its page loads so that window_of can find it when the first scheme
  // request or script message arrives.
  WebKitWindow* raw = w.get();
  windows.push_back(std::move(w));
  if (auto address = window_address(ws)) webkit_web_view_load_uri(raw->view, address->c_str());
  // Maximize and fullscreen are requested before showing so the window first appears in that
  // state.
  if (ws.maximized) gtk_window_maximize(win);
  if (ws.fullscreen) gtk_window_fullscreen(win);
  if (ws.visible) gtk_widget_show_all(raw->window);
}

std::string WebKitApp::page_address_impl(const Window& window) const {
  const char* uri = webkit_web_view_get_uri(webkit_window(window).view);
  return uri ? uri : "";
}

std::string WebKitApp::window_title_impl(const Window& window) const {
  const char* title = gtk_window_get_title(GTK_WINDOW(webkit_window(window).window));
  return title ? title : "";
}

// Passing the event and payload as named arguments gives the script string variables instead of
// splicing them into its source; the guard skips pages that have no IPC object.
void WebKitApp::send_event_impl(Window& window, const std::string& event, const std::string& payload_json) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
  // No completion callback is given, so the outcome of the dispatch is not observed.
  webkit_web_view_call_async_javascript_function(
      webkit_window(window).view, "window.__KESTRUNE_IPC__ && window.__KESTRUNE_IPC__.dispatch(event, payload);", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Blocks until quit_loop_impl stops the loop; start_app is queued first so the app starts inside
// it.
void WebKitApp::run_loop_impl() {
  loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add_full(G_PRIORITY_HIGH, start_app, this, nullptr);
  g_main_loop_run(loop);
}

void WebKitApp::quit_loop_impl() {
  if (loop) g_main_loop_quit(loop);
}

void WebKitApp::close_impl() {
  // Each destroy runs on_window_destroy, which removes the last entry, so the loop shrinks the
  // list until it is empty.
  while (!windows.empty()) {
    GtkWidget* w = webkit_window(*windows.back()).window;
    gtk_widget_destroy(w);  // the destroy handler drops the entry
  }
  if (context) g_object_unref(context);
  context = nullptr;
  if (loop) g_main_loop_unref(loop);
  loop = nullptr;
}

// Linear search by content manager, used for script messages; null when no window has it.
WebKitWindow* WebKitApp::window_of(WebKitUserContentManager* content) {
  for (auto& w : windows) {
    if (webkit_window(*w).content == content) return &webkit_window(*w);
  }
  return nullptr;
}

// Linear search by web view, used for scheme requests; null when no window has it.
WebKitWindow* WebKitApp::window_of(WebKitWebView* view) {
  for (auto& w : windows) {
    if (webkit_window(*w).view == view) return &webkit_window(*w);
  }
  return nullptr;
}

}  // namespace kestrune::shell::detail
