#pragma once
// Wakes a thread that waits in HotkeyManager::wait. Any thread may notify; once notified, the
// signal stays set (one signal per run of a waiting thread).
namespace kestrune::hotkeys {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void notify();
  bool notified() const;

  // Linux: an eventfd that reads as ready once notified; -1 when none could be made, and
  // waiters then look again every few milliseconds instead.
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace kestrune::hotkeys
