// The application on GTK 3 + WebKitGTK 4.1: window, asset scheme, command bridge, events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "app_core.hpp"
#include "asset_protocol.hpp"
#include "kestrune/base/fatal.hpp"

namespace kestrune::shell {

using nlohmann::json;
using detail::AppCore;
using detail::ResponderState;
using detail::Window;

namespace detail {

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool owns_main_context() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace

void post_to_main_always(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

void post_to_main(const std::shared_ptr<AppCore>& core, std::function<void()> fn) {
  if (core && core->on_main_thread() && core->started) {
    fn();
  } else {
    post_to_main_always(std::move(fn));
  }
}

ResponderState::~ResponderState() {
  if (!request && !reply && !js) return;
  auto* q = request;
  auto* r = reply;
  auto* c = js;
  auto release = [q, r, c] {
    if (q) g_object_unref(q);
    if (r) webkit_script_message_reply_unref(r);
    if (c) g_object_unref(c);
  };
  if (owns_main_context()) {
    release();
  } else {
    post_to_main_always(release);
  }
}

Window* AppCore::find_window(std::string_view label) {
  for (auto& w : windows) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

Window* AppCore::window_of(WebKitUserContentManager* content) {
  for (auto& w : windows) {
    if (w->content == content) return w.get();
  }
  return nullptr;
}

Window* AppCore::window_of(WebKitWebView* view) {
  for (auto& w : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

}  // namespace detail

namespace {

std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The JSON library writes, compares and copies values recursively: a page must not hand us
// nesting deep enough to exhaust the stack. The call object is one level above its arguments.
constexpr std::size_t kMaxArgumentDepth = 128;
// How often the web process checks its own memory use.
constexpr double kMemoryCheckSeconds = 300;

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Answers a request on our scheme with the body, never cached.
void finish_scheme_request(WebKitURISchemeRequest* request, const void* body, std::size_t size, int status,
                           const char* content_type) {
  GBytes* bytes = g_bytes_new(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The answer to a call that came on the scheme: its text as the body, sent as it is. No
// JavaScript value is made on our side, so answering wakes nothing of the script engine here.
void finish_call_request(WebKitURISchemeRequest* request, const std::string& message) {
  finish_scheme_request(request, message.data(), message.size(), 200, "text/plain; charset=utf-8");
}

// Delivers one answer to the page: "1" + JSON or "0" + reason, on the main thread.
void answer(const std::shared_ptr<ResponderState>& st, bool ok, std::string text) {
  WebKitURISchemeRequest* request = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::function<void(bool, std::string)> sink;
  {
    std::lock_guard lock(st->mu);
    request = std::exchange(st->request, nullptr);
    reply = std::exchange(st->reply, nullptr);
    js = std::exchange(st->js, nullptr);
    sink = std::move(st->sink);
  }
  if (sink) sink(ok, text);
  if (!request && !reply) {
    if (js) detail::post_to_main_always([js] { g_object_unref(js); });
    return;
  }
  auto deliver = [request, reply, js, ok, text = std::move(text)] {
    std::string message = (ok ? "1" : "0") + text;
    if (request) {
      finish_call_request(request, message);
      g_object_unref(request);
      return;
    }
    JSCValue* value = jsc_value_new_string(js, message.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (g_main_context_is_owner(g_main_context_default())) {
    deliver();
  } else {
    detail::post_to_main_always(std::move(deliver));
  }
}

bool claim(const std::shared_ptr<ResponderState>& st) {
  if (!st) return false;
  std::lock_guard lock(st->mu);
  if (st->answered) return false;
  st->answered = true;
  return true;
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

void dispatch_event(AppCore& core, Window* only, const std::string& event, const std::string& payload_json) {
  for (auto& w : core.windows) {
    if (only && w.get() != only) continue;
    auto it = w->listeners.find(event);
    if (it == w->listeners.end() || it->second.empty()) continue;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(
        w->view, "window.__KESTRUNE_IPC__ && window.__KESTRUNE_IPC__.dispatch(event, payload);", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// The shell's own commands that are granted and implemented; the other granted ones are
// refused as not available.
void run_shell_command(AppCore& core, Window& w, const std::string& key, const json& args,
                       const Responder& responder) {
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
    auto event = text_arg("event");
    const char* id_key = key == "plugin:event|listen" ? "handler" : "eventId";
    if (!event || !valid_event_name(*event) || !args.contains(id_key) ||
        !args[id_key].is_number_unsigned()) {
      responder.reject("invalid args for command " + key + ": expected an event name and a listener id");
      return;
    }
    auto id = args[id_key].get<std::uint64_t>();
    if (key == "plugin:event|listen") {
      w.listeners[*event].insert(id);
      responder.resolve(std::to_string(id));
    } else {
      if (auto it = w.listeners.find(*event); it != w.listeners.end()) {
        it->second.erase(id);
        if (it->second.empty()) w.listeners.erase(it);
      }
      responder.resolve("null");
    }
    return;
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      responder.reject("invalid args for command " + key + ": expected an event name");
      return;
    }
    std::string payload = args.contains("payload") ? dump_json(args["payload"]) : "null";
    Window* only = nullptr;
    if (key == "plugin:event|emit_to") {
      auto target = text_arg("target");
      only = target ? core.find_window(*target) : nullptr;
      if (!only) {
        responder.resolve("null");
        return;
      }
    }
    dispatch_event(core, only, *event, payload);
    responder.resolve("null");
    return;
  }
  if (key == "plugin:app|name") {
    responder.resolve(dump_json(core.manifest.product_name));
    return;
  }
  if (key == "plugin:app|version") {
    responder.resolve(dump_json(core.manifest.version));
    return;
  }
  if (key == "plugin:app|identifier") {
    responder.resolve(dump_json(core.manifest.identifier));
    return;
  }
  if (key == "plugin:window|title") {
    const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
    responder.resolve(dump_json(std::string(title ? title : "")));
    return;
  }
  responder.reject(key + " is not available in this shell on " + "Linux");
}

void dispatch_call(AppCore& core, const std::string& label, const std::string& message,
                   const std::shared_ptr<ResponderState>& st) {
  Responder responder(st);
  Window* w = core.find_window(label);
  if (!w) {
    responder.reject("the calling window is gone");
    return;
  }
  if (nested_deeper_than(message, kMaxArgumentDepth + 1)) {
    responder.reject("malformed call: arguments nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels");
    return;
  }
  json call = json::parse(message, nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    responder.reject("malformed call");
    return;
  }
  std::string cmd = call["cmd"].get<std::string>();
  if (cmd.rfind("plugin:", 0) == 0) {
    const char* uri = webkit_web_view_get_uri(w->view);
    CallOrigin origin{label, label, true, uri ? uri : ""};
    if (!is_command_allowed(core.manifest.authority, origin, cmd)) {
      responder.reject(cmd + " not allowed: no permission grants it to window `" + label + "`");
      return;
    }
    run_shell_command(core, *w, cmd, call.value("args", json::object()), responder);
    return;
  }
  Invocation inv;
  inv.command = cmd;
  inv.window = label;
  if (call.contains("bytes") && call["bytes"].is_array()) {
    inv.bytes_payload = true;
    for (auto& b : call["bytes"]) inv.bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
    inv.args_json = "{}";
  } else {
    inv.args_json = call.contains("args") ? dump_json(call["args"]) : "{}";
  }
  inv.responder = responder;
  inv.app = core.handle();
  bool handled = false;
  try {
    handled = core.handler ? core.handler(std::move(inv)) : false;
  } catch (const std::exception& e) {
    base::fatal_exit("command `" + cmd + "` failed: " + e.what());
  } catch (...) {
    base::fatal_exit("command `" + cmd + "` failed");
  }
  if (!handled) responder.reject("Command " + cmd + " not found");
}

// Runs a call now, or after the setup hook when it has not returned yet.
void take_call(AppCore& core, Window& w, std::string message, const std::shared_ptr<ResponderState>& st) {
  if (!core.ready) {
    core.pending.push_back({w.label, std::move(message), st});
    return;
  }
  dispatch_call(core, w.label, message, st);
}

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  auto st = std::make_shared<ResponderState>();
  st->reply = webkit_script_message_reply_ref(reply);
  st->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder responder(st);
  Window* w = core->window_of(content);
  if (!w) {
    responder.reject("the calling window is gone");
    return TRUE;
  }
  // Only the program's own pages reach the bridge.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !detail::is_app_url(uri)) {
    responder.reject("calls are accepted only from the program's own pages");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed call");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  take_call(*core, *w, std::move(message), st);
  return TRUE;
}

// The call text is the request's body; a body that does not come whole is no call.
std::optional<std::string> read_call_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  std::string text;
  if (!body) return text;
  char buf[16384];
  gssize n = 0;
  while ((n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0) text.append(buf, static_cast<std::size_t>(n));
  g_object_unref(body);
  if (n < 0) return std::nullopt;
  return text;
}

void on_call_request(AppCore& core, WebKitURISchemeRequest* request) {
  auto st = std::make_shared<ResponderState>();
  st->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  Responder responder(st);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = view ? core.window_of(view) : nullptr;
  if (!w) {
    responder.reject("the calling window is gone");
    return;
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !detail::is_app_url(uri)) {
    responder.reject("calls are accepted only from the program's own pages");
    return;
  }
  auto message = read_call_body(request);
  if (!message) {
    responder.reject("malformed call");
    return;
  }
  take_call(core, *w, std::move(*message), st);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (method && std::string_view(method) == "POST" && path && std::string_view(path) == detail::kCallPath) {
    on_call_request(*core, request);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  detail::AssetResponse r = detail::serve_asset(core->manifest.assets, uri ? uri : "");
  finish_scheme_request(request, r.body.data(), r.body.size(), r.status, r.content_type.c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && detail::is_app_url(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  for (auto it = core->windows.begin(); it != core->windows.end(); ++it) {
    if ((*it)->window == widget) {
      g_object_unref((*it)->content);
      core->windows.erase(it);
      break;
    }
  }
  if (core->windows.empty() && core->loop) g_main_loop_quit(core->loop);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  for (auto& w : core->windows) {
    if (webkit_web_view_is_controlled_by_automation(w->view)) return w->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->manifest.product_name.c_str());
  if (auto v = SemanticVersion::parse(core->manifest.version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(v->major), static_cast<guint64>(v->minor),
                                        static_cast<guint64>(v->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), core);
}

void set_window_icon(GtkWindow* window, const Image& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

void create_window(AppCore& core, const WindowSpec& ws) {
  auto w = std::make_unique<Window>();
  w->label = ws.label;
  w->content = webkit_user_content_manager_new();
  if (core.manifest.global_api) {
    for (GlobalScript s : core.manifest.global_scripts) {
      std::string text(global_script_text(s));
      WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->content, script);
      webkit_user_script_unref(script);
    }
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "kestrune", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::kestrune", G_CALLBACK(on_script_message), &core);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager",
                                         w->content, "is-controlled-by-automation", core.automation ? TRUE : FALSE,
                                         nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, ws.scripts_enabled);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, core.automation);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), &core);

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
  set_window_icon(win, core.manifest.window_icon);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), &core);

  Window* raw = w.get();
  core.windows.push_back(std::move(w));
  if (ws.page.kind == WindowPage::Kind::App) {
    webkit_web_view_load_uri(raw->view, detail::asset_url(ws.page.asset_key()).c_str());
  } else {
    std::fprintf(stderr, "window %s: outside pages are not shown\n", ws.label.c_str());
  }
  if (ws.maximized) gtk_window_maximize(win);
  if (ws.fullscreen) gtk_window_fullscreen(win);
  if (ws.visible) gtk_widget_show_all(raw->window);
}

gboolean start_app(gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  AppHandle handle = core->handle();
  for (auto& p : core->plugins) p->initialize(handle);
  for (const auto& ws : core->manifest.windows) {
    if (ws.create) create_window(*core, ws);
  }
  if (core->setup) {
    try {
      core->setup(handle);
    } catch (const std::exception& e) {
      base::fatal_exit(std::string("setup hook failed: ") + e.what());
    } catch (...) {
      base::fatal_exit("setup hook failed");
    }
  }
  core->ready = true;
  while (!core->pending.empty()) {
    auto call = std::move(core->pending.front());
    core->pending.pop_front();
    dispatch_call(*core, call.window, call.message, call.responder);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Responder Responder::capture(std::function<void(bool resolved, std::string text)> sink) {
  auto st = std::make_shared<ResponderState>();
  st->sink = std::move(sink);
  return Responder(std::move(st));
}

bool Responder::resolve(std::string json_text) const {
  if (!claim(state_)) return false;
  if (!json::accept(json_text)) {
    answer(state_, false, "the command answered with text that is not JSON");
  } else {
    answer(state_, true, std::move(json_text));
  }
  return true;
}

bool Responder::reject(std::string text) const {
  if (!claim(state_)) return false;
  answer(state_, false, std::move(text));
  return true;
}

bool Responder::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

base::Result<std::string, std::string> Invocation::string_arg(std::string_view key) const {
  std::string k(key);
  auto fail = [&](const std::string& reason) {
    return base::Result<std::string, std::string>::failure("invalid args `" + k + "` for command `" +
                                                           command + "`: " + reason);
  };
  if (bytes_payload) {
    return fail("command " + command + " expected a value for key " + k + " but the IPC call used a bytes payload");
  }
  json args = json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object() || !args.contains(k)) {
    return fail("command " + command + " missing required key " + k);
  }
  const json& v = args[k];
  if (!v.is_string()) return fail(std::string("invalid type: ") + v.type_name() + ", expected a string");
  return v.get<std::string>();
}

std::string Invocation::state_not_managed(std::string_view argument) const {
  return "state not managed for argument `" + std::string(argument) + "` of command `" + command +
         "`: the setup hook has not handed a value of its type to the shell";
}

// ---------------------------------------------------------------------------------------

void AppHandle::emit(std::string_view event, std::string_view payload) const {
  emit_json(event, dump_json(json(std::string(payload))));
}

void AppHandle::emit_json(std::string_view event, std::string_view payload_json) const {
  if (!core_) return;
  std::string name(event);
  std::string payload(payload_json);
  if (!json::accept(payload)) payload = "null";
  std::weak_ptr<AppCore> weak = core_;
  detail::post_to_main(core_, [weak, name = std::move(name), payload = std::move(payload)] {
    if (auto core = weak.lock()) dispatch_event(*core, nullptr, name, payload);
  });
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<const void> value) const {
  if (!core_) return false;
  std::lock_guard lock(core_->state_mu);
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<const void> AppHandle::state_erased(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->state_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

base::Result<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  using R = base::Result<std::filesystem::path, std::string>;
  if (!core_ || core_->manifest.identifier.empty()) {
    return R::failure("the application has no identifier");
  }
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return R::failure("no home directory: HOME is not set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / core_->manifest.identifier;
}

const AppManifest& AppHandle::manifest() const { return core_->manifest; }

void AppHandle::run_on_main(std::function<void()> fn) const { detail::post_to_main(core_, std::move(fn)); }

void AppHandle::exit(int code) const {
  std::weak_ptr<AppCore> weak = core_;
  detail::post_to_main(core_, [weak, code] {
    if (auto core = weak.lock()) {
      core->exit_code = code;
      if (core->loop) g_main_loop_quit(core->loop);
    }
  });
}

const std::vector<std::shared_ptr<Plugin>>& AppHandle::plugins() const {
  static const std::vector<std::shared_ptr<Plugin>> kNone;
  return core_ ? core_->plugins : kNone;
}

// ---------------------------------------------------------------------------------------

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

App::~App() {
  while (!core_->windows.empty()) {
    GtkWidget* w = core_->windows.back()->window;
    gtk_widget_destroy(w);  // the destroy handler drops the entry
  }
  if (core_->context) g_object_unref(core_->context);
  core_->context = nullptr;
  if (core_->loop) g_main_loop_unref(core_->loop);
  core_->loop = nullptr;
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run() {
  if (core_->loop) return core_->exit_code;  // runs once
  core_->loop = g_main_loop_new(nullptr, FALSE);
  core_->started = true;
  g_idle_add_full(G_PRIORITY_HIGH, start_app, core_.get(), nullptr);
  g_main_loop_run(core_->loop);
  core_->started = false;
  return core_->exit_code;
}

Builder::Builder() = default;

Builder& Builder::plugin(std::shared_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

base::Result<std::unique_ptr<App>, std::string> Builder::build(AppManifest manifest) {
  using R = base::Result<std::unique_ptr<App>, std::string>;
  static bool toolkit_ready = false;
  if (!toolkit_ready) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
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
  auto core = std::make_shared<AppCore>();
  core->manifest = std::move(manifest);
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->handler = std::move(handler_);
  core->main_thread = std::this_thread::get_id();
  const char* automation = std::getenv("KESTRUNE_AUTOMATION");
  core->automation = automation && std::string_view(automation) == "1";

  // The web process measures its own footprint every 30 s by default, reading the whole of
  // /proc/self/smaps (~20 ms of processor a time): at rest that costs as much as the page's poll.
  // A control page does not grow, so a check every few minutes still releases its caches in time.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  core->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(data);
  webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(detail::kScheme);
  webkit_web_context_register_uri_scheme(core->context, scheme.c_str(), on_scheme_request, core.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (core->automation) {
    webkit_web_context_set_automation_allowed(core->context, TRUE);
    g_signal_connect(core->context, "automation-started", G_CALLBACK(on_automation_started), core.get());
  }
  return R(std::make_unique<App>(std::move(core)));
}

}  // namespace kestrune::shell
