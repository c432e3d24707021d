#pragma once
// The few facts of the platform the program runs on, kept in one place.
#include <filesystem>

namespace kestrune::core {

// Where texts name the platform: "linux" in data, "Linux" in sentences.
inline constexpr const char* kPlatformId = "linux";
inline constexpr const char* kPlatformName = "Linux";

// The application's identifier, which names its data directory.
inline constexpr const char* kAppIdentifier = "com.kestrune.desktop";

// $XDG_DATA_HOME (default ~/.local/share) joined with the identifier; empty when neither
// XDG_DATA_HOME nor HOME is set.
std::filesystem::path application_data_dir();

}  // namespace kestrune::core
