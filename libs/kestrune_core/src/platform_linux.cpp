/*
 * Resolves the app's per-user data folder from XDG_DATA_HOME, else from HOME/.local/share.
 */
#include "kestrune/core/platform.hpp"

#include <cstdlib>

namespace kestrune::core {

std::filesystem::path application_data_dir() {
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    // Neither variable is usable, so this gives an empty path with no identifier appended.
    return {};
  }
  return data / kAppIdentifier;
}

}  // namespace kestrune::core
