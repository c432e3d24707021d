// The folder picker in the real program: while its dialog is open the other commands are
// answered at once; cancelling it answers the call with "已取消".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app_state.hpp"
#include "commands.hpp"
#include "manifest.hpp"
#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/testing.hpp"

#include <gtk/gtk.h>

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The folder dialog among the program's top-level windows (main thread).
GtkWindow* find_dialog() {
  // Only the list returned by gtk_window_list_toplevels is freed, not the windows in it. If
  // several windows match, the last one wins.
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == "选择本场 MP3/WAV 文件夹" && GTK_IS_DIALOG(l->data)) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

TEST(PageFolder, DialogOpenKeepsCommandsAnsweredAndCancelAnswers) {
  const char* d = std::getenv("DISPLAY");
  ASSERT_TRUE(d && *d) << "needs an X display";
  // mkdtemp writes into tmpl's buffer, so the fresh directory's name is taken from tmpl
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / "kestrune-page-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path home = tmpl;
  setenv("HOME", home.c_str(), 1);
  // With HOME redirected and XDG_DATA_HOME unset, the data directory built on the next lines sits
  // inside the temporary home.
  unsetenv("XDG_DATA_HOME");
  // SDL's disk driver writes audio to a file, so no sound device is needed.
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (home / "out.raw").c_str(), 1);
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
  fs::path data = home / ".local/share/com.kestrune.desktop";
  fs::create_directories(data);
  // The hotkey config is turned off before the app starts.
  std::ofstream(data / "config.hotkey.json") << R"({"enabled": false})";

  shell::Builder builder;
  builder.plugin(std::make_shared<shell::DialogPlugin>());
  builder.setup(setup_app);
  // Unlike the control-page test, these are the program's real setup and command dispatch.
  builder.invoke_handler(dispatch_command);
  auto built = builder.build(build_app_manifest(page_asset_table()));
  ASSERT_TRUE(built.ok()) << built.error();
  auto app = std::move(built).value();
  shell::AppHandle h = app->handle();
  auto js = [&](const std::string& body) {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    h.run_on_main([&h, body, p] {
      // The promise is shared with the callback so that a result arriving after the 10 s timeout
      // still has a live promise to set.
      shell::testing::run_script(h, "main", body, [p](shell::Outcome<std::string> r) {
        p->set_value(r.ok() ? r.value() : "ERROR " + r.error());
      });
    });
    return f.wait_for(10s) == std::future_status::ready ? f.get() : std::string("TIMEOUT");
  };

  // Runs fn on the main thread and gives its result.
  auto on_main = [&](std::function<bool()> fn) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    // on_main is false on a timeout as well as when fn returns false.
    h.run_on_main([fn, p] { p->set_value(fn()); });
    return f.wait_for(10s) == std::future_status::ready && f.get();
  };
  std::string while_open, picked;
  int dialog_found = -1;
  std::thread t([&] {
    // Polls until the status leaves "加载中…", that is, until start-up has finished. This is capped
    // at 100 × 50 ms.
    for (int i = 0; i < 100 && js("return document.getElementById('status').textContent;") ==
                                   json("加载中…").dump(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // The call is not awaited, so the script returns at once while the dialog stays open. The
    // answer, or "rejected: …", lands in window.__picked.
    js("window.__picked = null; __KESTRUNE__.core.invoke('pick_show_folder').then("
       "r => { window.__picked = r; }, e => { window.__picked = 'rejected: ' + e; }); return 1;");
    // dialog_found stays -1 unless the dialog appears within 100 polls.
    for (int i = 0; i < 100 && dialog_found != 0; ++i) {
      if (on_main([] { return find_dialog() != nullptr; })) dialog_found = 0;
      else std::this_thread::sleep_for(100ms);
    }
    // This must answer while the dialog is still open. Its expected reply is checked after the
    // loop ends.
    while_open = js("return await __KESTRUNE__.core.invoke('get_status');");
    std::this_thread::sleep_for(300ms);
    on_main([] {
      if (GtkWindow* d = find_dialog()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      return true;
    });
    // Until the pick call answers, window.__picked reads as "null". picked keeps the last value
    // read.
    for (int i = 0; i < 100 && (picked = js("return window.__picked;")) == "null"; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    h.exit(0);
  });
  app->run();
  t.join();
  EXPECT_EQ(dialog_found, 0);
  EXPECT_EQ(json::parse(while_open), json::parse(R"({"ok":true,"message":"","status":"尚未加载歌单（请先生成本场歌单）"})"));
  EXPECT_EQ(json::parse(picked), json::parse(R"({"ok":false,"message":"已取消","status":""})"));
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace kestrune::desktop
