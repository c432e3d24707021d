#pragma once
// A private Xvfb for tests and benchmarks that take a display away: started on a free display
// number (or a given one), ready once the server says so, stopped and continued on request (a
// display that does not answer), killed on request or at the end (continued first).
#include <sys/types.h>

#include <string>

namespace kestrune::test_support {

class PrivateXServer {
 public:
  // Starts Xvfb on `number`, or on a free number when it is negative, and waits until it
  // accepts clients. ok() tells whether that worked; error() says why not.
  explicit PrivateXServer(int number = -1);
  ~PrivateXServer();  // continues and kills a server that still runs
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int number() const { return number_; }
  std::string name() const { return ":" + std::to_string(number_); }  // for DISPLAY

  // Sends the signal and waits until the server is gone (a stopped one is continued first).
  void kill(int signal);

  // SIGSTOP, and waits until the server has stopped: it accepts connections but answers nothing.
  void stop();
  // SIGCONT, and waits until the server runs again.
  void resume();
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  int number_ = -1;
  bool stopped_ = false;
  std::string error_;
};

}  // namespace kestrune::test_support
