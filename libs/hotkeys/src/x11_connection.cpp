#include "x11_connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrune/hotkeys/display_try.hpp"
#include "kestrune/hotkeys/stop_signal.hpp"

namespace kestrune::hotkeys::x11 {
namespace {

// Xlib reports protocol errors through one process-wide handler. Ours records the errors of the
// facility's own connections and hands every other connection's errors to the handler that was
// there before (the toolkit's, or Xlib's default).

// Never destroyed: a thread that still runs while the process exits must not meet a destroyed
// mutex or list.
struct Registry {
  std::mutex mutex;
  std::vector<std::pair<Display*, ErrorSink*>> displays;
  std::vector<Display*> buried;  // dead connections, kept (see Connection)
  std::mutex install;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::atomic<XErrorHandler> g_previous_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

bool is_ours(Display* dpy) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.displays.begin(), r.displays.end(), [dpy](const auto& e) { return e.first == dpy; });
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& [d, sink] : r.displays) {
      if (d == dpy) {
        if (sink->first_error == Success) sink->first_error = ev->error_code;
        return 0;
      }
    }
  }
  XErrorHandler previous = g_previous_handler.load();
  return previous ? previous(dpy, ev) : 0;
}

// Xlib's default handler ends the process; for our connections return at once, so that the
// per-connection exit handler below only marks the connection dead.
int on_x_io_error(Display* dpy) {
  if (is_ours(dpy)) return 0;
  XIOErrorHandler previous = g_previous_io_handler.load();
  return previous ? previous(dpy) : 0;
}

void on_io_error_exit(Display*, void* dead) { static_cast<std::atomic<bool>*>(dead)->store(true); }

}  // namespace

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void ensure_handlers() {
  std::lock_guard lock(registry().install);
  XErrorHandler previous = XSetErrorHandler(&on_x_error);
  if (previous != &on_x_error) g_previous_handler.store(previous);
  XIOErrorHandler previous_io = XSetIOErrorHandler(&on_x_io_error);
  if (previous_io != &on_x_io_error) g_previous_io_handler.store(previous_io);
}

base::Result<std::unique_ptr<Connection>, std::string> Connection::open(const char* display) {
  const char* name = display ? display : std::getenv("DISPLAY");
  if (!name || !*name) {
    // Nothing to connect to, so no connection was tried and no system error happened.
    return std::string("cannot open X display (DISPLAY is not set)");
  }
  Display* dpy = nullptr;
  int code = 0;
  for (int attempt = 0; attempt < 5 && !dpy; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    errno = 0;
    dpy = XOpenDisplay(name);
    code = errno;
  }
  if (!dpy) {
    std::string error = "cannot open X display \"" + std::string(name) + "\"";
    // The system's error only when the attempt left one (a refused connection, a missing socket).
    if (code != 0) error += ": " + os_error_text(code);
    return error;
  }
  return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display* dpy) : dpy_(dpy) {
  XSetIOErrorExitHandler(dpy_, &on_io_error_exit, &dead_);
  ensure_handlers();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.displays.emplace_back(dpy_, &sink_);
}

Connection::~Connection() {
  Registry& r = registry();
  auto forget = [&] {
    r.displays.erase(std::remove_if(r.displays.begin(), r.displays.end(), [this](const auto& e) { return e.first == dpy_; }),
                     r.displays.end());
  };
  if (!dead()) {
    XCloseDisplay(dpy_);  // may itself find the connection lost: still ours until closed
    std::lock_guard lock(r.mutex);
    forget();
    return;
  }
  std::lock_guard lock(r.mutex);
  forget();
  ::close(ConnectionNumber(dpy_));
  r.buried.push_back(dpy_);
}

}  // namespace kestrune::hotkeys::x11

namespace kestrune::hotkeys {
namespace {

// What a try and its caller share; the one who lets go last frees it.
struct DisplayTry {
  std::string name;
  std::mutex mutex;
  std::optional<base::Result<void, std::string>> outcome;
  StopSignal done;  // notified once the outcome is there
};

void run_display_try(const std::shared_ptr<DisplayTry>& job) {
  // A write to a server that went away must fail, not end the process with SIGPIPE.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  pthread_setname_np(pthread_self(), "kestrune-xtry");
  base::Result<void, std::string> outcome;
  if (auto opened = x11::Connection::open(job->name.c_str()); !opened) outcome = std::move(opened).error();
  // The connection is closed here, before the caller (if it still waits) learns the outcome.
  {
    std::lock_guard lock(job->mutex);
    job->outcome = std::move(outcome);
  }
  job->done.notify();
}

}  // namespace

base::Result<void, std::string> try_display(std::chrono::milliseconds limit, int interrupt) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    // Said at once, without a connection tried.
    auto none = x11::Connection::open();
    if (!none) return std::move(none).error();
    return {};
  }
  auto job = std::make_shared<DisplayTry>();
  job->name = name;
  try {
    std::thread([job] { run_display_try(job); }).detach();
  } catch (const std::system_error& e) {
    return std::string("cannot start the display try: ") + e.what();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto outcome = [&]() -> std::optional<base::Result<void, std::string>> {
    std::lock_guard lock(job->mutex);
    return job->outcome;
  };
  for (;;) {
    if (auto got = outcome()) return *std::move(got);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Without an eventfd the try's end is looked for every few milliseconds instead.
    const int done_fd = job->done.native_handle();
    const int wait_ms = static_cast<int>(done_fd >= 0 ? left.count() : std::min<std::int64_t>(left.count(), 8));
    pollfd fds[2] = {{done_fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) > 0 && fds[1].revents != 0) break;
  }
  if (auto got = outcome()) return *std::move(got);
  return std::string(kNoAnswer) + "\"" + job->name + "\"";
}

}  // namespace kestrune::hotkeys
