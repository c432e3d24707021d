#pragma once
// The program's main function.
#include <functional>

#include "kestrune/shell/app_manifest.hpp"

namespace kestrune::desktop {

// The shell's name, as it appears in the manifest thread's name and the fatal texts.
inline constexpr const char* kShellName = "Kestrune Shell";

// Configures the shell, builds the manifest on its own 8 MiB thread and runs the event loop.
// Never returns: the process ends when the loop does, or on a fatal start-up error.
[[noreturn]] void run();

using ManifestBuilder = std::function<shell::AppManifest(shell::PageAssetTable)>;
// run() with another manifest builder (tests make it fail).
[[noreturn]] void run_with(const ManifestBuilder& build_manifest);

}  // namespace kestrune::desktop
