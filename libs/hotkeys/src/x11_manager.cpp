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
#include <optional>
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
// The keys that are down, as the server answers XQueryKeymap (all up on a dead connection).
struct KeysDown {
  char bits[32] = {};
  bool down(unsigned keycode) const { return keycode < 256 && ((bits[keycode / 8] >> (keycode % 8)) & 1); }
};

KeysDown query_keys_down(Connection& connection) {
  KeysDown keys;
  if (connection.dead()) return keys;
  XQueryKeymap(connection.display(), keys.bits);
  if (connection.dead()) return KeysDown{};
  return keys;
}

// The watcher threads ask the server whether a key is still down over a second connection,
// shared by them and used under a mutex.
class KeyStateProbe {
 public:
  explicit KeyStateProbe(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // Where tell_up() sends its notes: the manager's window, and the message type it knows them by.
  void address(Window window, Atom type) {
    window_ = window;
    type_ = type;
  }

  bool is_down(unsigned keycode) {
    std::lock_guard lock(mutex_);
    return query_keys_down(*connection_).down(keycode);
  }

  // Tells the manager, in its own stream of events, that the watcher `serial` saw its key up.
  // The server puts the note after every event it sent the manager before, so a repeat of the
  // key that the manager has not read yet stays a repeat. False when no note could go out.
  bool tell_up(unsigned keycode, unsigned long serial) {
    std::lock_guard lock(mutex_);
    if (connection_->dead() || window_ == 0) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = type_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(keycode);
    ev.xclient.data.l[1] = static_cast<long>(serial);
    // No mask: the event goes to the client that made the window, the manager.
    if (!XSendEvent(connection_->display(), window_, False, NoEventMask, &ev)) return false;
    XFlush(connection_->display());
    return !connection_->dead();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  Window window_ = 0;
  Atom type_ = 0;
};

// One thread per key held down, owned here: each looks every 50 ms until its key is up and then
// sends the release of the press it followed. They are the manager's view of which keys are
// down: a key is held until a release of it came to the manager, or the manager has read its
// watcher's note that it is up (in the stream of events, after the repeats sent before it). A
// release that went to another client (the key was pressed under another key's grab and let go
// after it, or before our grab of it) is seen by the watcher all the same.
// stop_and_join() wakes them all and waits for them (no release is sent).
class KeyWatchers {
 public:
  explicit KeyWatchers(KeyStateProbe& probe) : probe_(probe) {}
  ~KeyWatchers() { stop_and_join(); }

  // True while the key counts as down since its last press.
  bool held(unsigned keycode) const {
    return std::any_of(watchers_.begin(), watchers_.end(), [keycode](const auto& w) {
      return w->keycode == keycode && !w->up.load();
    });
  }

  // A release of the key reached the manager: it is up, whatever its watcher saw so far.
  void released(unsigned keycode) {
    for (auto& w : watchers_) {
      if (w->keycode == keycode) w->up.store(true);
    }
  }

  // The manager read the note of the watcher `serial`: its key is up. A later watcher of the same
  // key (the release came first, then a new press) is not touched.
  void seen_up(unsigned keycode, unsigned long serial) {
    for (auto& w : watchers_) {
      if (w->keycode == keycode && w->serial == serial) w->up.store(true);
    }
  }

  // Watches a key just pressed, whose release goes out under `id`; or, with no id, a key that
  // was down before we could see its press, whose release is no one's. False when no thread
  // could be started.
  bool watch(unsigned keycode, std::optional<std::uint32_t> id) {
    reap();
    auto w = std::make_unique<Watcher>();
    w->keycode = keycode;
    w->serial = ++serials_;
    Watcher* raw = w.get();
    try {
      w->thread = std::thread([this, raw, id] { run(*raw, id); });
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
    unsigned keycode = 0;
    unsigned long serial = 0;
    std::atomic<bool> up{false};  // set by the manager (a release, the watcher's note), or by a watcher without a note
    std::atomic<bool> done{false};
  };

  void run(Watcher& self, std::optional<std::uint32_t> id) {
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
      if (!probe_.is_down(self.keycode)) {
        // Without a note the manager could not order the key's end among its events: up at once.
        if (!probe_.tell_up(self.keycode, self.serial)) self.up.store(true);
        if (id) send_hotkey_event({*id, HotKeyState::Released});
        break;
      }
    }
    self.done.store(true);
  }

  // Joins the watchers whose key is up again, so that the list stays short.
  void reap() {
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if ((*it)->done.load() && (*it)->up.load()) {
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
  unsigned long serials_ = 0;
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
    key_up_ = XInternAtom(dpy_, "_KESTRUNE_HOTKEYS_KEY_UP", False);
    probe_.address(window_, key_up_);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    // Xlib speaks XKB, and the server then tells a change of the keyboard or modifier map only
    // to who asks for it (Xlib passes it on as MappingNotify as well).
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      const unsigned long changes = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, changes, changes);
    } else {
      xkb_event_ = -1;
    }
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

  base::Result<void, std::string> register_hotkey(const HotKey& hotkey) override {
    const std::string already = std::string(kAlreadyRegistered) + debug_hotkey(hotkey);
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
    const KeysDown before = query_keys_down(*connection_);
    grab(reg);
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
    hold_keys_down(reg.keycodes, before);
    regs_.push_back(std::move(reg));
    return {};
  }

  base::Result<void, std::string> unregister_hotkey(std::uint32_t id) override {
    auto it = std::find_if(regs_.begin(), regs_.end(), [id](const Registration& r) { return r.hotkey.id == id; });
    if (it == regs_.end()) return std::string("hotkey ") + std::to_string(id) + " is not registered";
    if (connected()) {
      ungrab(*it);
      XSync(dpy_, False);
      sink_.first_error = Success;
    }
    regs_.erase(it);
    return {};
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
        watchers_.released(ev.xkey.keycode);
      } else if (ev.type == ClientMessage && key_up_ != 0 && ev.xclient.message_type == key_up_) {
        watchers_.seen_up(static_cast<unsigned>(ev.xclient.data.l[0]), static_cast<unsigned long>(ev.xclient.data.l[1]));
      } else if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request == MappingModifier || ev.xmapping.request == MappingKeyboard) regrab_all();
      } else if (xkb_event_ >= 0 && ev.type == xkb_event_) {
        const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
        if (xkb.any.xkb_type == XkbMapNotify || xkb.any.xkb_type == XkbNewKeyboardNotify) regrab_all();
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
    std::vector<unsigned> locks;  // the lock combinations it was grabbed with
  };

  // The combination on each of its keycodes, once bare and once with each combination of the
  // locks, so that no lock state keeps a press from us.
  void grab(Registration& r) {
    r.locks = masks_.lock_combinations();
    for (unsigned kc : r.keycodes) {
      for (unsigned extra : r.locks) {
        XGrabKey(dpy_, static_cast<int>(kc), r.mask | extra, root_, False, GrabModeAsync, GrabModeAsync);
      }
    }
  }

  void ungrab(const Registration& r) {
    for (unsigned kc : r.keycodes) {
      for (unsigned extra : r.locks) XUngrabKey(dpy_, static_cast<int>(kc), r.mask | extra, root_);
    }
  }

  // The keyboard or modifier map changed (a lock mapped as a modifier, keys moved): every
  // registration whose grabs differ on the new map is grabbed anew. A combination that another
  // client holds on the new map stays ungrabbed; the rest of the registration still works.
  void regrab_all() {
    masks_ = x11::modifier_masks(dpy_);
    const std::vector<unsigned> locks = masks_.lock_combinations();
    std::optional<KeysDown> before;  // the keys down before the first new grab
    std::vector<unsigned> grabbed;    // the keycodes grabbed anew
    for (auto& r : regs_) {
      const unsigned mask = x11::x_mask(r.hotkey.mods, masks_);
      std::vector<unsigned> codes = x11::keycodes_for(dpy_, r.hotkey.key);
      if (codes.empty()) codes = r.keycodes;
      if (mask == r.mask && codes == r.keycodes && locks == r.locks) continue;
      if (!before) before = query_keys_down(*connection_);
      ungrab(r);
      r.mask = mask;
      r.keycodes = std::move(codes);
      grab(r);
      grabbed.insert(grabbed.end(), r.keycodes.begin(), r.keycodes.end());
    }
    if (grabbed.empty()) return;
    XSync(dpy_, False);
    sink_.first_error = Success;
    hold_keys_down(grabbed, *before);
  }

  // A key that is down when we grab it went down before its press could reach us (the pedal held
  // while the service starts or restarts): the server's auto-repeat of it would come to us as a
  // press. It counts as held until it is seen up. `before` is how the keys stood just before the
  // grab: a key that went down after that look and whose press already came to us under the new
  // grab is a press of its own, left to on_press.
  void hold_keys_down(const std::vector<unsigned>& keycodes, const KeysDown& before) {
    const KeysDown now = query_keys_down(*connection_);
    for (unsigned kc : keycodes) {
      if (!now.down(kc) || watchers_.held(kc)) continue;
      if (!before.down(kc) && press_queued(kc)) continue;
      // Without a watcher the key's repeats are taken as presses, as before.
      (void)watchers_.watch(kc, std::nullopt);
    }
  }

  // Whether a press of the key is among the events that Xlib has already read: those the server
  // sent before its answer to our last request. Nothing more is read from the connection for it.
  bool press_queued(unsigned keycode) {
    struct Look {
      unsigned keycode;
      int left;
      bool found;
    } look{keycode, XEventsQueued(dpy_, QueuedAlready), false};
    if (look.left <= 0) return false;
    XEvent ev;
    // The predicate sees the queue in order and takes nothing; events read after those already
    // queued are not counted.
    XCheckIfEvent(
        dpy_, &ev,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto& l = *reinterpret_cast<Look*>(arg);
          if (l.left > 0) {
            --l.left;
            if (e->type == KeyPress && e->xkey.keycode == l.keycode) l.found = true;
          }
          return False;
        },
        reinterpret_cast<XPointer>(&look));
    return look.found;
  }

  void on_press(const XKeyEvent& key) {
    const unsigned ignored = masks_.locks() | Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
    const unsigned state = key.state & ~ignored;
    for (auto& r : regs_) {
      if (r.mask != state) continue;
      if (std::find(r.keycodes.begin(), r.keycodes.end(), key.keycode) == r.keycodes.end()) continue;
      // Auto-repeat of a key still down, also of one that was down before we grabbed it; a key
      // let go and pressed again is a new press, also when its release went to another client.
      if (watchers_.held(key.keycode)) return;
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
  int xkb_event_ = -1;  // the XKB extension's event code, -1 without it
  Atom key_up_ = 0;     // the type of the key watchers' notes
  std::vector<Registration> regs_;
};

}  // namespace

base::Result<std::unique_ptr<HotkeyManager>, std::string> create_hotkey_manager() {
  auto main = Connection::open();
  if (!main) return std::move(main).error();
  auto query = Connection::open();
  if (!query) return std::move(query).error();
  return std::unique_ptr<HotkeyManager>(
      std::make_unique<X11HotkeyManager>(std::move(main).value(), std::move(query).value()));
}

}  // namespace kestrune::hotkeys
