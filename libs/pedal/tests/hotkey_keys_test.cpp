// Key names, modifiers, the hint and the status text.
#include <gtest/gtest.h>

#include "kestrune/pedal/hotkey_keys.hpp"

using namespace kestrune::pedal;

// Names are trimmed of whitespace, Unicode spaces such as U+3000, U+00A0, U+2003 and U+205F
// included, then lower-cased before matching; the last three checks pin the numeric KeyCode values
// of three keys.
TEST(HotkeyKeys, AcceptedNamesAfterTrimmingAndLowerCasing) {
  struct Case {
    const char* name;
    KeyCode key;
  };
  const Case cases[] = {
      {"0", KeyCode::Digit0}, {"4", KeyCode::Digit4},        {"9", KeyCode::Digit9},
      {"kp4", KeyCode::Numpad4}, {"KP5", KeyCode::Numpad5},  {" F13 ", KeyCode::F13},
      {"\t\u3000f16\u00a0\n", KeyCode::F16}, {"\u2003Kp4\u205f", KeyCode::Numpad4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_key(c.name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), c.key);
  }
  EXPECT_EQ(static_cast<unsigned>(parse_key("4").value()), 9u);
  EXPECT_EQ(static_cast<unsigned>(parse_key("kp5").value()), 89u);
  EXPECT_EQ(static_cast<unsigned>(parse_key("f16").value()), 175u);
}

// The error repeats the name after trimming and lower-casing: İ becomes i with a combining dot, a
// blank name leaves nothing after the colon, and a fullwidth digit, kp6, f12 and 10 are not among
// the accepted keys.
TEST(HotkeyKeys, RejectedNamesShowTheTrimmedLowerCasedText) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {" Enter ", "不支持的键: enter"}, {"kp 5", "不支持的键: kp 5"}, {"10", "不支持的键: 10"},
      {"kp6", "不支持的键: kp6"},       {"f12", "不支持的键: f12"},   {"x", "不支持的键: x"},
      {"", "不支持的键: "},             {"   ", "不支持的键: "},      {"İ", "不支持的键: i̇"},
      {"４", "不支持的键: ４"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_key(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Modifier names match without regard to case, and option gives the alt flag but its own hint
// label; a name that matches nothing, including one with a leading space or an empty one, gives
// the alt flag while the hint shows the text as stored; without require_modifier the flags are
// empty and the keys stand bare.
TEST(HotkeyKeys, ModifierFlagsAndHintPrefix) {
  struct Case {
    bool require;
    const char* modifier;
    ModifierFlags flags;
    const char* hint;
  };
  const Case cases[] = {
      {true, "alt", ModifierFlags::alt(), "Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止"},
      {true, "CTRL", ModifierFlags::control(), "Ctrl+4 上一首 · Ctrl+5 下一首 · Ctrl+2 播放/暂停 · Ctrl+3 停止"},
      {true, "Control", ModifierFlags::control(), "Ctrl+4 上一首 · Ctrl+5 下一首 · Ctrl+2 播放/暂停 · Ctrl+3 停止"},
      {true, "shift", ModifierFlags::shift(), "Shift+4 上一首 · Shift+5 下一首 · Shift+2 播放/暂停 · Shift+3 停止"},
      {true, "Windows", ModifierFlags::super(), "Win+4 上一首 · Win+5 下一首 · Win+2 播放/暂停 · Win+3 停止"},
      {true, "super", ModifierFlags::super(), "Win+4 上一首 · Win+5 下一首 · Win+2 播放/暂停 · Win+3 停止"},
      {true, "OPTION", ModifierFlags::alt(), "Option+4 上一首 · Option+5 下一首 · Option+2 播放/暂停 · Option+3 停止"},
      {true, "Hyper", ModifierFlags::alt(), "hyper+4 上一首 · hyper+5 下一首 · hyper+2 播放/暂停 · hyper+3 停止"},
      {true, " ctrl", ModifierFlags::alt(), " ctrl+4 上一首 ·  ctrl+5 下一首 ·  ctrl+2 播放/暂停 ·  ctrl+3 停止"},
      {true, "", ModifierFlags::alt(), "+4 上一首 · +5 下一首 · +2 播放/暂停 · +3 停止"},
      {false, "ctrl", ModifierFlags::empty(), "4 上一首 · 5 下一首 · 2 播放/暂停 · 3 停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modifier);
    EXPECT_EQ(modifier_flags(c.require, c.modifier), c.flags);
    HotkeyConfig cfg;
    cfg.require_modifier = c.require;
    cfg.modifier = c.modifier;
    EXPECT_EQ(format_hotkey_hint(cfg), c.hint);
    // The keys one by one, as the hint names them.
    const auto names = hotkey_key_names(cfg);
    // Four names, in the order prev, next, play/pause, stop, which joined with their labels give
    // the hint exactly.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0] + " 上一首 · " + names[1] + " 下一首 · " + names[2] + " 播放/暂停 · " + names[3] + " 停止", c.hint);
  }
}

// Key texts appear in the hint as stored, spaces and case included, not as parsed.
TEST(HotkeyKeys, HintKeepsTheStoredKeyTexts) {
  HotkeyConfig cfg;
  cfg.prev_key = " F13 ";
  cfg.next_key = "KP5";
  EXPECT_EQ(format_hotkey_hint(cfg), "Alt+ F13  上一首 · Alt+KP5 下一首 · Alt+2 播放/暂停 · Alt+3 停止");
}

// Three lines: hint, config path, state. When running, the state repeats the hint in brackets and
// the error text is ignored; when not running, an error is shown after a dash, and no error means
// the hotkeys are switched off.
TEST(HotkeyKeys, StatusTextHasThreeLines) {
  const HotkeyConfig cfg;
  const std::string hint = "Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止";
  EXPECT_EQ(hotkey_status_text(cfg, "/d/config.hotkey.json", true, std::string("ignored")),
            hint + "\n配置文件: /d/config.hotkey.json\n状态: 踩钉热键运行中（" + hint + "）");
  EXPECT_EQ(hotkey_status_text(cfg, "/d/c.json", false, std::string("不支持的键: enter")),
            hint + "\n配置文件: /d/c.json\n状态: 未运行 — 不支持的键: enter");
  EXPECT_EQ(hotkey_status_text(cfg, "/d/c.json", false, std::nullopt),
            hint + "\n配置文件: /d/c.json\n状态: 踩钉热键已关闭");
}

