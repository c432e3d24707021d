/*
 * The constructor makes the runtime and state folders under the test's own temporary folder and
 * points the three variables at them before any server runs. start spawns pulseaudio with its
 * standard output in the log and polls until the socket exists and pactl answers. pid_ is the
 * running server, or -1 when there is none. end kills and reaps the server and removes its socket;
 * restart and the destructor both go through it.
 */
#include "kestrune/test_support/pulse_server.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "kestrune/test_support/subprocess.hpp"

namespace kestrune::test_support {

namespace fs = std::filesystem;

PrivatePulse::PrivatePulse() {
  fs::create_directories(dir_ / "pulse");
  fs::create_directories(dir_ / "state");
  env_.set("PULSE_RUNTIME_PATH", (dir_ / "pulse").string());
  env_.set("PULSE_STATE_PATH", (dir_ / "state").string());
  env_.set("PULSE_SERVER", "unix:" + socket_.string());
}

PrivatePulse::~PrivatePulse() { end(); }

bool PrivatePulse::start() {
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--enable-memfd=no",
                "--use-pid-file=no", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                "-L", "module-null-sink sink_name=own"},
               {.out = log(), .err = "/dev/null"});
  // Up to 400 tries, 25 ms apart, so about 10 seconds; a spawn that failed leaves pid_ at -1,
  // which skips the loop and returns false.
  for (int i = 0; pid_ > 0 && i < 400; ++i) {
    if (fs::exists(socket_) && shell_ok("pactl info")) {
      // An idle null sink lets a new recording wait unless woken like this.
      return shell_ok("pactl suspend-sink own 1") && shell_ok("pactl suspend-sink own 0");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void PrivatePulse::end() {
  // With no server there is nothing to do; otherwise it is continued, killed and reaped, and its
  // socket file is removed, so start's check for the socket can only pass once a new server makes
  // it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  std::error_code ec;
  fs::remove(socket_, ec);
}

bool PrivatePulse::restart() {
  end();
  return start();
}

void PrivatePulse::freeze() { ::kill(pid_, SIGSTOP); }
void PrivatePulse::thaw() { ::kill(pid_, SIGCONT); }

int PrivatePulse::count(const std::string& kind) const {
  std::istringstream lines(shell_output("pactl list short " + kind));
  int n = 0;
  // Lines naming pactl or parec are not counted, which leaves out the pactl run by this very
  // query.
  for (std::string l; std::getline(lines, l);)
    if (l.find("pactl") == std::string::npos && l.find("parec") == std::string::npos) ++n;
  return n;
}

}  // namespace kestrune::test_support
