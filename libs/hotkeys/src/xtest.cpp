/*
 * Sends key presses to an X server through the XTEST extension, to drive the hotkey facility with
 * real key events. The constructor opens its own Connection and keeps an error text instead of
 * failing; each method checks ok() first and does nothing on a failed or lost connection. Keys are
 * found through the same keymap lookup the manager grabs with; modifiers go down before the key
 * and come up after it, in reverse order. Each call ends with XSync, so the events have reached
 * the server when it returns.
 */
#include "kestrune/hotkeys/xtest.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "x11_connection.hpp"
#include "x11_keymap.hpp"

namespace kestrune::hotkeys {

struct XTestKeyboard::Impl {
  std::unique_ptr<x11::Connection> connection;  // a lost server neither exits nor blocks
  Display* dpy = nullptr;
};

XTestKeyboard::XTestKeyboard(const char* display) : impl_(std::make_unique<Impl>()) {
  auto opened = x11::Connection::open(display);
  if (!opened) {
    error_ = std::move(opened).error();
    return;
  }
  impl_->connection = std::move(opened).value();
  impl_->dpy = impl_->connection->display();
  int ev = 0, err = 0, major = 0, minor = 0;
  // Without XTEST the keyboard is unusable: dropping the connection and clearing dpy makes ok()
  // false.
  if (!XTestQueryExtension(impl_->dpy, &ev, &err, &major, &minor)) {
    error_ = "no XTEST extension";
    impl_->connection.reset();
    impl_->dpy = nullptr;
  }
}

XTestKeyboard::~XTestKeyboard() = default;

// dpy is null both when opening failed and when XTEST was missing, so the connection is only read
// when it is set.
bool XTestKeyboard::ok() const { return impl_->dpy != nullptr && !impl_->connection->dead(); }

namespace {

std::vector<unsigned> modifier_keycodes(Display* dpy, ModifierFlags mods) {
  std::vector<unsigned> out;
  auto add = [&](ModifierFlags m, KeySym sym) {
    if (mods.contains(m)) {
      // A modifier whose left keysym has no keycode is skipped; the others still go down.
      if (unsigned kc = x11::keycode_of_keysym(dpy, sym)) out.push_back(kc);
    }
  };
  add(ModifierFlags::control(), XK_Control_L);
  add(ModifierFlags::shift(), XK_Shift_L);
  add(ModifierFlags::alt(), XK_Alt_L);
  add(ModifierFlags::super(), XK_Super_L);
  return out;
}

}  // namespace

std::vector<unsigned> XTestKeyboard::keycodes(KeyCode key) const {
  if (!ok()) return {};
  return x11::keycodes_for(impl_->dpy, key);
}

void XTestKeyboard::press(ModifierFlags mods, KeyCode key) {
  if (!ok()) return;
  auto codes = keycodes(key);
  if (codes.empty()) return;
  for (unsigned kc : modifier_keycodes(impl_->dpy, mods)) XTestFakeKeyEvent(impl_->dpy, kc, True, CurrentTime);
  // Only the first keycode is pressed, the lowest, as keycodes_for sorts them.
  XTestFakeKeyEvent(impl_->dpy, codes.front(), True, CurrentTime);
  XSync(impl_->dpy, False);
}

void XTestKeyboard::release(ModifierFlags mods, KeyCode key) {
  if (!ok()) return;
  auto codes = keycodes(key);
  if (codes.empty()) return;
  XTestFakeKeyEvent(impl_->dpy, codes.front(), False, CurrentTime);
  auto mod_codes = modifier_keycodes(impl_->dpy, mods);
  // Reverse order undoes press(): of those held, Super comes up first and Control last.
  for (auto it = mod_codes.rbegin(); it != mod_codes.rend(); ++it) {
    XTestFakeKeyEvent(impl_->dpy, *it, False, CurrentTime);
  }
  XSync(impl_->dpy, False);
}

void XTestKeyboard::tap(ModifierFlags mods, KeyCode key, int hold_ms) {
  press(mods, key);
  // hold_ms is how long key and modifiers stay down between the two synced calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  release(mods, key);
}

void XTestKeyboard::tap_keysym(const char* name) {
  if (!ok()) return;
  unsigned kc = x11::keycode_of_keysym(impl_->dpy, XStringToKeysym(name));
  if (kc == 0) return;
  XTestFakeKeyEvent(impl_->dpy, kc, True, CurrentTime);
  XTestFakeKeyEvent(impl_->dpy, kc, False, CurrentTime);
  XSync(impl_->dpy, False);
}

}  // namespace kestrune::hotkeys
