// The native folder dialog: a GTK file chooser in select-folder mode, run from the main thread.
#include "kestrune/shell/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "app_core.hpp"

namespace kestrune::shell {
namespace {

// Owned by the dialog widget; answers once, at the response or when the dialog goes away.
struct FolderRequest {
  // Moving the callback out and clearing it before calling makes answer fire at most once, so the
  // later call from free_request after a response does nothing.
  DialogPlugin::FolderCallback done;
  void answer(std::optional<std::filesystem::path> folder) {
    if (!done) return;
    auto cb = std::move(done);
    done = nullptr;
    cb(std::move(folder));
  }
};

// Any response other than accept, or an accept with no filename, answers with nullopt.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* req = static_cast<FolderRequest*>(data);
  std::optional<std::filesystem::path> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      folder = std::filesystem::path(name);
      g_free(name);
    }
  }
  req->answer(std::move(folder));
  // Destroying the dialog frees the attached request through free_request, whose answer is then a
  // no-op.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Runs when the dialog object releases its data, which also covers a dialog destroyed without any
// response; the callback then gets nullopt.
void free_request(gpointer data) {
  auto* req = static_cast<FolderRequest*>(data);
  req->answer(std::nullopt);
  delete req;
}

}  // namespace

void DialogPlugin::initialize(const AppHandle& app) { app_ = app.core(); }

void DialogPlugin::pick_folder(FolderDialogOptions options, FolderCallback done) const {
  auto core = app_.lock();
  // The app is gone, so the callback is answered at once with nullopt.
  if (!core) {
    if (done) done(std::nullopt);
    return;
  }
  detail::post_to_main(core, [options = std::move(options), done = std::move(done)]() mutable {
    // An empty title passes null so the toolkit uses its default; two buttons map to the cancel
    // and accept responses.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? nullptr : options.title.c_str(), nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消", GTK_RESPONSE_CANCEL,
                                                    "选择", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) {
      if (done) done(std::nullopt);
      return;
    }
    auto* req = new FolderRequest{std::move(done)};
    // Ties the request's lifetime to the dialog object, so it is deleted exactly when the dialog
    // is finalized.
    g_object_set_data_full(G_OBJECT(dialog), "kestrune-request", req, free_request);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), req);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace kestrune::shell
