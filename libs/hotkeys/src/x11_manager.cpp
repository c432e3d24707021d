// X11 backend of the hotkey facility: passive key grabs on the root window of a connection of
// the manager's own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrune/hotkeys/events.hpp"
#include "kestrune/hotkeys/manager.hpp"
#include "x11_connection.hpp"
#include "x11_keymap.hpp"

namespace kestrune::hotkeys {
namespace {

using x11::Connection;
using x11::ensure_handlers;
using x11::ErrorSink;

std::string lost_text() { return "X connection lost (os error " + std::to_string(EPIPE) + ")"; }

std::string x_error_text(Display* dpy, int code) {
  char buf[256] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return std::string(buf) + " (X error " + std::to_string(code) + ")";
}

// ---- key state ------------------------------------------------------------------------------
// The watcher threads ask the server whether a key is still down over a second connection,
// shared by them and used under a mutex.
class KeyStateProbe {
 public:
  explicit KeyStateProbe(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  bool is_down(unsigned keycode) {
    std::lock_guard lock(mutex_);
    if (connection_->dead()) return false;
    char keys[32] = {};
    XQueryKeymap(connection_->display(), keys);
    if (connection_->dead()) return false;
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

// One thread per held key, owned here: each looks every 50 ms until its key is up and then
// sends the release. stop_and_join() wakes them all and waits for them (no release is sent).
class KeyWatchers {
 public:
  explicit KeyWatchers(KeyStateProbe& probe) : probe_(probe) {}
  ~KeyWatchers() { stop_and_join(); }

  // False when no thread could be started.
  bool watch(unsigned keycode, std::uint32_t id) {
    reap();
    auto w = std::make_unique<Watcher>();
    Watcher* raw = w.get();
    try {
      w->thread = std::thread([this, raw, keycode, id] { run(*raw, keycode, id); });
    } catch (const std::system_error&) {
      return false;
    }
    watchers_.push_back(std::move(w));
    return true;
  }

  void stop_and_join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : watchers_) w->thread.join();
    watchers_.clear();
  }

 private:
  struct Watcher {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void run(Watcher& self, unsigned keycode, std::uint32_t id) {
    // The probe's requests to a display that went away must fail, not end the host with SIGPIPE.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) break;
      }
      if (!probe_.is_down(keycode)) {
        send_hotkey_event({id, HotKeyState::Released});
        break;
      }
    }
    self.done.store(true);
  }

  // Joins the watchers whose key is up again, so that the list stays short.
  void reap() {
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  KeyStateProbe& probe_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

// ---- the manager ----------------------------------------------------------------------------

class X11HotkeyManager final : public HotkeyManager {
 public:
  X11HotkeyManager(std::unique_ptr<Connection> main, std::unique_ptr<Connection> query)
      : connection_(std::move(main)),
        dpy_(connection_->display()),
        sink_(connection_->errors()),
        probe_(std::move(query)),
        watchers_(probe_) {
    root_ = DefaultRootWindow(dpy_);
    // A window of our own that is never mapped: it names the facility's client.
    window_ = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    std::string name = std::string(kFacilityId) + "_app";
    XClassHint hint;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(dpy_, window_, &hint);
    XStoreName(dpy_, window_, name.c_str());
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    masks_ = x11::modifier_masks(dpy_);
    XSelectInput(dpy_, root_, 0);
    XSync(dpy_, False);
  }

  ~X11HotkeyManager() override {
    watchers_.stop_and_join();
    if (connected()) {
      for (const auto& r : regs_) ungrab(r);
      XDestroyWindow(dpy_, window_);
      XSync(dpy_, False);
    }
    // The members go in reverse order: the watchers (joined), the probe's connection, ours.
  }

  bool connected() const override { return !connection_->dead(); }

  std::optional<std::string> register_hotkey(const HotKey& hotkey) override {
    const std::string already = "HotKey already registered: " + debug_hotkey(hotkey);
    for (const auto& r : regs_) {
      if (r.hotkey.key == hotkey.key && r.hotkey.mods == hotkey.mods) return already;
    }
    if (!connected()) return lost_text();
    Registration reg;
    reg.hotkey = hotkey;
    reg.mask = x11::x_mask(hotkey.mods, masks_);
    reg.keycodes = x11::keycodes_for(dpy_, hotkey.key);
    if (reg.keycodes.empty()) {
      return std::string("no keycode carries ") + key_code_name(hotkey.key) + " on this keymap";
    }
    ensure_handlers();
    sink_.first_error = Success;
    for (unsigned kc : reg.keycodes) {
      for (unsigned extra : lock_combinations()) {
        XGrabKey(dpy_, static_cast<int>(kc), reg.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
      }
    }
    XSync(dpy_, False);
    const int err = sink_.first_error;
    if (err != Success || !connected()) {
      // Our own grabs of this combination go again; another client's stay untouched.
      if (connected()) {
        ungrab(reg);
        XSync(dpy_, False);
      }
      sink_.first_error = Success;
      if (!connected()) return lost_text();
      if (err == BadAccess) return already;
      return x_error_text(dpy_, err);
    }
    regs_.push_back(std::move(reg));
    return std::nullopt;
  }

  std::optional<std::string> unregister_hotkey(std::uint32_t id) override {
    auto it = std::find_if(regs_.begin(), regs_.end(), [id](const Registration& r) { return r.hotkey.id == id; });
    if (it == regs_.end()) return std::string("hotkey ") + std::to_string(id) + " is not registered";
    if (connected()) {
      ungrab(*it);
      XSync(dpy_, False);
      sink_.first_error = Success;
    }
    regs_.erase(it);
    return std::nullopt;
  }

  void pump() override {
    // XPending flushes our requests and reads what has arrived without blocking; once it gives
    // 0 neither Xlib nor the socket's buffer holds an event that wait() would miss.
    while (connected() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) {
        on_press(ev.xkey);
      } else if (ev.type == KeyRelease) {
        // Without detectable auto-repeat a held key shows as release and press at one moment.
        if (XPending(dpy_) > 0) {
          XEvent next;
          XPeekEvent(dpy_, &next);
          if (next.type == KeyPress && next.xkey.keycode == ev.xkey.keycode && next.xkey.time == ev.xkey.time) {
            XNextEvent(dpy_, &next);
            continue;
          }
        }
        for (auto& r : regs_) {
          if (r.down && r.down_keycode == ev.xkey.keycode) r.down = false;
        }
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      }
    }
  }

  void wait(const StopSignal& stop) override {
    if (!connected() || stop.notified()) return;
    if (XEventsQueued(dpy_, QueuedAfterFlush) > 0 || !connected()) return;
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop.native_handle(), POLLIN, 0}};
    // Without an eventfd the stop is seen within a few milliseconds instead.
    const bool have_stop = stop.native_handle() >= 0;
    while (poll(fds, have_stop ? 2 : 1, have_stop ? -1 : 8) < 0 && errno == EINTR) {
    }
  }

 private:
  struct Registration {
    HotKey hotkey;
    unsigned mask = 0;
    std::vector<unsigned> keycodes;
    bool down = false;
    unsigned down_keycode = 0;
  };

  std::vector<unsigned> lock_combinations() const {
    std::vector<unsigned> c{0u, static_cast<unsigned>(LockMask)};
    if (masks_.num_lock != 0) {
      c.push_back(masks_.num_lock);
      c.push_back(masks_.num_lock | LockMask);
    }
    return c;
  }

  void ungrab(const Registration& r) {
    for (unsigned kc : r.keycodes) {
      for (unsigned extra : lock_combinations()) XUngrabKey(dpy_, static_cast<int>(kc), r.mask | extra, root_);
    }
  }

  void on_press(const XKeyEvent& key) {
    const unsigned ignored = LockMask | masks_.num_lock | Button1Mask | Button2Mask | Button3Mask |
                             Button4Mask | Button5Mask;
    const unsigned state = key.state & ~ignored;
    for (auto& r : regs_) {
      if (r.mask != state) continue;
      if (std::find(r.keycodes.begin(), r.keycodes.end(), key.keycode) == r.keycodes.end()) continue;
      if (r.down) return;  // auto-repeat of a held key
      r.down = true;
      r.down_keycode = key.keycode;
      send_hotkey_event({r.hotkey.id, HotKeyState::Pressed});
      if (!watchers_.watch(key.keycode, r.hotkey.id)) send_hotkey_event({r.hotkey.id, HotKeyState::Released});
      return;
    }
  }

  std::unique_ptr<Connection> connection_;
  Display* dpy_;
  ErrorSink& sink_;
  KeyStateProbe probe_;
  KeyWatchers watchers_;
  Window root_ = 0;
  Window window_ = 0;
  x11::ModifierMasks masks_;
  std::vector<Registration> regs_;
};

}  // namespace

std::unique_ptr<HotkeyManager> create_hotkey_manager(std::string& error) {
  auto main = Connection::open(error);
  if (!main) return nullptr;
  auto query = Connection::open(error);
  if (!query) return nullptr;
  return std::make_unique<X11HotkeyManager>(std::move(main), std::move(query));
}

}  // namespace kestrune::hotkeys
