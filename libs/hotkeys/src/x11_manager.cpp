// X11 backend of the hotkey facility: passive key grabs on the root window of a connection of
// the manager's own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrune/hotkeys/events.hpp"
#include "kestrune/hotkeys/manager.hpp"
#include "x11_keymap.hpp"

namespace kestrune::hotkeys {
namespace {

// ---- errors ---------------------------------------------------------------------------------
// Xlib reports protocol errors through one process-wide handler. Ours records the errors of the
// facility's own connections and hands every other connection's errors to the handler that was
// there before (the toolkit's, or Xlib's default).

struct ErrorSink {
  int first_error = Success;
};

std::mutex g_displays_mutex;
std::vector<std::pair<Display*, ErrorSink*>> g_displays;
std::atomic<XErrorHandler> g_previous_handler{nullptr};
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

bool is_ours(Display* dpy) {
  std::lock_guard lock(g_displays_mutex);
  for (auto& entry : g_displays) {
    if (entry.first == dpy) return true;
  }
  return false;
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
  {
    std::lock_guard lock(g_displays_mutex);
    for (auto& [d, sink] : g_displays) {
      if (d == dpy) {
        if (sink && sink->first_error == Success) sink->first_error = ev->error_code;
        return 0;
      }
    }
  }
  XErrorHandler previous = g_previous_handler.load();
  return previous ? previous(dpy, ev) : 0;
}

// Xlib's default handler ends the process; for our connections return, so that the per-display
// exit handler below only marks the connection dead.
int on_x_io_error(Display* dpy) {
  if (is_ours(dpy)) return 0;
  XIOErrorHandler previous = g_previous_io_handler.load();
  return previous ? previous(dpy) : 0;
}

// Puts our handlers in place, chained to whatever is there. A toolkit that swapped handlers
// around its own error traps may have put back an older one: take ours back each time.
void ensure_handlers() {
  static std::mutex install;
  std::lock_guard lock(install);
  XErrorHandler previous = XSetErrorHandler(&on_x_error);
  if (previous != &on_x_error) g_previous_handler.store(previous);
  XIOErrorHandler previous_io = XSetIOErrorHandler(&on_x_io_error);
  if (previous_io != &on_x_io_error) g_previous_io_handler.store(previous_io);
}

void adopt_display(Display* dpy, ErrorSink* sink) {
  ensure_handlers();
  std::lock_guard lock(g_displays_mutex);
  g_displays.emplace_back(dpy, sink);
}

void forget_display(Display* dpy) {
  std::lock_guard lock(g_displays_mutex);
  g_displays.erase(std::remove_if(g_displays.begin(), g_displays.end(),
                                  [dpy](const auto& p) { return p.first == dpy; }),
                   g_displays.end());
}

// A lost connection must not end the process: mark it dead and return.
void on_io_error_exit(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string x_error_text(Display* dpy, int code) {
  char buf[256] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return std::string(buf) + " (X error " + std::to_string(code) + ")";
}

// ---- key state ------------------------------------------------------------------------------
// The watcher threads ask the server whether a key is still down over a second connection,
// shared by them and used under a mutex; it lives until the last watcher is done.
class KeyStateProbe {
 public:
  explicit KeyStateProbe(Display* dpy) : dpy_(dpy) {
    XSetIOErrorExitHandler(dpy_, &on_io_error_exit, &dead_);
    adopt_display(dpy_, nullptr);
  }
  ~KeyStateProbe() {
    XCloseDisplay(dpy_);  // may itself find the connection lost: still ours until closed
    forget_display(dpy_);
  }
  bool is_down(unsigned keycode) {
    std::lock_guard lock(mutex_);
    if (dead_.load()) return false;
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    if (dead_.load()) return false;
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }

 private:
  std::mutex mutex_;
  Display* dpy_;
  std::atomic<bool> dead_{false};
};

void watch_until_released(std::shared_ptr<KeyStateProbe> probe, unsigned keycode, std::uint32_t id) {
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (probe->is_down(keycode));
  send_hotkey_event({id, HotKeyState::Released});
}

// ---- the manager ----------------------------------------------------------------------------

class X11HotkeyManager final : public HotkeyManager {
 public:
  X11HotkeyManager(Display* dpy, std::shared_ptr<KeyStateProbe> probe) : dpy_(dpy), probe_(std::move(probe)) {
    XSetIOErrorExitHandler(dpy_, &on_io_error_exit, &dead_);
    adopt_display(dpy_, &sink_);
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
    if (!dead_.load()) {
      for (const auto& r : regs_) ungrab(r);
      XDestroyWindow(dpy_, window_);
      XSync(dpy_, False);
    }
    XCloseDisplay(dpy_);  // may itself find the connection lost: still ours until closed
    forget_display(dpy_);
  }

  bool connected() const override { return !dead_.load(); }

  std::optional<std::string> register_hotkey(const HotKey& hotkey) override {
    const std::string already = "HotKey already registered: " + debug_hotkey(hotkey);
    for (const auto& r : regs_) {
      if (r.hotkey.key == hotkey.key && r.hotkey.mods == hotkey.mods) return already;
    }
    if (dead_.load()) return std::string("X connection lost") + " (os error " + std::to_string(EPIPE) + ")";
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
    if (err != Success || dead_.load()) {
      // Our own grabs of this combination go again; another client's stay untouched.
      ungrab(reg);
      XSync(dpy_, False);
      sink_.first_error = Success;
      if (err == BadAccess) return already;
      if (dead_.load()) return std::string("X connection lost") + " (os error " + std::to_string(EPIPE) + ")";
      return x_error_text(dpy_, err);
    }
    regs_.push_back(std::move(reg));
    return std::nullopt;
  }

  std::optional<std::string> unregister_hotkey(std::uint32_t id) override {
    auto it = std::find_if(regs_.begin(), regs_.end(), [id](const Registration& r) { return r.hotkey.id == id; });
    if (it == regs_.end()) return std::string("hotkey ") + std::to_string(id) + " is not registered";
    if (!dead_.load()) {
      ungrab(*it);
      XSync(dpy_, False);
      sink_.first_error = Success;
    }
    regs_.erase(it);
    return std::nullopt;
  }

  void pump() override {
    while (!dead_.load() && XPending(dpy_) > 0) {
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
      try {
        std::thread(watch_until_released, probe_, key.keycode, r.hotkey.id).detach();
      } catch (const std::system_error&) {
        send_hotkey_event({r.hotkey.id, HotKeyState::Released});
      }
      return;
    }
  }

  Display* dpy_;
  std::shared_ptr<KeyStateProbe> probe_;
  Window root_ = 0;
  Window window_ = 0;
  x11::ModifierMasks masks_;
  ErrorSink sink_;
  std::atomic<bool> dead_{false};
  std::vector<Registration> regs_;
};

Display* open_display(std::string& error) {
  const char* name = std::getenv("DISPLAY");
  Display* dpy = nullptr;
  // A server that has just lost its last client resets and turns connections away for a
  // moment: try a few times before giving up.
  for (int attempt = 0; attempt < 5 && !dpy; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    errno = 0;
    dpy = XOpenDisplay(nullptr);
  }
  if (!dpy) {
    const int code = errno != 0 ? errno : ECONNREFUSED;
    const std::string which = name ? "\"" + std::string(name) + "\"" : std::string("(DISPLAY is not set)");
    error = "cannot open X display " + which + ": " + os_error_text(code);
  }
  return dpy;
}

}  // namespace

std::unique_ptr<HotkeyManager> create_hotkey_manager(std::string& error) {
  Display* main = open_display(error);
  if (!main) return nullptr;
  Display* query = open_display(error);
  if (!query) {
    XCloseDisplay(main);
    return nullptr;
  }
  return std::make_unique<X11HotkeyManager>(main, std::make_shared<KeyStateProbe>(query));
}

}  // namespace kestrune::hotkeys
