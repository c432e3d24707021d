#pragma once
// What the tests on a real X display share (gtest only; not for benchmarks). Include it after
// the other headers: X.h defines None.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "kestrune/test_support/scoped_env.hpp"

namespace kestrune::test_support {

// One connection open for the whole run: an X server whose last client leaves resets and
// turns new connections away for a moment.
class KeepServerUp : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("DISPLAY")) dpy_ = XOpenDisplay(nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

 private:
  Display* dpy_ = nullptr;
};
[[maybe_unused]] inline const auto* const kKeepServerUp =
    ::testing::AddGlobalTestEnvironment(new KeepServerUp);

// $DISPLAY names another server for the life of this object.
class DisplayOverride {
 public:
  explicit DisplayOverride(const std::string& name) { env_.set("DISPLAY", name); }

 private:
  ScopedEnv env_;
};

// A hang is for ever; a manager or a stop ends in milliseconds. The bound is only a safety net.
inline constexpr std::chrono::seconds kHangBound{5};

// Runs the work on a thread of its own; true when it ended within the bound. A thread that
// hangs is left behind, so that the test can report it.
inline bool ends_within_bound(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([work = std::move(work), done] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(kHangBound) == std::future_status::ready;
}

}  // namespace kestrune::test_support
