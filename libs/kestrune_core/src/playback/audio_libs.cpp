/*
 * Loads SDL2, libsndfile and libpulse with dlopen when first asked for, and fills each library's
 * table of function pointers by symbol lookup. Each library has one Loaded slot, and its once_flag
 * runs the attempt a single time. The sdl(), sndfile() and pulse() accessors hand out the table
 * without checking it, so they belong after a successful load.
 */
#include "playback/audio_libs.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace kestrune::core {
namespace {

template <typename Lib>
struct Loaded {
  std::once_flag once;
  Lib lib{};
  // Atomic so that sdl_loaded and later load calls can read it outside call_once; it is set only
  // once every symbol has resolved.
  std::atomic<bool> ok{false};
  std::string error;
};

Loaded<SdlLib> g_sdl;
Loaded<SndfileLib> g_sndfile;
Loaded<PulseLib> g_pulse;

// Opens `file` and looks up every symbol of `lib`; the handle stays open for the process.
template <typename Lib, typename Fill>
Result<const Lib*> load(Loaded<Lib>& slot, const char* file, Fill fill) {
  std::call_once(slot.once, [&] {
    void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      // dlerror may give null, and the file name then serves as the message.
      slot.error = why ? why : file;
      return;
    }
    if (const char* missing = fill(handle, slot.lib)) {
      slot.error = std::string(file) + ": " + missing;
      // One missing symbol fails the whole library: the handle is closed and ok stays false.
      dlclose(handle);
      return;
    }
    slot.ok.store(true);
  });
  if (slot.ok.load()) return &slot.lib;
  return CoreError::audio(slot.error);
}

}  // namespace

Result<const SdlLib*> load_sdl() {
  return load(g_sdl, "libSDL2-2.0.so.0", [](void* h, SdlLib& lib) -> const char* {
// Each name in the X-list becomes a lookup of SDL_<name>, and the first name not found is returned
// as the error text.
#define KESTRUNE_LOOKUP(name)                                                            \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(h, "SDL_" #name));               \
  if (!lib.name) return "SDL_" #name;
    KESTRUNE_SDL_FUNCTIONS(KESTRUNE_LOOKUP)
#undef KESTRUNE_LOOKUP
    return nullptr;
  });
}

Result<const SndfileLib*> load_sndfile() {
  return load(g_sndfile, "libsndfile.so.1", [](void* h, SndfileLib& lib) -> const char* {
#define KESTRUNE_LOOKUP(name)                                                            \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(h, "sf_" #name));                \
  if (!lib.name) return "sf_" #name;
    KESTRUNE_SNDFILE_FUNCTIONS(KESTRUNE_LOOKUP)
#undef KESTRUNE_LOOKUP
    return nullptr;
  });
}

Result<const PulseLib*> load_pulse() {
  return load(g_pulse, "libpulse.so.0", [](void* h, PulseLib& lib) -> const char* {
#define KESTRUNE_LOOKUP(name)                                                            \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(h, "pa_" #name));                \
  if (!lib.name) return "pa_" #name;
    KESTRUNE_PULSE_FUNCTIONS(KESTRUNE_LOOKUP)
#undef KESTRUNE_LOOKUP
    return nullptr;
  });
}

const SdlLib& sdl() { return g_sdl.lib; }
const SndfileLib& sndfile() { return g_sndfile.lib; }
const PulseLib& pulse() { return g_pulse.lib; }
bool sdl_loaded() { return g_sdl.ok.load(); }

}  // namespace kestrune::core
