#pragma once
// Helpers for the tests that run the real web view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kestrune/shell/shell.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::shell::test {

// The web-view tests need an X display; scripts/test exports DISPLAY.
inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}
#define REQUIRE_DISPLAY() \
  ASSERT_TRUE(::kestrune::shell::test::have_display()) << "this test needs an X display: DISPLAY is not set (scripts/test starts Xvfb and exports it)"

// A manifest with one window "main" showing /index.html of the given files; the window may
// call the given shell commands.
inline AppManifest test_manifest(std::vector<std::pair<std::string, std::string>> files,
                                 const std::vector<std::string>& granted) {
  AppManifest m;
  m.product_name = "Kestrune Test";
  m.version = "0.1.0";
  m.identifier = "com.kestrune.shelltest";
  WindowSpec w;
  w.label = "main";
  w.page.path = "index.html";
  w.title = "Kestrune 测试";
  w.width = 640;
  w.height = 480;
  m.windows.push_back(std::move(w));
  m.global_api = true;
  m.global_scripts = {GlobalScript::ShellApi, GlobalScript::DialogPlugin};
  m.assets = make_asset_table(std::move(files));
  for (const auto& key : granted) {
    AllowedCommand entry;
    entry.windows.emplace_back("main");
    m.authority.allowed[key].push_back(std::move(entry));
  }
  return m;
}

// Where screenshots go: $KESTRUNE_ARTIFACTS when set, else a fresh temporary folder.
inline std::filesystem::path artifacts_dir() {
  if (const char* a = std::getenv("KESTRUNE_ARTIFACTS"); a && *a) {
    std::filesystem::create_directories(a);
    return a;
  }
  return test_support::make_temp_dir("kestrune-shell");
}

}  // namespace kestrune::shell::test
