// The process entry: everything happens in run().
#include <csignal>
#include <cstdlib>

#include "kestrune/desktop/startup.hpp"

int main() {
  // A reader that went away makes a write fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // SDL's audio start-up would otherwise catch SIGTERM and SIGINT for an event queue that
  // nobody reads, and the program could not be ended by a signal.
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 0);
  // Past a file-size limit a write must fail with an error the save reports, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  kestrune::desktop::run();
}
