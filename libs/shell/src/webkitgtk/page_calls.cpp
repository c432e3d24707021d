// What the page sends on WebKitGTK: calls as POST requests on our scheme (what the page's
// invoke sends) or as messages on the script channel, asset fetches on the scheme, and the
// answers back to the page.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "asset_protocol.hpp"
#include "call_bridge.hpp"
#include "confinement.hpp"
#include "responder_state.hpp"
#include "webkit_app.hpp"

namespace kestrune::shell::detail {

namespace {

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
class SchemeCallReply final : public CallReply {
 public:
  explicit SchemeCallReply(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~SchemeCallReply() override { g_object_unref(request_); }
  SchemeCallReply(const SchemeCallReply&) = delete;
  SchemeCallReply& operator=(const SchemeCallReply&) = delete;

  void deliver(const std::string& message) override {
    finish_scheme_request(request_, message.data(), message.size(), 200, "text/plain; charset=utf-8");
  }

 private:
  WebKitURISchemeRequest* request_;
};

// The answer to a message on the script channel: the text as the message's reply value.
class ScriptCallReply final : public CallReply {
 public:
  ScriptCallReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~ScriptCallReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }
  ScriptCallReply(const ScriptCallReply&) = delete;
  ScriptCallReply& operator=(const ScriptCallReply&) = delete;

  void deliver(const std::string& message) override {
    JSCValue* value = jsc_value_new_string(js_, message.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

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

void on_call_request(WebKitApp& app, WebKitURISchemeRequest* request) {
  auto st = std::make_shared<ResponderState>();
  st->reply = std::make_unique<SchemeCallReply>(request);
  Responder responder(st);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = admit_call(app, view ? app.window_of(view) : nullptr, responder);
  if (!w) return;
  auto message = read_call_body(request);
  if (!message) {
    responder.reject("malformed call");
    return;
  }
  take_call(app, *w, std::move(*message), st);
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<WebKitApp*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (is_call_request(method ? method : "", path ? path : "")) {
    on_call_request(*app, request);
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse r = serve_asset(app->manifest.assets, uri ? uri : "");
  finish_scheme_request(request, r.body.data(), r.body.size(), r.status, r.content_type.c_str());
}

gboolean on_script_message(WebKitUserContentManager* content, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* app = static_cast<WebKitApp*>(data);
  auto st = std::make_shared<ResponderState>();
  st->reply = std::make_unique<ScriptCallReply>(reply, jsc_value_get_context(value));
  Responder responder(st);
  Window* w = admit_call(*app, app->window_of(content), responder);
  if (!w) return TRUE;
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed call");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  take_call(*app, *w, std::move(message), st);
  return TRUE;
}

}  // namespace kestrune::shell::detail
