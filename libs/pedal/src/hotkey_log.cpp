#include "kestrune/pedal/hotkey_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "kestrune/core/home.hpp"

namespace kestrune::pedal {
namespace fs = std::filesystem;

namespace {

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Standard error may be a pipe whose reader is gone. The write then fails, and the SIGPIPE it
// raises is blocked in this thread and taken back, so that it cannot end the process whatever
// the process does with the signal.
void write_to_stderr(const std::string& data) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) != 0) return;
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  write_all(STDERR_FILENO, data);
  if (!was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// The log file for appending, or -1. Only a regular file (links followed) is written: a FIFO,
// a device or a socket at the path is not even opened, and should one be put there between the
// look and the open, the open does not wait (a FIFO without a reader fails at once) and the
// file is let go again unwritten.
int open_log_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

fs::path hotkey_log_file_in(const fs::path& dir) { return dir / "hotkey.log"; }

void use_hotkey_log_folder(const fs::path& dir) {
  const char* now = std::getenv("KESTRUNE_DATA");
  if (now != nullptr && dir.native() == now) return;
  ::setenv("KESTRUNE_DATA", dir.c_str(), 1);
}

fs::path hotkey_log_path() {
  if (auto data = core::env_value("KESTRUNE_DATA")) return hotkey_log_file_in(fs::path(*data));
  return hotkey_log_file_in(core::home_dir() / ".kestrune");
}

fs::path current_process_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "kestrune-desktop";
  return p;
}

void hotkey_log(std::string_view message) {
  using namespace std::chrono;
  const auto since = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  std::string line = "[" + std::to_string(since < 0 ? 0 : since) + "] ";
  line.append(message);
  line += '\n';

  std::string err_line(message);
  err_line += '\n';
  write_to_stderr(err_line);

  const fs::path path = hotkey_log_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  if (int fd = open_log_file(path); fd >= 0) {
    write_all(fd, line);
    ::close(fd);
  }
}

}  // namespace kestrune::pedal
