/*
 * The eventfd counter is raised by notify and never read, so once it is nonzero it stays ready.
 */
#include "kestrune/hotkeys/stop_signal.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestrune::hotkeys {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

// Each call adds one to the counter; repeated calls keep it nonzero.
void StopSignal::notify() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::notified() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A zero timeout polls without consuming the counter.
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace kestrune::hotkeys
