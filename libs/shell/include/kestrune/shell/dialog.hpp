#pragma once
// The native dialog facility, registered with the builder as the plugin "dialog".
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "kestrune/shell/shell.hpp"

namespace kestrune::shell {

struct FolderDialogOptions {
  std::string title;  // empty: the toolkit's default title
};

class DialogPlugin : public Plugin {
 public:
  using FolderCallback = std::function<void(std::optional<std::filesystem::path>)>;

  std::string_view name() const override { return "dialog"; }
  void initialize(const AppHandle& app) override;

  // Opens a folder chooser (no parent window) from the main thread and returns at once; any
  // thread. `done` is called exactly once, on the main thread: with the chosen folder, or
  // with nothing when the user cancels or the dialog cannot be shown.
  void pick_folder(FolderDialogOptions options, FolderCallback done) const;

 private:
  std::weak_ptr<detail::AppCore> app_;
};

}  // namespace kestrune::shell
