#pragma once
// Waiting for the end of an engine thread that nobody joins, for fixtures that change the
// environment back afterwards.
#include <chrono>
#include <memory>
#include <thread>

#include "kestrune/core/playback/audio_engine.hpp"

namespace kestrune::test_support {

// The engine thread is never joined, and until it ends SDL reads the environment on it: a
// fixture waits for that end before it puts the environment back (a setenv under a getenv
// crashes). Pass options() to make_show_controller; wait() once the controller is gone.
class EngineEnd {
 public:
  kestrune::core::AudioEngineOptions options() const { return {{}, slot_}; }
  // True once the thread has let go of its result slot, within a bound that is a safety net.
  bool wait() const {
    for (int i = 0; i < 2000 && slot_.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return slot_.use_count() == 1;
  }

 private:
  std::shared_ptr<kestrune::core::AudioThreadOutcome> slot_ = std::make_shared<kestrune::core::AudioThreadOutcome>();
};

}  // namespace kestrune::test_support
