#pragma once
// A PulseAudio server of a test's own, with a null sink "own", that the test may stop, freeze,
// restart or let go on without touching the one other tests record. The environment points at
// it (PULSE_RUNTIME_PATH, PULSE_STATE_PATH, PULSE_SERVER) while the object lives.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "kestrune/test_support/scoped_env.hpp"
#include "kestrune/test_support/temp_dir.hpp"

namespace kestrune::test_support {

class PrivatePulse {
 public:
  PrivatePulse();  // points the environment at the server; start() starts it
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool start();    // starts the server; whether it answers
  void end();      // kills the server and takes its socket away
  bool restart();  // end() and start()
  void freeze();   // SIGSTOP: a server that stops answering
  void thaw();     // SIGCONT

  // Entries of `pactl list short KIND` (sink-inputs, clients) other than pactl's and parec's.
  int count(const std::string& kind) const;

  const std::filesystem::path& socket() const { return socket_; }
  std::filesystem::path log() const { return dir_ / "server.log"; }

 private:
  TempDir dir_{"kestrune-pulse"};
  ScopedEnv env_{"PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_SERVER"};
  std::filesystem::path socket_ = dir_ / "pulse" / "native";
  pid_t pid_ = -1;
};

}  // namespace kestrune::test_support
