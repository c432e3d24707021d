#pragma once
// One page call waiting for its answer, and the backend's way back to the page.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrune::shell::detail {

// How the backend answers the page that made a call. Made, used and released on the main thread.
class CallReply {
 public:
  virtual ~CallReply() = default;
  // Sends the answer text, "1" + JSON or "0" + reason.
  virtual void deliver(const std::string& message) = 0;
};

struct ResponderState {
  std::mutex mu;
  bool answered = false;
  std::unique_ptr<CallReply> reply;  // none for calls answered elsewhere (tests)
  std::function<void(bool, std::string)> sink;  // set for captured responders
  // A reply never used is handed to the main thread to be released there.
  ~ResponderState();
};

}  // namespace kestrune::shell::detail
