#pragma once
// SDL2 and libsndfile are loaded on first use, on the engine's thread, instead of at program
// start: with what they pull in (PulseAudio, ALSA, the codecs) they are some twenty libraries
// that the dynamic loader would otherwise map and bind before main, while the window waits.
#include <SDL.h>
#include <sndfile.h>

#include <string>

namespace kestrune::core {

#define KESTRUNE_SDL_FUNCTIONS(X)                                                              \
  X(InitSubSystem) X(QuitSubSystem) X(GetError) X(GetTicks64) X(TLSCleanup)                   \
  X(OpenAudioDevice) X(CloseAudioDevice) X(PauseAudioDevice) X(GetAudioDeviceStatus)          \
  X(NewAudioStream) X(FreeAudioStream) X(AudioStreamPut) X(AudioStreamGet)                     \
  X(AudioStreamAvailable) X(AudioStreamFlush)

#define KESTRUNE_SNDFILE_FUNCTIONS(X) \
  X(open_virtual) X(close) X(command) X(error) X(error_number) X(readf_float)

struct SdlLib {
#define KESTRUNE_FIELD(name) decltype(&::SDL_##name) name;
  KESTRUNE_SDL_FUNCTIONS(KESTRUNE_FIELD)
#undef KESTRUNE_FIELD
};

struct SndfileLib {
#define KESTRUNE_FIELD(name) decltype(&::sf_##name) name;
  KESTRUNE_SNDFILE_FUNCTIONS(KESTRUNE_FIELD)
#undef KESTRUNE_FIELD
};

// Loads the library once (later calls give the same result); null with the loader's error
// text when it cannot be loaded.
const SdlLib* load_sdl(std::string& error);
const SndfileLib* load_sndfile(std::string& error);

// The loaded library; only after a successful load_*.
const SdlLib& sdl();
const SndfileLib& sndfile();
// Whether SDL has been loaded (so that there is anything of it to clean up).
bool sdl_loaded();

}  // namespace kestrune::core
