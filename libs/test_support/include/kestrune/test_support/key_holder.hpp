#pragma once
// Another X client that holds key combinations on the display of $DISPLAY, as a second copy of
// the program or a window manager that binds them would: while it holds a combination, our
// grab of it fails with BadAccess. For the tests that link the hotkey facility.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrune/hotkeys/manager.hpp"

namespace kestrune::test_support {

class KeyHolder {
 public:
  // Grabs each key with the modifiers on a connection of its own; ok() tells whether it holds
  // them all, error() says which one it could not take and why.
  KeyHolder(hotkeys::ModifierFlags mods, const std::vector<hotkeys::KeyCode>& keys) {
    auto made = hotkeys::create_hotkey_manager();
    if (!made) {
      error_ = made.error();
      return;
    }
    manager_ = std::move(made).value();
    std::uint32_t id = 1;
    for (hotkeys::KeyCode key : keys) {
      if (auto held = manager_->register_hotkey({mods, key, id++}); !held) {
        error_ = std::string(hotkeys::key_code_name(key)) + ": " + held.error();
        return;
      }
    }
  }

  bool ok() const { return manager_ && error_.empty(); }
  const std::string& error() const { return error_; }

  // Lets every key go and closes the connection; the server has released them on return.
  void release() { manager_.reset(); }

 private:
  std::unique_ptr<hotkeys::HotkeyManager> manager_;
  std::string error_;
};

}  // namespace kestrune::test_support
