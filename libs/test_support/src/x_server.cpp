#include "kestrune/test_support/x_server.hpp"

#include "kestrune/test_support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrune::test_support {

PrivateXServer::PrivateXServer(int number) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  // -displayfd writes the number once the server takes clients: no waiting for time.
  std::vector<std::string> args = {"Xvfb"};
  if (number >= 0) args.push_back(":" + std::to_string(number));
  for (const char* a : {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"}) args.push_back(a);
  const pid_t pid = spawn(args, {.out = "/dev/null", .err = "/dev/null", .fds = {{fds[1], 3}}});
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error_ = "cannot start Xvfb";
    return;
  }
  std::string digits;
  char ch = 0;
  // A server that cannot start closes the pipe; the bound is only a safety net.
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 30000) == 1 && read(fds[0], &ch, 1) == 1 && ch != '\n') digits += ch;
  close(fds[0]);
  if (digits.empty() || ch != '\n') {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = "Xvfb did not start";
    return;
  }
  pid_ = pid;
  number_ = std::stoi(digits);
}

PrivateXServer::~PrivateXServer() {
  if (ok()) kill(SIGTERM);
}

void PrivateXServer::kill(int signal) {
  if (!ok()) return;
  // A stopped server would keep any signal but SIGKILL pending, and the wait would never end.
  if (stopped_ && signal != SIGKILL) resume();
  ::kill(pid_, signal);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  stopped_ = false;
}

void PrivateXServer::stop() {
  if (!ok() || stopped_) return;
  ::kill(pid_, SIGSTOP);
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(status)) stopped_ = true;
  else pid_ = -1;  // it ended instead
}

void PrivateXServer::resume() {
  if (!ok() || !stopped_) return;
  ::kill(pid_, SIGCONT);
  int status = 0;
  while (waitpid(pid_, &status, WCONTINUED) < 0 && errno == EINTR) {
  }
  stopped_ = false;
  if (!WIFCONTINUED(status)) pid_ = -1;  // it ended instead
}

}  // namespace kestrune::test_support
