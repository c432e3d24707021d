#pragma once
// A test's own folder and environment, and the small file helpers the pedal tests read them with.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_end.hpp"

namespace kestrune::test_support {

// A fresh path below the temporary folder, not made yet.
inline std::filesystem::path unique_temp_path(const std::string& prefix) {
  std::random_device rd;
  return std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// How often `what` stands in `text`, overlaps included.
inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// HOME (and its configuration folder) in root/home, and SDL's disk driver writing to
// root/audio.raw in place of a sound card.
inline void use_home_and_disk_audio(const std::filesystem::path& root) {
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", (root / "audio.raw").c_str(), 1);
}

// Environment variables a test clears and sets as it likes; restore() puts them back as they were.
class SavedEnv {
 public:
  void clear(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      names_.emplace_back(name);
      if (const char* s = std::getenv(name)) saved_.emplace_back(name, s);
      unsetenv(name);
    }
  }
  void restore() {
    for (const auto& name : names_) unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    names_.clear();
    saved_.clear();
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace kestrune::test_support
