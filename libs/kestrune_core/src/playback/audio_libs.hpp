#pragma once
// SDL2, libpulse and libsndfile are loaded on first use, on the engine's thread, instead of at
// program start: with what they pull in (ALSA, the codecs) they are some twenty libraries
// that the dynamic loader would otherwise map and bind before main, while the window waits.
#include <SDL.h>
#include <pulse/pulseaudio.h>
#include <sndfile.h>

#include <string>

#include "kestrune/core/error.hpp"

namespace kestrune::core {

#define KESTRUNE_SDL_FUNCTIONS(X)                                                              \
  X(InitSubSystem) X(QuitSubSystem) X(GetError) X(GetTicks64) X(TLSCleanup)                   \
  X(OpenAudioDevice) X(CloseAudioDevice) X(PauseAudioDevice) X(GetAudioDeviceStatus)          \
  X(NewAudioStream) X(FreeAudioStream) X(AudioStreamPut) X(AudioStreamGet)                     \
  X(AudioStreamAvailable) X(AudioStreamFlush)

#define KESTRUNE_SNDFILE_FUNCTIONS(X) \
  X(open_virtual) X(close) X(command) X(error) X(error_number) X(readf_float) X(readf_short) \
  X(readf_int) X(seek)

#define KESTRUNE_PULSE_FUNCTIONS(X)                                                            \
  X(threaded_mainloop_new) X(threaded_mainloop_free) X(threaded_mainloop_start)                 \
  X(threaded_mainloop_stop) X(threaded_mainloop_lock) X(threaded_mainloop_unlock)               \
  X(threaded_mainloop_wait) X(threaded_mainloop_signal) X(threaded_mainloop_get_api)            \
  X(threaded_mainloop_set_name)                                                                 \
  X(context_new) X(context_unref) X(context_connect) X(context_disconnect) X(context_get_state) \
  X(context_set_state_callback) X(context_errno) X(context_get_server_info) X(strerror)         \
  X(context_rttime_new) X(rtclock_now)                                                          \
  X(stream_new) X(stream_unref) X(stream_connect_playback) X(stream_disconnect)                 \
  X(stream_get_state) X(stream_set_state_callback) X(stream_set_write_callback)                 \
  X(stream_begin_write) X(stream_cancel_write) X(stream_write) X(stream_writable_size)          \
  X(stream_cork) X(stream_flush) X(stream_drain) X(stream_update_timing_info)                   \
  X(stream_get_timing_info)                                                                     \
  X(operation_unref) X(operation_cancel) X(operation_get_state)                                 \
  X(channel_map_init_extend) X(sample_spec_valid) X(frame_size)

struct SdlLib {
#define KESTRUNE_FIELD(name) decltype(&::SDL_##name) name;
  KESTRUNE_SDL_FUNCTIONS(KESTRUNE_FIELD)
#undef KESTRUNE_FIELD
};

struct PulseLib {
#define KESTRUNE_FIELD(name) decltype(&::pa_##name) name;
  KESTRUNE_PULSE_FUNCTIONS(KESTRUNE_FIELD)
#undef KESTRUNE_FIELD
};

struct SndfileLib {
#define KESTRUNE_FIELD(name) decltype(&::sf_##name) name;
  KESTRUNE_SNDFILE_FUNCTIONS(KESTRUNE_FIELD)
#undef KESTRUNE_FIELD
};

// Loads the library once (later calls give the same result); an Audio error whose message is
// the loader's text when it cannot be loaded.
Result<const SdlLib*> load_sdl();
Result<const SndfileLib*> load_sndfile();
Result<const PulseLib*> load_pulse();

// The loaded library; only after a successful load_*.
const SdlLib& sdl();
const SndfileLib& sndfile();
const PulseLib& pulse();
// Whether SDL has been loaded (so that there is anything of it to clean up).
bool sdl_loaded();

}  // namespace kestrune::core
