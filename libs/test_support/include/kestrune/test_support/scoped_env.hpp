#pragma once
// Environment variables a test sets and clears as it likes, put back as they were at the end.
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace kestrune::test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Remembers these names, to be put back at the end, without changing them now.
  ScopedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) remember(name);
  }
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  void clear(std::initializer_list<const char*> names) {
    for (const char* name : names) unset(name);
  }

  // Puts every remembered variable back as it was, now.
  void restore() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    saved_.clear();
  }
  // Leaves the variables as they are: for when a thread that nobody joined may still read them
  // (a setenv under a getenv crashes).
  void keep() { saved_.clear(); }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME (and its configuration folder) in root/home, and SDL's disk driver writing to
// root/audio.raw in place of a sound card; `env` puts them back.
inline void use_home_and_disk_audio(ScopedEnv& env, const std::filesystem::path& root) {
  env.set("HOME", (root / "home").string());
  env.set("XDG_CONFIG_HOME", (root / "home" / ".config").string());
  env.set("SDL_AUDIODRIVER", "disk");
  env.set("SDL_DISKAUDIOFILE", (root / "audio.raw").string());
}

}  // namespace kestrune::test_support
