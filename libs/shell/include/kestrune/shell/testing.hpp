#pragma once
// Hooks for tests that drive the real window. Automation for WebKitWebDriver is switched on
// by the environment (KESTRUNE_AUTOMATION=1, see the README); these helpers work always.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kestrune/shell/shell.hpp"

namespace kestrune::shell::testing {

// Saves what the window's web view shows as a PNG file. Any thread; `done` runs on the main
// thread with the outcome, a failure carrying the error text.
void save_snapshot(const AppHandle& app, std::string_view window, std::filesystem::path png,
                   std::function<void(base::Result<void, std::string>)> done);

// Runs a script body in the window's page (as the body of an async function, so it may
// `await` and `return`). `done` runs on the main thread with the returned value as JSON text,
// or the failure text.
void run_script(const AppHandle& app, std::string_view window, std::string body,
                std::function<void(base::Result<std::string, std::string>)> done);

// The address the window's web view shows now ("" when there is no such window).
std::string current_uri(const AppHandle& app, std::string_view window);

// An application with no window and no event loop, whose main thread is the calling one: its
// handle keeps managed state and names the data folder of `identifier`, for driving a command
// handler without a window.
AppHandle windowless_app(std::string identifier);

}  // namespace kestrune::shell::testing
