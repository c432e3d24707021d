// The X11 hotkey facility against a real X server, with real key events sent through XTEST.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/hotkeys/events.hpp"
#include "kestrune/hotkeys/manager.hpp"
#include "kestrune/hotkeys/stop_signal.hpp"
#include "kestrune/test_support/x_server.hpp"
#include "kestrune/hotkeys/xtest.hpp"

#include "kestrune/test_support/x_display.hpp"  // last: X.h defines None
#include <X11/XKBlib.h>

namespace kh = kestrune::hotkeys;
using namespace std::chrono_literals;
using kh::HotKeyState;
using Key = kh::KeyCode;  // X11 has a KeyCode of its own
using kh::ModifierFlags;
using kestrune::test_support::ends_within_bound;
using kestrune::test_support::kHangBound;

namespace {

struct Collected {
  std::vector<kh::HotKeyEvent> events;
  int presses(std::uint32_t id) const {
    int n = 0;
    for (auto& e : events) n += e.id == id && e.state == HotKeyState::Pressed;
    return n;
  }
  int releases(std::uint32_t id) const {
    int n = 0;
    for (auto& e : events) n += e.id == id && e.state == HotKeyState::Released;
    return n;
  }
};

// Pumps the manager for the given time and collects every event of the queue.
Collected pump_for(kh::HotkeyManager& m, std::chrono::milliseconds span) {
  Collected c;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    m.pump();
    while (auto e = kh::try_recv_hotkey_event()) c.events.push_back(*e);
    std::this_thread::sleep_for(5ms);
  }
  return c;
}

// Pumps the manager and collects the queue's events until `done` holds for them; the bound is
// only a safety net.
template <class Done>
Collected pump_until(kh::HotkeyManager& m, Done done, std::chrono::milliseconds bound = 5000ms) {
  Collected c;
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done(c) && std::chrono::steady_clock::now() < end) {
    m.pump();
    while (auto e = kh::try_recv_hotkey_event()) c.events.push_back(*e);
    if (!done(c)) std::this_thread::sleep_for(2ms);
  }
  return c;
}

auto presses_of(std::uint32_t id, int n) {
  return [id, n](const Collected& c) { return c.presses(id) >= n; };
}
auto releases_of(std::uint32_t id, int n) {
  return [id, n](const Collected& c) { return c.releases(id) >= n; };
}

// Managers join their key watchers, so nothing is left to arrive from an earlier test.
void drain_queue() {
  while (kh::try_recv_hotkey_event()) {
  }
}

class HotkeysX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    ASSERT_TRUE(keyboard.ok()) << keyboard.error();
    drain_queue();
  }
  std::unique_ptr<kh::HotkeyManager> make() {
    auto m = kh::create_hotkey_manager();
    EXPECT_TRUE(m) << m.error();
    return m ? std::move(m).value() : nullptr;
  }
  kh::XTestKeyboard keyboard;
};

TEST(HotkeyText, DebugRenderingNamesModifiersKeyAndId) {
  EXPECT_EQ(kh::debug_hotkey({ModifierFlags::alt(), Key::Digit4, 65545}),
            "HotKey { mods: Modifiers(ALT), key: Digit4, id: 65545 }");
  EXPECT_EQ(kh::debug_hotkey({ModifierFlags::control() | ModifierFlags::shift(), Key::F13, 7}),
            "HotKey { mods: Modifiers(CONTROL | SHIFT), key: F13, id: 7 }");
  EXPECT_EQ(kh::debug_modifiers(ModifierFlags::empty()), "Modifiers(empty)");
  EXPECT_STREQ(kh::key_code_name(Key::Numpad5), "Numpad5");
}

TEST(HotkeyQueue, KeepsOrderAndTellsEmpty) {
  drain_queue();
  kh::send_hotkey_event({1, HotKeyState::Pressed});
  kh::send_hotkey_event({1, HotKeyState::Released});
  EXPECT_EQ(kh::try_recv_hotkey_event(), (kh::HotKeyEvent{1, HotKeyState::Pressed}));
  EXPECT_EQ(kh::try_recv_hotkey_event(), (kh::HotKeyEvent{1, HotKeyState::Released}));
  EXPECT_EQ(kh::try_recv_hotkey_event(), std::nullopt);
}

TEST_F(HotkeysX11, PressGivesPressThenReleaseAfterKeyIsUp) {
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 100}));
  keyboard.press(ModifierFlags::alt(), Key::Digit4);
  auto held = pump_until(*m, presses_of(100, 1));
  EXPECT_EQ(held.presses(100), 1);
  EXPECT_EQ(held.releases(100), 0) << "released while the key is still down";
  keyboard.release(ModifierFlags::alt(), Key::Digit4);
  auto after = pump_until(*m, releases_of(100, 1));
  EXPECT_EQ(after.presses(100), 0);
  EXPECT_EQ(after.releases(100), 1);
}

TEST_F(HotkeysX11, KeyWithoutItsModifierOrWithAnotherIsNotTaken) {
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit5, 101}));
  keyboard.tap(ModifierFlags::empty(), Key::Digit5);
  keyboard.tap(ModifierFlags::control(), Key::Digit5);
  keyboard.tap(ModifierFlags::alt() | ModifierFlags::shift(), Key::Digit5);
  // Events come in order: once the right combination's press is in, the others were not taken.
  keyboard.tap(ModifierFlags::alt(), Key::Digit5);
  EXPECT_EQ(pump_until(*m, presses_of(101, 1)).presses(101), 1);
}

TEST_F(HotkeysX11, HeldKeyGivesOnePress) {
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit2, 102}));
  keyboard.press(ModifierFlags::alt(), Key::Digit2);
  auto held = pump_for(*m, 1500ms);  // well past the server's auto-repeat delay
  keyboard.release(ModifierFlags::alt(), Key::Digit2);
  auto after = pump_until(*m, releases_of(102, 1));
  EXPECT_EQ(held.presses(102) + after.presses(102), 1);
  EXPECT_EQ(after.releases(102), 1);
}

// The thread that pumps the manager may be late (a busy machine): the server's last repeats of a
// held key are still unread when the key comes up and its watcher has seen it up and sent the
// release. Read after that, they are repeats all the same: the key gave one press.
TEST_F(HotkeysX11, HeldKeyWhoseLastRepeatsAreReadLateGivesOnePress) {
  const auto alt = ModifierFlags::alt();
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({alt, Key::Digit2, 60}));
  ASSERT_TRUE(m->register_hotkey({alt, Key::Digit3, 61}));
  keyboard.press(alt, Key::Digit2);
  Collected got = pump_for(*m, 1000ms);  // past the server's auto-repeat delay
  ASSERT_EQ(got.presses(60), 1);
  std::this_thread::sleep_for(200ms);  // the late thread: repeats pile up unread
  keyboard.release(alt, Key::Digit2);
  // Still unread, until the watcher has sent the release.
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (got.releases(60) == 0 && std::chrono::steady_clock::now() < until) {
    while (auto e = kh::try_recv_hotkey_event()) got.events.push_back(*e);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(got.releases(60), 1);
  keyboard.tap(alt, Key::Digit3);
  Collected marker = pump_until(*m, presses_of(61, 1));
  EXPECT_EQ(marker.presses(61), 1);
  EXPECT_EQ(got.presses(60) + marker.presses(60), 1) << "a repeat read late pressed anew";
}

// A key that is already down when a manager grabs it (the pedal held while its service starts,
// or while it restarts and an earlier manager had taken the press) gives no press while it stays
// down, auto-repeat included; once it is up, it presses as any key does.
TEST_F(HotkeysX11, KeyAlreadyDownAtTheGrabIsHeldUntilItIsUp) {
  struct Case {
    const char* name;
    bool earlier_manager;  // one that took the press and is gone 0.3 s later
  };
  const Case cases[] = {{"down before any manager", false}, {"down across a new manager", true}};
  const auto alt = ModifierFlags::alt();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain_queue();
    std::unique_ptr<kh::HotkeyManager> earlier;
    if (c.earlier_manager) {
      earlier = make();
      ASSERT_TRUE(earlier->register_hotkey({alt, Key::Digit5, 50}));
    }
    keyboard.press(alt, Key::Digit5);
    if (earlier) {
      EXPECT_EQ(pump_until(*earlier, presses_of(50, 1)).presses(50), 1);
      std::this_thread::sleep_for(300ms);
      earlier.reset();
    }
    auto m = make();
    ASSERT_TRUE(m->register_hotkey({alt, Key::Digit5, 51}));
    ASSERT_TRUE(m->register_hotkey({alt, Key::Digit3, 52}));
    Collected got = pump_for(*m, 1500ms);  // still down, well past the server's auto-repeat delay
    keyboard.release(alt, Key::Digit5);
    // Events come in order: once the marker's press is in, the held key gave all it would.
    keyboard.tap(alt, Key::Digit3);
    Collected marker = pump_until(*m, presses_of(52, 1));
    EXPECT_EQ(marker.presses(52), 1);
    EXPECT_EQ(got.presses(51) + marker.presses(51), 0) << "a key down before its grab pressed";

    keyboard.tap(alt, Key::Digit5);
    EXPECT_EQ(pump_until(*m, presses_of(51, 1)).presses(51), 1) << "the next press of the key is lost";
  }
}

TEST_F(HotkeysX11, BareKeysAndLockStatesStillMatch) {
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::empty(), Key::Digit3, 103}));
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Numpad4, 104}));
  keyboard.tap(ModifierFlags::empty(), Key::Digit3);
  EXPECT_EQ(pump_until(*m, presses_of(103, 1)).presses(103), 1);
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    keyboard.tap_keysym(lock);  // on
    keyboard.tap(ModifierFlags::empty(), Key::Digit3);
    keyboard.tap(ModifierFlags::alt(), Key::Numpad4);
    auto c = pump_until(*m, [](const Collected& got) { return got.presses(103) >= 1 && got.presses(104) >= 1; });
    keyboard.tap_keysym(lock);  // off again
    EXPECT_EQ(c.presses(103), 1);
    EXPECT_EQ(c.presses(104), 1);
  }
}

// A pedal that rolls from one switch to the next (xdotool keydown alt keydown 5 sleep 0.15
// keydown 4 sleep 0.15 keyup 5 ...): 4 goes down under the grab of Alt+5 and comes up after it
// ended, so its release goes to the focused window. The next Alt+4 is a new press all the
// same; 4 held on long enough to auto-repeat is still one press.
TEST_F(HotkeysX11, KeyReleasedElsewhereAfterAnOverlapPressesAgain) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;  // 4 alone, after 5 came up
  };
  const Case cases[] = {{"4 let go at once", 150ms}, {"4 held on, auto-repeating", 1500ms}};
  const auto alt = ModifierFlags::alt();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make();
    ASSERT_TRUE(m->register_hotkey({alt, Key::Digit4, 4}));
    ASSERT_TRUE(m->register_hotkey({alt, Key::Digit5, 5}));
    Collected got;
    auto keep = [&got](const Collected& more) { got.events.insert(got.events.end(), more.events.begin(), more.events.end()); };
    keyboard.press(alt, Key::Digit5);
    keep(pump_for(*m, 150ms));
    keyboard.press(ModifierFlags::empty(), Key::Digit4);
    keep(pump_for(*m, 150ms));
    keyboard.release(ModifierFlags::empty(), Key::Digit5);
    keep(pump_for(*m, c.held));
    keyboard.release(alt, Key::Digit4);
    keep(pump_for(*m, 1500ms));
    EXPECT_EQ(got.presses(5), 1);
    EXPECT_EQ(got.presses(4), 1) << "4 went down once";

    keyboard.tap(alt, Key::Digit4);
    keep(pump_until(*m, presses_of(4, 1)));
    keep(pump_for(*m, 100ms));
    EXPECT_EQ(got.presses(4), 2) << "the clean press after the overlap";
  }
}

// The modifier map with ScrollLock on mod3 (xmodmap -e "add mod3 = Scroll_Lock") for the life
// of the object; the map as it was, and every lock off, afterwards.
class ScrollLockAsMod3 {
 public:
  ScrollLockAsMod3() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    scroll_ = XKeysymToKeycode(dpy_, XStringToKeysym("Scroll_Lock"));
    if (scroll_ == 0) return;
    saved_ = XGetModifierMapping(dpy_);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    map = XInsertModifiermapEntry(map, static_cast<::KeyCode>(scroll_), Mod3MapIndex);
    ok_ = set(map);
    XFreeModifiermap(map);
  }
  ~ScrollLockAsMod3() {
    if (!dpy_) return;
    if (ok_) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask | Mod2Mask | Mod3Mask, 0);
    if (saved_) {
      set(saved_);
      XFreeModifiermap(saved_);
    }
    XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }
  // The modifiers that are locked on now.
  unsigned locked() {
    XkbStateRec st{};
    XkbGetState(dpy_, XkbUseCoreKbd, &st);
    return st.locked_mods;
  }

 private:
  // A key held down makes the server answer busy for a moment.
  bool set(XModifierKeymap* map) {
    for (int i = 0; i < 50; ++i) {
      const int rc = XSetModifierMapping(dpy_, map);
      XSync(dpy_, False);
      if (rc == MappingSuccess) return true;
      if (rc != MappingBusy) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  Display* dpy_;
  unsigned scroll_ = 0;
  XModifierKeymap* saved_ = nullptr;
  bool ok_ = false;
};

// ScrollLock mapped as a modifier before the manager starts, and while it runs: with ScrollLock
// on, alone and together with CapsLock and NumLock, the keys still press.
TEST_F(HotkeysX11, ScrollLockMappedAsAModifierLosesNoPress) {
  for (const bool mapped_first : {true, false}) {
    SCOPED_TRACE(mapped_first ? "mapped before the start" : "mapped while running");
    std::optional<ScrollLockAsMod3> mapping;
    if (mapped_first) mapping.emplace();
    auto m = make();
    ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 400}));
    ASSERT_TRUE(m->register_hotkey({ModifierFlags::empty(), Key::Digit3, 401}));
    if (!mapped_first) {
      mapping.emplace();
      pump_for(*m, 300ms);  // the manager takes the change before the keys come
    }
    ASSERT_TRUE(mapping->ok()) << "the modifier map could not be changed";
    keyboard.tap_keysym("Scroll_Lock");
    ASSERT_EQ(mapping->locked() & Mod3Mask, static_cast<unsigned>(Mod3Mask)) << "ScrollLock is on";
    for (const bool all_locks : {false, true}) {
      SCOPED_TRACE(all_locks ? "with CapsLock and NumLock" : "ScrollLock alone");
      if (all_locks) {
        keyboard.tap_keysym("Caps_Lock");
        keyboard.tap_keysym("Num_Lock");
      }
      keyboard.tap(ModifierFlags::alt(), Key::Digit4);
      keyboard.tap(ModifierFlags::empty(), Key::Digit3);
      auto c = pump_until(*m, [](const Collected& got) { return got.presses(400) >= 1 && got.presses(401) >= 1; });
      EXPECT_EQ(c.presses(400), 1);
      EXPECT_EQ(c.presses(401), 1);
    }
    mapping.reset();  // every lock off, the map as it was
    pump_for(*m, 100ms);
  }
}

TEST_F(HotkeysX11, FunctionAndNumpadKeysHaveKeycodesAndWork) {
  auto m = make();
  const kh::KeyCode keys[] = {Key::F13, Key::F14, Key::F15, Key::F16, Key::Numpad4, Key::Numpad5};
  std::uint32_t id = 200;
  for (kh::KeyCode k : keys) {
    SCOPED_TRACE(kh::key_code_name(k));
    EXPECT_FALSE(keyboard.keycodes(k).empty());
    ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), k, id}));
    keyboard.tap(ModifierFlags::alt(), k);
    EXPECT_EQ(pump_until(*m, presses_of(id, 1)).presses(id), 1);
    ++id;
  }
}

TEST_F(HotkeysX11, CombinationHeldByAnotherClientIsReported) {
  auto other = make();  // its own connection: another X client
  ASSERT_TRUE(other->register_hotkey({ModifierFlags::alt(), Key::Digit4, 1}));
  auto m = make();
  auto refused = m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 65545});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "HotKey already registered: HotKey { mods: Modifiers(ALT), key: Digit4, id: 65545 }");
  // The failed attempt left the other client's grab in place.
  keyboard.tap(ModifierFlags::alt(), Key::Digit4);
  auto c = pump_until(*other, presses_of(1, 1));
  EXPECT_EQ(c.presses(1), 1);
  EXPECT_EQ(c.presses(65545), 0);
  // Other keys of the same manager still register.
  EXPECT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit5, 65546}));
}

TEST_F(HotkeysX11, SameCombinationTwiceInOneManagerIsReported) {
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 1}));
  auto refused = m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("HotKey already registered: ", 0), 0u);
  keyboard.tap(ModifierFlags::alt(), Key::Digit4);
  auto c = pump_until(*m, presses_of(1, 1));
  EXPECT_EQ(c.presses(1), 1);
  EXPECT_EQ(c.presses(2), 0);
  EXPECT_TRUE(m->unregister_hotkey(1));
  EXPECT_FALSE(m->unregister_hotkey(1)) << "a second unregistration has nothing to release";
}

TEST_F(HotkeysX11, UnregisterAndDestroyLeaveNoGrabBehind) {
  auto other = make();
  {
    auto m = make();
    ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 1}));
    ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit5, 2}));
    ASSERT_TRUE(m->unregister_hotkey(1));
    EXPECT_TRUE(other->register_hotkey({ModifierFlags::alt(), Key::Digit4, 3}));
    EXPECT_FALSE(other->register_hotkey({ModifierFlags::alt(), Key::Digit5, 4}));
  }
  EXPECT_TRUE(other->register_hotkey({ModifierFlags::alt(), Key::Digit5, 4}));
}

// A display that names no server gives the system's text of the failed attempt; an unset one
// says so, and names no error that did not happen.
TEST(HotkeysNoDisplay, NoDisplayIsAnErrorThatSaysWhy) {
  struct Case {
    const char* display;  // nullptr: unset
    const char* starts;
    bool os_error;
  };
  const Case cases[] = {{":4711", "cannot open X display \":4711\": ", true},
                        {nullptr, "cannot open X display (DISPLAY is not set)", false},
                        {"", "cannot open X display (DISPLAY is not set)", false}};
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    if (c.display) setenv("DISPLAY", c.display, 1); else unsetenv("DISPLAY");
    auto m = kh::create_hotkey_manager();
    if (saved) setenv("DISPLAY", keep.c_str(), 1); else unsetenv("DISPLAY");
    EXPECT_FALSE(m);
    const std::string err = m ? std::string() : m.error();
    EXPECT_EQ(err.rfind(c.starts, 0), 0u) << err;
    EXPECT_EQ(err.find("(os error ") != std::string::npos, c.os_error) << err;
  }
}

// A private X server that goes away under the manager must not take the process with it.
TEST(HotkeysDyingServer, LostConnectionDoesNotEndTheProcess) {
  kestrune::test_support::PrivateXServer server;
  if (!server.ok()) GTEST_SKIP() << "Xvfb not available: " << server.error();
  std::unique_ptr<kh::HotkeyManager> m;
  {
    kestrune::test_support::DisplayOverride on(server.name());
    auto made = kh::create_hotkey_manager();
    ASSERT_TRUE(made) << made.error();
    m = std::move(made).value();
  }
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 1}));
  server.kill(SIGTERM);  // a clean shutdown, which removes its lock file
  for (int i = 0; i < 50 && m->connected(); ++i) {
    m->pump();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(m->connected());
  EXPECT_FALSE(m->register_hotkey({ModifierFlags::alt(), Key::Digit5, 2}));
  m.reset();  // closing a dead connection is safe as well
}

// A manager made on another display than $DISPLAY.
kestrune::base::Result<std::unique_ptr<kh::HotkeyManager>, std::string> make_on(const std::string& display) {
  kestrune::test_support::DisplayOverride on(display);
  return kh::create_hotkey_manager();
}

// Whether the server is killed under a held key or with every key up, cleanly or not: the
// manager notices, and destroying it ends at once.
TEST(HotkeysDyingServer, LostServerEndsTheManagerWithOrWithoutAKeyDown) {
  struct Case {
    const char* name;
    bool key_down;
    int signal;
  };
  const Case cases[] = {{"key down, SIGTERM", true, SIGTERM},
                        {"key down, SIGKILL", true, SIGKILL},
                        {"keys up, SIGTERM", false, SIGTERM},
                        {"keys up, SIGKILL", false, SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrune::test_support::PrivateXServer server;
    if (!server.ok()) GTEST_SKIP() << server.error();
    auto made = make_on(server.name());
    ASSERT_TRUE(made) << made.error();
    auto m = std::move(made).value();
    ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit5, 7}));
    kh::XTestKeyboard keyboard(server.name().c_str());
    ASSERT_TRUE(keyboard.ok()) << keyboard.error();
    while (kh::try_recv_hotkey_event()) {
    }
    if (c.key_down) {
      keyboard.press(ModifierFlags::alt(), Key::Digit5);
      ASSERT_EQ(pump_until(*m, presses_of(7, 1)).presses(7), 1) << "the key watcher runs while the key is down";
    }
    server.kill(c.signal);
    pump_until(*m, [&m](const Collected&) { return !m->connected(); });
    EXPECT_FALSE(m->connected());

    std::shared_ptr<kh::HotkeyManager> last(std::move(m));
    ASSERT_TRUE(ends_within_bound([last]() mutable { last.reset(); })) << "destroying the manager hangs";
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// The key watcher belongs to the manager: destroying the manager while the key is still down
// ends and joins it, so nothing of the facility runs on after its owner.
TEST_F(HotkeysX11, DestroyingTheManagerWithAKeyDownLeavesNoThreadBehind) {
  const std::size_t before = thread_count();
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit5, 301}));
  keyboard.press(ModifierFlags::alt(), Key::Digit5);
  ASSERT_EQ(pump_until(*m, presses_of(301, 1)).presses(301), 1);
  EXPECT_GT(thread_count(), before) << "a watcher runs while the key is down";
  m.reset();
  EXPECT_EQ(thread_count(), before);
  keyboard.release(ModifierFlags::alt(), Key::Digit5);
}

// The waiting loop of a hotkey thread: wait() returns for a press, and for the stop signal.
TEST_F(HotkeysX11, WaitReturnsForAPressAndForTheStopSignal) {
  auto m = make();
  ASSERT_TRUE(m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 300}));
  kh::StopSignal stop;
  EXPECT_FALSE(stop.notified());
  std::mutex mutex;
  std::condition_variable cv;
  int presses = 0;
  std::thread loop([&] {
    while (!stop.notified()) {
      m->pump();
      while (auto e = kh::try_recv_hotkey_event()) {
        if (e->id == 300 && e->state == HotKeyState::Pressed) {
          std::lock_guard lock(mutex);
          ++presses;
          cv.notify_all();
        }
      }
      m->wait(stop);
    }
  });
  keyboard.tap(ModifierFlags::alt(), Key::Digit4);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kHangBound, [&] { return presses == 1; })) << "the press did not wake the loop";
  }
  stop.notify();
  EXPECT_TRUE(stop.notified());
  loop.join();  // the stop woke the loop
}

}  // namespace

namespace {

int g_toolkit_errors = 0;
int toolkit_handler(Display*, XErrorEvent*) {
  ++g_toolkit_errors;
  return 0;
}

// A toolkit may swap the process-wide error handler around its own traps and put back an older
// one; the facility still sees its errors and leaves other connections' errors to the toolkit.
TEST_F(HotkeysX11, ErrorHandlerSwappedByAToolkitIsChained) {
  auto holder = make();
  ASSERT_TRUE(holder->register_hotkey({ModifierFlags::alt(), Key::Digit4, 1}));
  auto m = make();
  XErrorHandler before = XSetErrorHandler(&toolkit_handler);
  auto refused = m->register_hotkey({ModifierFlags::alt(), Key::Digit4, 2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("HotKey already registered: ", 0), 0u);
  EXPECT_EQ(g_toolkit_errors, 0);

  // A plain client of the toolkit's: its BadAccess goes to the toolkit's handler.
  Display* plain = XOpenDisplay(nullptr);
  ASSERT_TRUE(plain);
  auto codes = keyboard.keycodes(Key::Digit4);
  XGrabKey(plain, static_cast<int>(codes.front()), Mod1Mask, DefaultRootWindow(plain), False, GrabModeAsync,
           GrabModeAsync);
  XSync(plain, False);
  EXPECT_EQ(g_toolkit_errors, 1);
  XCloseDisplay(plain);
  XSetErrorHandler(before);
}

}  // namespace
