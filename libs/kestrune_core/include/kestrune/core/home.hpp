#pragma once
// The home folder rule and environment lookups.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::core {

// The raw value of an environment variable, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// The value of an environment variable when it is set and valid UTF-8, else nothing.
std::optional<std::string> env_text(const char* name);

// $HOME if set (whatever its value, even empty), else $USERPROFILE if set, else ".".
std::filesystem::path home_dir();

// The home folder of "~" paths in catalog rows: $HOME, else $USERPROFILE, each only when set and
// valid UTF-8 (an unset or undecodable variable counts as absent), else ".".
std::filesystem::path home_dir_for_rows();

}  // namespace kestrune::core
