#pragma once
// A show made of the MP3/WAV files that lie directly inside one folder.
#include <string_view>

#include "kestrune/core/catalog/show.hpp"
#include "kestrune/core/error.hpp"

namespace kestrune::core {

// The show of the MP3/WAV files directly inside `folder` (no song ids), in byte order of their
// names, without loading it; a Mac's "._" AppleDouble companions are skipped (is_apple_double).
// A folder that cannot be listed fails with Io and the system's text alone. The first step of
// ShowController::load_folder_show.
Result<Show> read_folder_show(std::string_view folder);

}  // namespace kestrune::core
