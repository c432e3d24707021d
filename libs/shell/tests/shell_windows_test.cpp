// Several windows of one application: events reach every page that listens, the permission
// follows the window's label, the folder dialog answers once, and the last window closing
// ends the loop.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/task_runtime.hpp"
#include "kestrune/shell/testing.hpp"
#include "shell_test_support.hpp"

namespace kestrune::shell {
namespace {

using nlohmann::json;

constexpr const char* kIndex = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script>
const api = window.__KESTRUNE__;
api.event.listen("news", (e) => api.core.invoke("got", { payload: e.payload }))
  .then(() => api.core.invoke("ready", { listened: true }),
        (e) => api.core.invoke("ready", { listened: false, error: e }));
</script></body></html>)";

GtkWidget* find_folder_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Waits on the main loop (the test drives it) until cond holds or time runs out.
template <class F>
bool spin_until(F cond, int ms = 15000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A folder, none (cancelled), or how the worker failed.
using Picked = base::Result<std::optional<std::filesystem::path>, std::string>;

// The folder pick the desktop's asynchronous command makes: a task waits on a blocking
// worker, which waits for the dialog's one answer.
std::future<Picked> pick_in_task(std::shared_ptr<DialogPlugin> dialog) {
  auto done = std::make_shared<std::promise<Picked>>();
  auto result = done->get_future();
  async_runtime().spawn([dialog, done] {
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto got = answer->get_future();
    dialog->pick_folder({"选择本场 MP3/WAV 文件夹"}, [answer](std::optional<std::filesystem::path> folder) {
      answer->set_value(std::move(folder));
    });
    auto worker = async_runtime().spawn_blocking([got = std::move(got)]() mutable { return got.get(); });
    done->set_value(worker.join());
  });
  return result;
}

TEST(ShellWindows, EventsReachEveryListeningPageAndTheDialogAnswersOnce) {
  REQUIRE_DISPLAY();
  setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings here
  std::map<std::string, json> ready;
  std::map<std::string, std::vector<json>> got;
  auto dialog = std::make_shared<DialogPlugin>();
  AppHandle handle;

  Builder builder;
  builder.plugin(dialog)
      .setup([&](const AppHandle& app) { handle = app; })
      .invoke_handler([&](Invocation call) {
        if (call.command == "ready") ready[call.window] = json::parse(call.args_json);
        else if (call.command == "got") got[call.window].push_back(json::parse(call.args_json)["payload"]);
        else if (call.command == "ping") {
          std::thread([r = call.responder] { r.resolve("\"pong\""); }).detach();
          return true;
        } else return false;
        call.responder.resolve("null");
        return true;
      });

  AppManifest m = test::test_manifest({{"/index.html", kIndex}}, {});
  WindowSpec second = m.windows[0];
  second.label = "second";
  WindowSpec guest = m.windows[0];
  guest.label = "guest";
  m.windows.push_back(second);
  m.windows.push_back(guest);
  AllowedCommand listen;
  listen.windows.emplace_back("main");
  listen.windows.emplace_back("second");
  m.authority.allowed["plugin:event|listen"].push_back(std::move(listen));

  auto built = builder.build(std::move(m));
  ASSERT_TRUE(built.ok()) << built.error();
  auto app = std::move(built).value();

  std::optional<Picked> chosen, cancelled;
  std::string dialog_title, ping;
  // A folder of its own: other tests write their screenshots into the artifacts folder.
  test_support::TempDir chosen_dir("kestrune-pick");
  const std::filesystem::path folder = chosen_dir.path();
  bool steps_done = false;

  // The checks run from inside the loop, once it has started.
  std::function<void()> script = [&] {
    if (!spin_until([&] { return ready.size() == 3; })) return;
    std::thread([h = handle] { h.emit("news", "广播 \"一\""); }).detach();
    if (!spin_until([&] { return got["main"].size() == 1 && got["second"].size() == 1; })) return;

    auto pick = pick_in_task(dialog);
    GtkWidget* d = nullptr;
    if (!spin_until([&] { return (d = find_folder_dialog()) != nullptr; })) return;
    dialog_title = gtk_window_get_title(GTK_WINDOW(d));
    // The loop stays free while the dialog is open.
    bool pinged = false;
    testing::run_script(handle, "main", "return await window.__KESTRUNE__.core.invoke('ping');",
                        [&](base::Result<std::string, std::string> r) {
                          ping = r ? r.value() : r.error();
                          pinged = true;
                        });
    if (!spin_until([&] { return pinged; })) return;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), folder.c_str());
    // The chooser takes the folder up from the loop. The answer is what it would name as the
    // choice; until that is the folder, an answer carries none or another one.
    if (!spin_until([&] {
          gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          std::error_code ec;
          const bool there = now && std::filesystem::equivalent(now, folder, ec);
          g_free(now);
          return there;
        }))
      return;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    if (!spin_until([&] { return pick.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) return;
    chosen = pick.get();

    auto pick2 = pick_in_task(dialog);
    if (!spin_until([&] { return (d = find_folder_dialog()) != nullptr; })) return;
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    if (!spin_until([&] { return pick2.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) return;
    cancelled = pick2.get();
    steps_done = true;
  };
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<std::function<void()>*, App*>*>(data);
        (*pair->first)();
        // Closing every window ends the loop.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(all);
        return G_SOURCE_REMOVE;
      },
      new std::pair<std::function<void()>*, App*>(&script, app.get()),
      [](gpointer data) { delete static_cast<std::pair<std::function<void()>*, App*>*>(data); });

  EXPECT_EQ(app->run(), 0);
  EXPECT_TRUE(steps_done);

  EXPECT_EQ(ready["main"], (json{{"listened", true}}));
  EXPECT_EQ(ready["second"], (json{{"listened", true}}));
  ASSERT_FALSE(ready["guest"]["listened"].get<bool>());
  EXPECT_NE(ready["guest"]["error"].get<std::string>().find("plugin:event|listen"), std::string::npos);
  EXPECT_EQ(got["main"], (std::vector<json>{"广播 \"一\""}));
  EXPECT_EQ(got["second"], (std::vector<json>{"广播 \"一\""}));
  EXPECT_TRUE(got["guest"].empty());

  EXPECT_EQ(dialog_title, "选择本场 MP3/WAV 文件夹");
  EXPECT_EQ(ping, "\"pong\"");
  ASSERT_TRUE(chosen.has_value());
  ASSERT_TRUE(chosen->ok()) << chosen->error();
  ASSERT_TRUE(chosen->value().has_value());
  EXPECT_EQ(std::filesystem::canonical(*chosen->value()), std::filesystem::canonical(folder));
  ASSERT_TRUE(cancelled.has_value() && cancelled->ok());
  EXPECT_FALSE(cancelled->value().has_value());
}

TEST(ShellWindows, FolderPickWithoutARunningAppAnswersNothing) {
  DialogPlugin dialog;  // never registered: the dialog cannot be shown
  std::optional<std::optional<std::filesystem::path>> answer;
  int calls = 0;
  dialog.pick_folder({"x"}, [&](std::optional<std::filesystem::path> p) {
    ++calls;
    answer = std::move(p);
  });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace kestrune::shell
