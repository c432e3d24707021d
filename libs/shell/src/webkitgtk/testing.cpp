// Hooks for tests that drive the real window.
#include "kestrune/shell/testing.hpp"

#include <cairo.h>

#include <memory>
#include <utility>

#include "webkit_app.hpp"

namespace kestrune::shell::testing {
namespace {

// Heap-allocated per snapshot and passed through the async call's user data; on_snapshot takes
// ownership back.
struct SnapshotJob {
  std::filesystem::path png;
  std::function<void(base::Result<void, std::string>)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  // Taking ownership at once ensures the job is deleted on every path out of the callback.
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // Assigned only on failure; otherwise it is passed on as constructed.
  base::Result<void, std::string> saved;
  if (!surface) {
    saved = std::string("snapshot failed: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
  } else {
    // Writes the visible region as a PNG at the job's path, then releases the surface on both the
    // success and the failure path.
    cairo_status_t st = cairo_surface_write_to_png(surface, job->png.c_str());
    if (st != CAIRO_STATUS_SUCCESS) saved = std::string("cannot write PNG: ") + cairo_status_to_string(st);
    cairo_surface_destroy(surface);
  }
  if (job->done) job->done(std::move(saved));
}

struct ScriptJob {
  std::function<void(base::Result<std::string, std::string>)> done;
};

void on_script(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
  GError* error = nullptr;
  // A null value means the script threw or could not run; the error's message, or a fixed text,
  // becomes the failure.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string text = error ? error->message : "script failed";
    if (error) g_error_free(error);
    job->done(base::Result<std::string, std::string>::failure(std::move(text)));
    return;
  }
  // An undefined result, or one with no JSON form, is reported as the JSON text "null".
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* j = jsc_value_to_json(value, 0)) {
      json = j;
      g_free(j);
    }
  }
  g_object_unref(value);
  job->done(base::Result<std::string, std::string>(std::move(json)));
}

}  // namespace

void save_snapshot(const AppHandle& app, std::string_view window, std::filesystem::path png,
                   std::function<void(base::Result<void, std::string>)> done) {
  auto core = app.core();
  if (!core) {
    // With no app the callback is answered at once on the calling thread.
    if (done) done(std::string("no application"));
    return;
  }
  // Only a weak pointer goes into the posted task, so a queued snapshot does not keep the app
  // alive; if the app is gone by then, the lookup yields no window.
  std::weak_ptr<detail::AppCore> weak = core;
  // The window label is copied into a string because the string_view may not outlive the posted
  // task.
  detail::post_to_main(core, [weak, label = std::string(window), png = std::move(png), done = std::move(done)]() mutable {
    auto c = weak.lock();
    detail::Window* w = c ? c->find_window(label) : nullptr;
    if (!w) {
      if (done) done("no window " + label);
      return;
    }
    webkit_web_view_get_snapshot(detail::webkit_window(*w).view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                                 new SnapshotJob{std::move(png), std::move(done)});
  });
}

// Runs body as an async JavaScript function in the named window and hands done the result as JSON
// text, or a failure message.
void run_script(const AppHandle& app, std::string_view window, std::string body,
                std::function<void(base::Result<std::string, std::string>)> done) {
  auto core = app.core();
  if (!core) {
    done(base::Result<std::string, std::string>::failure("no application"));
    return;
  }
  std::weak_ptr<detail::AppCore> weak = core;
  detail::post_to_main(core, [weak, label = std::string(window), body = std::move(body), done = std::move(done)]() mutable {
    auto c = weak.lock();
    detail::Window* w = c ? c->find_window(label) : nullptr;
    if (!w) {
      done(base::Result<std::string, std::string>::failure("no window " + label));
      return;
    }
    webkit_web_view_call_async_javascript_function(detail::webkit_window(*w).view, body.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_script,
                                                   new ScriptJob{std::move(done)});
  });
}

// Runs on the calling thread, not posted, and returns an empty string when the app or the window
// is missing.
std::string current_uri(const AppHandle& app, std::string_view window) {
  auto core = app.core();
  detail::Window* w = core ? core->find_window(window) : nullptr;
  return w ? core->page_address_impl(*w) : "";
}

}  // namespace kestrune::shell::testing
