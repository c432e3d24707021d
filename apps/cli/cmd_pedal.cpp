// kestrune-cli pedal [FOLDER]: runs the pedal service on a controller, FOLDER loaded as the show
// when given, and prints every pedal event as one line of JSON {"event", "payload"} until
// standard input closes (exit status 0), SIGINT or SIGTERM comes (130, 143), or the pedal does
// not start or ends by itself (1, with one line that says why: no display, every key held by
// another program, or the display went away). Each way the keys are let go and the pedal is
// stopped first. A display that does not answer (a stopped server) starts no pedal and is said
// in one line, and the driver then waits for one of the first three ends alone; one that stops
// answering while the pedal runs holds none of the ends for more than a second.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cli.hpp"
#include "kestrune/pedal/hotkey_log.hpp"
#include "kestrune/pedal/hotkey_service.hpp"
#include "kestrune/core/playback/show_controller.hpp"

namespace kestrune::cli {
namespace {

// One line in one write, so that a message a library writes to stderr from another thread
// (SDL's, the engine's) never lands inside it.
void say(const std::string& line) { std::cerr << line + "\n"; }

// SIGINT and SIGTERM are taken from a descriptor in the waiting loop instead of by a handler:
// blocked before the first thread starts, so every thread (the audio engine's, SDL's, the
// pedal's) inherits the block and none of them is interrupted or ends the process half-way.
class EndSignals {
 public:
  EndSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without the descriptor the signals keep their ordinary effect.
    if (fd_ < 0) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ~EndSignals() {
    if (fd_ >= 0) close(fd_);
  }
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  int fd() const { return fd_; }
  // The signal that came, or 0.
  int take() const {
    signalfd_siginfo info{};
    if (fd_ < 0 || ::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
  }

 private:
  sigset_t set_{}, old_{};
  int fd_ = -1;
};

enum class Wake { Input, Signal, Ready, Ended };

// Waits, without a periodic wake-up, for an end signal, the pedal's end, and either its start
// (when asked for) or standard input. Until the pedal has started standard input is not looked
// at, so that an input already at its end cannot hide a pedal that could not start. Without a
// pedal (nullptr) only the signals and standard input count.
Wake wait_for(const EndSignals& signals, const pedal::HotkeyRun* run, bool want_ready) {
  const int finished_fd = run ? run->finished_signal().native_handle() : -1;
  const int ready_fd = run && want_ready ? run->ready_signal().native_handle() : -1;
  pollfd fds[4] = {{signals.fd(), POLLIN, 0},
                   {finished_fd, POLLIN, 0},
                   {ready_fd, POLLIN, 0},
                   {want_ready ? -1 : STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    // Without eventfds the pedal's steps are looked at every few milliseconds instead.
    const bool polled = !run || (finished_fd >= 0 && (!want_ready || ready_fd >= 0));
    const int n = ::poll(fds, 4, polled ? -1 : 8);
    if (n < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, 8);  // out of memory for a moment, say: look again soon
      continue;
    }
    if (fds[0].revents) return Wake::Signal;
    if (run && (fds[1].revents || run->finished())) return Wake::Ended;
    if (run && want_ready && (fds[2].revents || run->ready())) return Wake::Ready;
    if (fds[3].revents) return Wake::Input;
  }
}

int run_pedal(Context& ctx) {
  if (ctx.args.size() > 1) {
    std::cerr << "usage: kestrune-cli [--base DIR] pedal [FOLDER]\n";
    return 2;
  }
  const EndSignals signals;  // before the engine thread starts
  // Before the engine thread, which reads the environment, starts.
  pedal::use_hotkey_log_folder(ctx.base_dir);
  auto controller = core::make_show_controller(ctx.base_dir);
  if (!controller) {
    say(controller.error().display());
    return 1;
  }
  if (!ctx.args.empty()) {
    auto loaded = controller.value()->lock()->load_folder_show(ctx.args[0]);
    if (!loaded) {
      say(loaded.error().display());
      return 1;
    }
    say(loaded->message);
  }

  auto out_mutex = std::make_shared<std::mutex>();
  pedal::EventEmitter emit = [out_mutex](std::string_view name, std::string_view payload) {
    nlohmann::ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    std::lock_guard lock(*out_mutex);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  };

  // Without a display the start says so at once, before any line about registering. A display
  // that does not answer gives up the start within the bound, or at once on an end signal.
  pedal::HotkeyStatus status = pedal::start_hotkey_service(emit, ctx.base_dir, controller.value(),
                                                           {.display_first = true, .interrupt = signals.fd()});
  if (!status.running) {
    if (status.error) {
      say("踩钉热键未启动: " + *status.error);
      // Silence is no sign that the display is gone for good, so the driver is ended as a
      // running one would be, with the same statuses; no late answer starts a pedal.
      if (!status.no_answer) return 1;
    } else {
      say(status.text);
      return 0;
    }
  }
  const std::shared_ptr<const pedal::HotkeyRun> run = status.running ? pedal::latest_hotkey_run() : nullptr;

  bool ready = !run;  // without a pedal there is no start to wait for
  int exit_status = 0;
  for (;;) {
    const Wake wake = wait_for(signals, run.get(), !ready);
    if (wake == Wake::Ready) {
      ready = true;
      say(std::string("踩钉热键已启动 (") + pedal::hotkey_facility_name() + ")");
      continue;
    }
    if (wake == Wake::Ended) {
      const std::string reason = run->end_reason().value_or("踩钉热键线程已退出");
      say((ready ? "踩钉热键已停止: " : "踩钉热键未启动: ") + reason);
      exit_status = 1;
      break;
    }
    if (wake == Wake::Signal) {
      const int signo = signals.take();
      if (signo == 0) continue;
      exit_status = 128 + signo;
      break;
    }
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // Standard input closed (or unreadable): the ordinary end.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
  // Half a second: an ordinary stop takes a few milliseconds, and the end comes within a second.
  if (!pedal::stop_hotkey_service_within(std::chrono::milliseconds(500))) {
    say("踩钉热键未能停止: 显示服务器没有应答");
    // The hotkey thread still waits in the display's requests, holding the controller: the
    // process ends under it, without its destructors, and the server lets the keys go with the
    // connection once it answers again.
    std::fflush(nullptr);
    std::_Exit(exit_status);
  }
  return exit_status;
}

const bool registered = register_command({"pedal", "pedal [FOLDER]", run_pedal});

}  // namespace
}  // namespace kestrune::cli
