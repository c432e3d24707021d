#pragma once
// The facility's own connections to the X server, and the process-wide error handlers that
// keep a lost connection from ending the process.
#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "kestrune/base/result.hpp"

namespace kestrune::hotkeys::x11 {

// The first protocol error on a connection since its user last reset it.
struct ErrorSink {
  int first_error = Success;
};

// One connection of the facility's own. Its protocol errors go to its sink; an I/O error (the
// server went away) only marks it dead, and neither exits the process nor blocks. A connection
// that saw an I/O error is never closed through Xlib: Xlib 1.8 leaves it locked by the thread
// that met the error, and XCloseDisplay from any other thread then waits for ever. Its socket
// is closed and the rest is kept for the life of the process.
class Connection {
 public:
  // Opens `display` (nullptr: $DISPLAY), trying a few times: a server that has just lost its
  // last client resets and turns connections away for a moment. The failure names the display
  // and the system's text of the failed attempt, if it left one; an unset or empty $DISPLAY is
  // said as such, without trying.
  static base::Result<std::unique_ptr<Connection>, std::string> open(const char* display = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  bool dead() const { return dead_.load(); }
  ErrorSink& errors() { return sink_; }

 private:
  explicit Connection(Display* dpy);

  Display* dpy_;
  std::atomic<bool> dead_{false};
  ErrorSink sink_;
};

// Puts the facility's handlers in place, chained to whatever is there. A toolkit that swapped
// handlers around its own error traps may have put back an older one: this takes ours back.
void ensure_handlers();

// "{} (os error {})".
std::string os_error_text(int code);

}  // namespace kestrune::hotkeys::x11
