// pick_show_folder in the program's own shell with the native folder dialog, which the test
// answers with a folder as the user would. No window: the page's poll would take the
// controller lock too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "desktop_fixture.hpp"
#include "kestrune/desktop/manifest.hpp"
#include "kestrune/shell/dialog.hpp"

namespace kestrune::desktop::test {
namespace {

using namespace std::chrono_literals;

// A bound for what takes milliseconds; only a safety net on a busy machine.
constexpr auto kBound = 30s;

GtkWidget* visible_folder_dialog() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

class FolderPick : public DesktopFixture {
 protected:
  // Starts the shell with the dialog plugin, the setup hook and the dispatcher, breaks the
  // controller lock when asked to, calls pick_show_folder and chooses `folder` in its dialog.
  // The call's answer, or a text that says what did not happen.
  Answer pick(const fs::path& folder, bool break_controller_lock) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return {false, "(no display; scripts/test starts Xvfb)"};
    setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings here

    shell::Builder builder;
    builder.plugin(std::make_shared<shell::DialogPlugin>());
    builder.setup(setup_app);
    builder.invoke_handler(dispatch_command);
    shell::AppManifest manifest = build_app_manifest(page_asset_table());
    for (auto& window : manifest.windows) window.create = false;
    auto built = builder.build(std::move(manifest));
    if (!built) return {false, built.error()};
    std::unique_ptr<shell::App> shell_app = std::move(built).value();
    shell::AppHandle handle = shell_app->handle();

    Answer outcome{false, "(not run)"};
    std::thread driver([&] {
      outcome = drive(handle, folder, break_controller_lock);
      handle.exit(0);
    });
    shell_app->run();
    driver.join();
    return outcome;
  }

 private:
  // Runs fn on the main thread and gives its value.
  template <class F>
  static auto on_main(const shell::AppHandle& handle, F fn) -> decltype(fn()) {
    auto done = std::make_shared<std::promise<decltype(fn())>>();
    auto result = done->get_future();
    handle.run_on_main([fn, done] { done->set_value(fn()); });
    return result.get();
  }

  // Polls a condition on the main thread until it holds or the bound has passed.
  static bool until(const shell::AppHandle& handle, const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!on_main(handle, cond)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static bool names(char* path, const fs::path& folder) {
    std::error_code ec;
    const bool same = path && fs::equivalent(path, folder, ec);
    g_free(path);
    return same;
  }

  static Answer drive(const shell::AppHandle& handle, const fs::path& folder, bool break_controller_lock) {
    if (!until(handle, [&] { return handle.state<AppState>() != nullptr; })) return {false, "(no state)"};
    auto state = handle.state<AppState>();
    if (break_controller_lock) {
      try {
        auto guard = state->controller->lock();
        throw std::runtime_error("holder failed");
      } catch (const std::runtime_error&) {
      }
    }

    auto answer = std::make_shared<std::promise<Answer>>();
    auto answered = answer->get_future();
    on_main(handle, [&] {
      shell::Invocation call;
      call.command = "pick_show_folder";
      call.window = "main";
      call.args_json = "{}";
      call.app = handle;
      call.responder = shell::Responder::capture([answer](bool resolved, std::string text) {
        answer->set_value(Answer{resolved, std::move(text)});
      });
      return dispatch_command(std::move(call));
    });

    GtkWidget* dialog = nullptr;
    if (!until(handle, [&] { return (dialog = visible_folder_dialog()) != nullptr; })) return {false, "(no dialog)"};
    on_main(handle, [&] { return gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str()); });
    // The chooser takes the folder up from the loop; an answer before that names another one.
    if (!until(handle, [&] { return names(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), folder); })) {
      return {false, "(the dialog did not take the folder)"};
    }
    on_main(handle, [&] {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      return true;
    });
    if (answered.wait_for(kBound) != std::future_status::ready) return {false, "(no answer)"};
    return answered.get();
  }
};

TEST_F(FolderPick, ChosenFolderIsLoaded) {
  const fs::path folder = home / "本场";
  fs::create_directories(folder);
  write_wav(folder / "01 a.wav");
  Answer a = pick(folder, false);
  EXPECT_TRUE(a.resolved) << a.text;
  EXPECT_EQ(a.text, reply_json(true, "已加载 1 首", "本场 1 首 · 未开场"));
}

// The folder load after the dialog takes the controller lock on a task thread: a broken lock
// ends the program there as on the main thread, and leaves no call unanswered.
TEST_F(FolderPick, BrokenControllerLockEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path folder = home / "本场";
  fs::create_directories(folder);
  write_wav(folder / "01 a.wav");
  EXPECT_EXIT(
      {
        Answer a = pick(folder, true);
        std::fprintf(stderr, "answered: %s\n", a.text.c_str());
      },
      ::testing::ExitedWithCode(101), "(^|\n)internal failure: controller lock\n$");
}

}  // namespace
}  // namespace kestrune::desktop::test
