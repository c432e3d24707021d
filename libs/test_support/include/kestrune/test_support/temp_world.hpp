#pragma once
// A private temporary world for one test: its own home, XDG configuration folder and working
// folder, with the variables the catalog code reads set (or unset) and put back afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::test_support {

class TempWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir("kestrune-core");
    home = root / "home";
    cwd = root / "cwd";
    xdg = root / "xdg";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
    std::filesystem::create_directories(xdg);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", xdg.string());
    env.unset("USERPROFILE");
    env.unset("OneDrive");
    env.unset("KESTRUNE_ROOT");
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::current_path(old_cwd, ec);
    std::filesystem::remove_all(root, ec);
  }

  static void write(const std::filesystem::path& p, const std::string& text) { write_file(p, text); }
  static std::string read(const std::filesystem::path& p) { return read_file(p); }

  ScopedEnv env;
  std::filesystem::path root, home, cwd, xdg, old_cwd;
};

}  // namespace kestrune::test_support
