/*
 * Reads environment variables. env_value gives the raw value, or nothing when the variable is
 * unset. env_text also rejects values that are not valid UTF-8. The home folder falls back from
 * HOME to USERPROFILE to ".", and home_dir_for_rows takes only UTF-8 values, so a non-UTF-8 HOME
 * is passed over.
 */
#include "kestrune/core/home.hpp"

#include <cstdlib>

#include "kestrune/core/text.hpp"

namespace kestrune::core {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_value(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::filesystem::path home_dir() {
  if (auto home = env_value("HOME")) return std::filesystem::path(*home);
  if (auto profile = env_value("USERPROFILE")) return std::filesystem::path(*profile);
  return std::filesystem::path(".");
}

std::filesystem::path home_dir_for_rows() {
  if (auto home = env_text("HOME")) return std::filesystem::path(*home);
  if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile);
  return std::filesystem::path(".");
}

}  // namespace kestrune::core
