// Answering a page call once, from any thread: the answer goes to the main thread, where the
// backend's reply delivers it.
#include <nlohmann/json.hpp>
#include <utility>

#include "app_core.hpp"
#include "responder_state.hpp"

namespace kestrune::shell {

using detail::CallReply;
using detail::ResponderState;

namespace {

bool claim(const std::shared_ptr<ResponderState>& st) {
  if (!st) return false;
  std::lock_guard lock(st->mu);
  if (st->answered) return false;
  st->answered = true;
  return true;
}

// Delivers one answer to the page: "1" + JSON or "0" + reason, on the main thread.
void answer(const std::shared_ptr<ResponderState>& st, bool ok, std::string text) {
  std::unique_ptr<CallReply> reply;
  std::function<void(bool, std::string)> sink;
  {
    std::lock_guard lock(st->mu);
    reply = std::move(st->reply);
    sink = std::move(st->sink);
  }
  if (sink) sink(ok, text);
  if (!reply) return;
  // The reply is released where the delivery runs, never on the answering thread.
  auto deliver = [to = std::shared_ptr<CallReply>(std::move(reply)), ok, text = std::move(text)] {
    std::string message = (ok ? "1" : "0") + text;
    to->deliver(message);
  };
  if (detail::on_main_loop()) {
    deliver();
  } else {
    detail::post_to_main_always(std::move(deliver));
  }
}

}  // namespace

ResponderState::~ResponderState() {
  if (!reply || detail::on_main_loop()) return;
  detail::post_to_main_always([unused = std::shared_ptr<CallReply>(std::move(reply))] {});
}

Responder Responder::capture(std::function<void(bool resolved, std::string text)> sink) {
  auto st = std::make_shared<ResponderState>();
  st->sink = std::move(sink);
  return Responder(std::move(st));
}

bool Responder::resolve(std::string json_text) const {
  if (!claim(state_)) return false;
  if (!nlohmann::json::accept(json_text)) {
    answer(state_, false, "the command answered with text that is not JSON");
  } else {
    answer(state_, true, std::move(json_text));
  }
  return true;
}

bool Responder::reject(std::string text) const {
  if (!claim(state_)) return false;
  answer(state_, false, std::move(text));
  return true;
}

bool Responder::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->answered;
}

}  // namespace kestrune::shell
