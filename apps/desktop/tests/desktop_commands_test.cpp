// The dispatcher and the command bodies against a real controller (audio on SDL's disk
// driver), called the way the shell calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_fixture.hpp"
#include "kestrune/core/playback/show_controller.hpp"
#include "kestrune/core/text.hpp"
#include "kestrune/desktop/startup.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/key_holder.hpp"
#include "kestrune/test_support/x_server.hpp"
#include "kestrune/pedal/hotkey_service.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <future>
#include <optional>

namespace kestrune::desktop::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Commands : public DesktopFixture {
 protected:
  // Runs the app's setup hook through the fixture, so every Commands test starts with a managed
  // AppState.
  void SetUp() override {
    DesktopFixture::SetUp();
    setup();
    ASSERT_TRUE(state());
  }
  std::string ok(const std::string& m, const std::string& s) { return reply_json(true, m, s); }
  // A failed reply always carries an empty status.
  std::string fail(const std::string& m) { return reply_json(false, m, ""); }
};

TEST(ReplyJson, CompactOrderedUtf8WithEscapes) {
  EXPECT_EQ(serialize_command_reply({true, "已切到: 歌\n第二行", "当前第 1/2 首：歌"}),
            "{\"ok\":true,\"message\":\"已切到: 歌\\n第二行\",\"status\":\"当前第 1/2 首：歌\"}");
  EXPECT_EQ(serialize_command_reply({false, "a\"b\\c/d\t\r\b\f\x1f", ""}),
            "{\"ok\":false,\"message\":\"a\\\"b\\\\c/d\\t\\r\\b\\f\\u001f\",\"status\":\"\"}");
  // A path with bytes that are not UTF-8 still makes valid JSON.
  EXPECT_EQ(serialize_command_reply({false, "x\xff" "y", ""}),
            "{\"ok\":false,\"message\":\"x\xEF\xBF\xBDy\",\"status\":\"\"}");
}

TEST(ReplyJson, FromResult) {
  // ShowResponse is filled as message, status, ok, while CommandReply takes ok first.
  core::Result<core::ShowResponse> good(core::ShowResponse{"停止", "本场 2 首 · 未开场", true});
  EXPECT_EQ(reply_from_result(good), (CommandReply{true, "停止", "本场 2 首 · 未开场"}));
  core::Result<core::ShowResponse> bad(core::CoreError::not_found("/x/a.mp3"));
  EXPECT_EQ(serialize_command_reply(reply_from_result(bad)),
            "{\"ok\":false,\"message\":\"未找到: /x/a.mp3\",\"status\":\"\"}");
}

// Each known name must be found; only load_show_folder, called with {}, is rejected, while every
// other command resolves, pick_show_folder included, since it is cancelled when there is no
// dialog.
TEST_F(Commands, EveryNameReachesItsCommandAndNothingElseMatches) {
  for (std::string_view name : kCommandNames) {
    bool known = false;
    Answer a = call(std::string(name), "{}", &known);
    EXPECT_TRUE(known) << name;
    if (name == "load_show_folder") {
      EXPECT_FALSE(a.resolved);
      EXPECT_EQ(a.text, "invalid args `folder` for command `load_show_folder`: command "
                        "load_show_folder missing required key folder");
    } else {
      EXPECT_TRUE(a.resolved) << name << ": " << a.text;
    }
  }
  // Near misses in case, a trailing space, a prefix, the empty name and a plugin-style name are
  // all unknown.
  for (std::string bad : {"Get_status", "get_status ", "get_statu", "", "plugin:event|listen"}) {
    bool known = true;
    call(bad, "{}", &known);
    EXPECT_FALSE(known) << "'" << bad << "'";
  }
}

// With no show loaded, start and play fail, prev and next stay put with their boundary messages,
// and pause and stop succeed.
TEST_F(Commands, ShowAndTransportWithoutAShow) {
  const std::string none = "尚未加载歌单（请先生成本场歌单）";
  EXPECT_EQ(call("get_status").text, ok("", none));
  EXPECT_EQ(call("show_start").text, fail("内部: 歌单为空"));
  EXPECT_EQ(call("show_prev").text, ok("已是第一首", none));
  EXPECT_EQ(call("show_next").text, ok("已是最后一首", none));
  EXPECT_EQ(call("transport_play").text, fail("音频: 音频: 尚未加载曲目"));
  EXPECT_EQ(call("transport_pause").text, ok("暂停", none));
  EXPECT_EQ(call("transport_stop").text, ok("停止", none));
  Answer paths = call("catalog_paths");
  EXPECT_THAT(paths.text, StartsWith("{\"ok\":true,\"message\":\"素材总目录: " + (home / "Desktop" / "总歌单").string() + "\\n总歌单 Excel: "));
  EXPECT_THAT(paths.text, HasSubstr("\\n配置: " + (data_dir / "config.catalog.json").string()));
}

TEST_F(Commands, FolderShowSongChangesAndPlay) {
  fs::path folder = home / "演出 A";
  // A directory named x.mp3 and the text file are not counted; files are ordered by name, and the
  // upper-case .WAV extension is accepted.
  fs::create_directories(folder / "x.mp3");
  write_wav(folder / "02 b.wav");
  write_wav(folder / "01 a.WAV");
  std::ofstream(folder / "notes.txt") << "no";

  Answer missing = call("load_show_folder", R"({"folder":")" + (home / "nope").string() + "\"}");
  EXPECT_THAT(missing.text, StartsWith("{\"ok\":false,\"message\":\"IO: "));
  // A non-string folder is rejected outright, not answered with ok=false.
  EXPECT_FALSE(call("load_show_folder", R"({"folder":7})").resolved);

  // The unknown key "extra" is ignored.
  EXPECT_EQ(call("load_show_folder", R"({"folder":")" + folder.string() + R"(","extra":1})").text,
            ok("已加载 2 首", "本场 2 首 · 未开场"));
  EXPECT_EQ(call("show_prev").text, ok("已是第一首", "本场 2 首 · 未开场"));
  // Before the first song, next selects song 1 and prev stays where it is.
  EXPECT_EQ(call("show_next").text,
            ok("已切到: 01 a · 已加载（请点播放或踩钉 B）", "当前第 1/2 首：01 a"));
  EXPECT_EQ(call("transport_play").text, ok("播放", "当前第 1/2 首：01 a"));
  // A second play gives the same answer as the first.
  EXPECT_EQ(call("transport_play").text, ok("播放", "当前第 1/2 首：01 a"));
  EXPECT_EQ(call("show_next").text,
            ok("已切到: 02 b · 已加载（请点播放或踩钉 B）", "当前第 2/2 首：02 b"));
  EXPECT_EQ(call("show_next").text, ok("已是最后一首", "当前第 2/2 首：02 b"));
  EXPECT_EQ(call("transport_pause").text, ok("暂停", "当前第 2/2 首：02 b"));

  // A song whose file went away: the position stays.
  fs::remove(folder / "01 a.WAV");
  Answer gone = call("show_start");
  // Going to a song whose file is gone fails with the missing path and keeps the current position
  // at 2/2.
  EXPECT_EQ(gone.text, fail("未找到: " + (folder / "01 a.WAV").string()));
  EXPECT_EQ(call("get_status").text, ok("", "当前第 2/2 首：02 b"));

  // A failed listing keeps the show.
  EXPECT_FALSE(call("load_show_folder", R"({"folder":"/nonexistent/x"})").text.empty());
  EXPECT_EQ(call("get_status").text, ok("", "当前第 2/2 首：02 b"));
}

TEST_F(Commands, CatalogSyncAndBuildShow) {
  fs::path root = home / "Desktop" / "总歌单";
  write_wav(root / "晚风.wav");
  write_wav(root / "<b>粗体.wav");
  write_wav(root / "海.wav");

  // Building before any sync fails and leaves the status empty.
  Answer nothing = call("build_show");
  EXPECT_THAT(nothing.text, StartsWith("{\"ok\":false,"));
  EXPECT_THAT(nothing.text, HasSubstr("\"status\":\"\"}"));

  Answer sync = call("sync_catalog");
  EXPECT_THAT(sync.text, StartsWith("{\"ok\":true,\"message\":\"已生成总歌单 3 首\\n" +
                                    (root / "catalogs" / "总歌单.xlsx").string()));
  // Still no numbered song: the empty show stays loaded.
  EXPECT_THAT(call("build_show").text, StartsWith("{\"ok\":false,"));
  EXPECT_EQ(call("get_status").text, ok("", "尚未加载歌单（请先生成本场歌单）"));

  // Rows are id, title, path and number; S003 has no number and is left out, and the numbers put
  // "<b>粗体" first, its markup passing through the JSON unescaped.
  write_catalog(root / "catalogs" / "总歌单.xlsx",
                {{"S001", "晚风", (root / "晚风.wav").string(), "2"},
                 {"S002", "<b>粗体", (root / "<b>粗体.wav").string(), "1"},
                 {"S003", "海", (root / "海.wav").string(), ""}});
  EXPECT_EQ(call("build_show").text,
            ok("已生成本场 2 首\n" + (root / "setlists" / "本场演出.xlsx").string(), "本场 2 首 · 未开场"));
  EXPECT_TRUE(fs::exists(root / "setlists" / "本场演出.xlsx"));
  EXPECT_EQ(call("show_start").text,
            ok("已切到: <b>粗体 · 已加载（请点播放或踩钉 B）", "当前第 1/2 首：<b>粗体"));
}

// The console driver beside this test program in bin/, run in this process's environment (the
// same HOME); its standard output, or "(exit N)" when it failed.
std::string console_output(const std::vector<std::string>& args) {
  // /proc/self/exe gives this test binary's own path on Linux; the console driver sits in the same
  // directory.
  std::vector<std::string> argv{(fs::read_symlink("/proc/self/exe").parent_path() / "kestrune-cli").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto ran = test_support::run(argv);
  // A failed run returns "(exit N)", so the comparisons that follow fail visibly instead of
  // matching empty output.
  if (ran.status != 0) return "(exit " + std::to_string(ran.status) + ")";
  return ran.out;
}

// The message of a reply that resolved.
std::string reply_message(const Answer& a) {
  // Parsing without exceptions yields a discarded value when the text is not JSON, which then
  // fails is_object.
  auto reply = nlohmann::json::parse(a.text, nullptr, false);
  if (!a.resolved || !reply.is_object() || !reply.contains("message")) return "(bad reply) " + a.text;
  return reply["message"].get<std::string>();
}

// A home folder named in GBK ("歌曲"), so every catalog path carries bytes that are not UTF-8:
// the desktop's replies stay valid UTF-8 and say what the console driver prints.
class BothPrograms : public DesktopFixture {};

TEST_F(BothPrograms, SameTextsOnAFolderNamedInGbk) {
  const fs::path gbk_home = home / "\xb8\xe8\xc7\xfa";
  fs::create_directories(gbk_home);
  // HOME is changed before setup, so "~" in the configuration resolves under the new folder.
  setenv("HOME", gbk_home.c_str(), 1);
  // The configuration is UTF-8 text; "~" brings the home folder's own bytes into the paths.
  std::ofstream(data_dir / "config.catalog.json") << R"({
  "audio_dirs": ["~/总歌单"],
  "catalog_file": "catalogs/总歌单.xlsx",
  "show_file": "setlists/本场演出.xlsx"
})";
  setup();
  ASSERT_TRUE(state());
  const fs::path root = gbk_home / "总歌单";
  write_wav(root / "晚风.wav");
  const std::vector<std::string> base{"--base", data_dir.string()};
  auto console = [&](const char* command) {
    std::vector<std::string> args = base;
    args.emplace_back(command);
    return console_output(args);
  };

  Answer paths = call("catalog_paths");
  EXPECT_TRUE(core::is_valid_utf8(paths.text)) << paths.text;
  // The replacement character shows that the message went through the lossy conversion; the
  // console prints the same text followed by a newline.
  EXPECT_THAT(reply_message(paths), HasSubstr("\xEF\xBF\xBD"));
  EXPECT_EQ(reply_message(paths) + "\n", console("paths"));

  Answer sync = call("sync_catalog");
  EXPECT_TRUE(core::is_valid_utf8(sync.text)) << sync.text;
  EXPECT_THAT(reply_message(sync), StartsWith("已生成总歌单 1 首\n"));
  EXPECT_EQ(reply_message(sync) + "\n", console("sync"));

  // The song lies in a UTF-8 folder, the setlist workbook under the GBK one.
  write_wav(home / "晚风.wav");
  write_catalog(root / "catalogs" / "总歌单.xlsx", {{"S001", "晚风", (home / "晚风.wav").string(), "1"}});
  Answer build = call("build_show");
  EXPECT_TRUE(core::is_valid_utf8(build.text)) << build.text;
  EXPECT_THAT(build.text, HasSubstr("\"ok\":true"));
  EXPECT_THAT(reply_message(build), HasSubstr("\xEF\xBF\xBD"));
  // The console adds one line per song after the message.
  const std::string printed = console("build");
  // The comparison stops where the console's first song line, "\n1\t", begins.
  EXPECT_EQ(printed.substr(0, printed.find("\n1\t")), reply_message(build)) << printed;
}

TEST_F(Commands, PedalCommandsWithThePedalOff) {
  Answer info = call("hotkey_info");
  EXPECT_THAT(info.text, StartsWith("{\"ok\":false,"));
  // The pedal is off by the fixture's default, so each answer is ok=false with an empty status.
  EXPECT_THAT(info.text, HasSubstr("状态: 踩钉热键已关闭\",\"status\":\"\"}"));

  Answer diag = call("hotkey_diagnostics");
  EXPECT_THAT(diag.text, StartsWith("{\"ok\":false,\"message\":\"平台: Linux\\n热键服务: 未运行\\n进程路径: "));
  EXPECT_THAT(diag.text, HasSubstr("\\n日志: " + (data_dir / "hotkey.log").string() + "\\n---\\n"));

  for (const char* name : {"restart_hotkey", "request_accessibility_permission", "open_accessibility_settings"}) {
    Answer a = call(name);
    EXPECT_THAT(a.text, StartsWith("{\"ok\":false,")) << name;
    EXPECT_THAT(a.text, HasSubstr("状态: 踩钉热键已关闭")) << name;
  }
}

// The display goes away under the running pedal: the pedal commands stop saying that it runs.
class PedalOnAPrivateDisplay : public DesktopFixture {
 protected:
  // Clearing pedal_off lets setup start the pedal with its default keys.
  PedalOnAPrivateDisplay() { pedal_off = false; }  // the defaults: the pedal on
  void TearDown() override {
    // The service is stopped before DISPLAY is restored, so no hotkey thread keeps running past
    // the test.
    pedal::stop_hotkey_service();
    if (saved_display_) setenv("DISPLAY", saved_display_->c_str(), 1); else unsetenv("DISPLAY");
    DesktopFixture::TearDown();
  }
  void use_display(const std::string& name) {
    if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
    setenv("DISPLAY", name.c_str(), 1);
  }
  // Waits for the hotkey thread's line (bounded, as a safety net only).
  bool log_says(const std::string& text) {
    // At most 1000 checks 10 ms apart, about ten seconds in all.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(data_dir / "hotkey.log");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::optional<std::string> saved_display_;
};

TEST_F(PedalOnAPrivateDisplay, LostDisplayShowsInTheStatusCommands) {
  kestrune::test_support::PrivateXServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  use_display(server.name());
  ::testing::internal::CaptureStderr();
  setup();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log_says("踩钉热键线程已启动"));
  EXPECT_THAT(call("hotkey_info").text, StartsWith("{\"ok\":true,"));
  EXPECT_THAT(call("hotkey_diagnostics").text, HasSubstr("\\n热键服务: 运行中\\n"));

  // Killing the server ends the hotkey thread's connection; the status commands must then report
  // not running even though the stored status was saved as running.
  server.kill(SIGKILL);
  ASSERT_TRUE(log_says("与显示服务器的连接已断开"));
  const std::string info = call("hotkey_info").text;
  EXPECT_THAT(info, StartsWith("{\"ok\":false,"));
  EXPECT_THAT(info, HasSubstr("\\n状态: 未运行 — 与显示服务器的连接已断开\",\"status\":\"\"}"));
  EXPECT_THAT(info, Not(HasSubstr("运行中")));
  Answer diag = call("hotkey_diagnostics");
  EXPECT_THAT(diag.text, StartsWith("{\"ok\":false,"));
  EXPECT_THAT(diag.text, HasSubstr("\\n热键服务: 未运行\\n"));
}

// Every pedal key held by another client: the start line, the status commands and a restart all
// say that the pedal does not run and why; once the keys are free a restart takes them.
TEST_F(PedalOnAPrivateDisplay, EveryKeyHeldElsewhereIsReportedAsNotRunning) {
  kestrune::test_support::PrivateXServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  use_display(server.name());
  // Holds the four Alt keys that the product-info test shows as the defaults, so the pedal can
  // register none of them.
  kestrune::test_support::KeyHolder holder(
      hotkeys::ModifierFlags::alt(),
      {hotkeys::KeyCode::Digit4, hotkeys::KeyCode::Digit5, hotkeys::KeyCode::Digit2, hotkeys::KeyCode::Digit3});
  ASSERT_TRUE(holder.ok()) << holder.error();
  const std::string why = "全部踩钉键已被其他程序占用: Alt+4、Alt+5、Alt+2、Alt+3";
  const std::string not_running = "\\n状态: 未运行 — " + why + "\",\"status\":\"\"}";

  ::testing::internal::CaptureStderr();
  setup();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("\n踩钉热键未启动: " + why + "\n"));
  EXPECT_THAT(err, Not(HasSubstr("踩钉热键已启动")));
  ASSERT_TRUE(state());
  // lock() returns a guard, and ->running reads the stored status through it.
  EXPECT_FALSE(state()->hotkey.lock()->running);
  const std::string info = call("hotkey_info").text;
  EXPECT_THAT(info, StartsWith("{\"ok\":false,"));
  EXPECT_THAT(info, HasSubstr(not_running));
  EXPECT_THAT(call("hotkey_diagnostics").text, HasSubstr("\\n热键服务: 未运行\\n"));
  for (const char* name : {"restart_hotkey", "request_accessibility_permission"}) {
    SCOPED_TRACE(name);
    const std::string again = call(name).text;
    EXPECT_THAT(again, StartsWith("{\"ok\":false,"));
    EXPECT_THAT(again, HasSubstr(not_running));
  }

  holder.release();
  // Once the keys are released, a restart registers all four and answers ok=true with the running
  // text.
  const std::string freed = call("restart_hotkey").text;
  EXPECT_THAT(freed, StartsWith("{\"ok\":true,"));
  EXPECT_THAT(freed, HasSubstr("\\n状态: 踩钉热键运行中（Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止）\""));
}

// No display to start on: the start line and the status commands say so at once.
TEST_F(PedalOnAPrivateDisplay, NoDisplayAtTheStartIsReportedAsNotRunning) {
  // No server answers at this name, so the connection fails during setup; inside the JSON its
  // quotes appear escaped.
  use_display(":4711");
  ::testing::internal::CaptureStderr();
  setup();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("\n踩钉热键未启动: 无法连接显示服务器: cannot open X display \":4711\""));
  EXPECT_THAT(err, Not(HasSubstr("踩钉热键已启动")));
  ASSERT_TRUE(state());
  EXPECT_FALSE(state()->hotkey.lock()->running);
  const std::string info = call("hotkey_info").text;
  EXPECT_THAT(info, StartsWith("{\"ok\":false,"));
  EXPECT_THAT(info, HasSubstr("\\n状态: 未运行 — 无法连接显示服务器: cannot open X display \\\":4711\\\""));
}

// The page's pedal hint names the keys in effect: those the pedal registered, those of the
// configuration it read when it did not start, the defaults when there was none to read.
TEST_F(PedalOnAPrivateDisplay, ProductInfoNamesTheKeysInEffect) {
  kestrune::test_support::PrivateXServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  use_display(server.name());
  const std::string ctrl = "Ctrl+7 上一首 · Ctrl+8 下一首 · Ctrl+9 播放/暂停 · Ctrl+0 停止";
  const std::string alt = "Alt+4 上一首 · Alt+5 下一首 · Alt+2 播放/暂停 · Alt+3 停止";
  struct Case {
    const char* what;
    std::optional<std::string> config;  // config.hotkey.json, none when absent
    bool running;
    std::string keys;
  };
  // A disabled configuration and one with a rejected key are still named as written, "x" included
  // and "Ctrl" in any case; an absent or unparsable file falls back to the Alt defaults, with the
  // pedal running.
  const Case cases[] = {
      {"registered", R"({"prev_key": "7", "next_key": "8", "play_key": "9", "stop_key": "0", "modifier": "ctrl"})",
       true, ctrl},
      {"switched off", R"({"enabled": false, "prev_key": "7", "next_key": "8", "play_key": "9", "stop_key": "0",
          "modifier": "Ctrl"})", false, ctrl},
      {"a key rejected", R"({"prev_key": "7", "next_key": "x", "play_key": "9", "stop_key": "0", "modifier": "ctrl"})",
       false, "Ctrl+7 上一首 · Ctrl+x 下一首 · Ctrl+9 播放/暂停 · Ctrl+0 停止"},
      {"no configuration", std::nullopt, true, alt},
      {"configuration unreadable", "{ \"prev_key\": \"7\",", true, alt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new app, because the state store keeps the first AppState it was given.
    app = shell::testing::windowless_app("com.kestrune.desktop");
    fs::remove(data_dir / "config.hotkey.json");
    if (c.config) std::ofstream(data_dir / "config.hotkey.json") << *c.config;
    ::testing::internal::CaptureStderr();
    setup();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->hotkey.lock()->running, c.running);
    EXPECT_EQ(call("product_info").text,
              "{\"auto_play_on_change\":false,\"hotkey_hint\":\"踩钉：按 " + c.keys +
                  "（其他窗口在前台时也生效）\",\"name\":\"Kestrune\",\"platform\":\"linux\"}");
    // Stopped between cases, so the next setup starts the service afresh.
    pedal::stop_hotkey_service();
  }
}

TEST(LogTail, LastTenLines) {
  fs::path dir = test_support::make_temp_dir("kestrune-desktop");
  fs::path log = dir / "hotkey.log";
  EXPECT_EQ(hotkey_log_tail(log), "(尚无日志)");
  std::ofstream(log, std::ios::binary) << "";
  // An existing empty file gives an empty tail, not the placeholder.
  EXPECT_EQ(hotkey_log_tail(log), "");
  {
    std::ofstream out(log, std::ios::binary);
    // Odd lines end in \r\n and even lines in \n; the \r is stripped either way.
    for (int i = 1; i <= 25; ++i) out << "line " << i << (i % 2 ? "\r\n" : "\n");
  }
  std::string want;
  for (int i = 16; i <= 25; ++i) want += "line " + std::to_string(i) + (i < 25 ? "\n" : "");
  EXPECT_EQ(hotkey_log_tail(log), want);
  std::ofstream(log, std::ios::binary) << "a\n\nb\r";
  EXPECT_EQ(hotkey_log_tail(log), "a\n\nb\r");
  std::ofstream(log, std::ios::binary) << "\xff early\n" << std::string(20, '\n') << "踩钉\n";
  // A single invalid byte in an early line hides the whole log, even though the last ten lines are
  // valid.
  EXPECT_EQ(hotkey_log_tail(log), "(尚无日志)");
  EXPECT_EQ(hotkey_diagnostics_text(true, "/bin/k", log),
            "平台: Linux\n热键服务: 运行中\n进程路径: /bin/k\n日志: " + log.string() + "\n---\n(尚无日志)");

  // A FIFO in the log's place has no log to show, and reading it must not wait for a writer.
  fs::remove(log);
  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
  auto tail = std::async(std::launch::async, [log] { return hotkey_log_tail(log); });
  const bool returned = tail.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!returned) {
    // A writer that comes and goes lets the reader go, with nothing to read.
    const int writer = ::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    tail.wait();
  }
  ASSERT_TRUE(returned) << "the log tail waited on a FIFO";
  EXPECT_EQ(tail.get(), "(尚无日志)");
  fs::remove_all(dir);
}

TEST_F(Commands, RevealDevApp) {
  fs::path where = home / "Desktop/kestrune/scripts/Kestrune-dev.app";
  EXPECT_EQ(call("reveal_dev_app_in_finder").text, fail("未找到开发 App：" + where.string()));
  fs::create_directories(where);
  // No program "open" on the search path: the start fails.
  fs::create_directories(home / "bin");
  // A search path holding only an empty directory makes the spawn fail.
  setenv("PATH", (home / "bin").c_str(), 1);
  EXPECT_EQ(call("reveal_dev_app_in_finder").text, fail("无法在 Finder 中显示 App"));
  // A stand-in that records its arguments: they arrive as two separate words.
  std::ofstream(home / "bin" / "open") << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$HOME/args\"\n";
  // owner_all makes the script executable for posix_spawnp.
  fs::permissions(home / "bin" / "open", fs::perms::owner_all);
  setenv("PATH", ((home / "bin").string() + ":/bin:/usr/bin").c_str(), 1);
  EXPECT_EQ(call("reveal_dev_app_in_finder").text,
            reply_json(true, "已在 Finder 中显示：\n" + where.string() + "\n\n请拖到「辅助功能」列表，或用 + 添加。", ""));
  std::ifstream in(home / "args");
  std::string args((std::istreambuf_iterator<char>(in)), {});
  // "-R" and the path arrive as two separate arguments, each followed by '|'.
  EXPECT_EQ(args, "-R|" + where.string() + "|");
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  // With both variables unset, the location expected is relative, starting with "./".
  EXPECT_EQ(dev_app_location(), fs::path("./Desktop/kestrune/scripts/Kestrune-dev.app"));
}

TEST_F(Commands, PickFolderWithoutADialogIsCancelled) {
  // The test app has no dialog plugin, so the channel closes without a value and the answer is a
  // cancellation with ok=false.
  EXPECT_EQ(call("pick_show_folder").text, fail("已取消"));
}

// A holder that fails leaves the lock broken behind it.
template <class T>
void break_lock(core::BreakableMutex<T>& lock) {
  try {
    // The exception unwinds through the live guard, which leaves the lock broken.
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// A broken lock of the application state ends the program at the next command that takes it,
// with the lock's name, the same line for every command; commands on the other lock go on.
TEST_F(Commands, BrokenLockEndsTheProgramWithItsName) {
  // The threadsafe style re-runs the test binary for each death check, because the app already
  // runs other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* command;
    const char* args;
    bool hotkey_lock;  // else the controller lock
  };
  const Case cases[] = {
      {"get_status", "{}", false},
      {"transport_play", "{}", false},
      {"load_show_folder", R"({"folder":"/"})", false},
      {"hotkey_info", "{}", true},
      {"hotkey_diagnostics", "{}", true},
      {"restart_hotkey", "{}", true},
      {"open_accessibility_settings", "{}", true},
      {"product_info", "{}", true},
  };
  for (const Case& c : cases) {
    // Expected as the last line of stderr, with exit status 101.
    const std::string line = std::string("internal failure: ") + (c.hotkey_lock ? "hotkey" : "controller") + " lock";
    EXPECT_EXIT(
        {
          if (c.hotkey_lock) break_lock(state()->hotkey);
          else break_lock(*state()->controller);
          call(c.command, c.args);
        },
        ::testing::ExitedWithCode(101), "(^|\n)" + line + "\n$")
        << c.command;
  }

  // Breaking the controller lock in this process leaves the hotkey-lock commands and the lock-free
  // reveal command answering normally.
  break_lock(*state()->controller);
  ASSERT_TRUE(state()->controller->is_broken());
  for (const char* name : {"product_info", "hotkey_info", "reveal_dev_app_in_finder"}) {
    EXPECT_TRUE(call(name).resolved) << name;
  }
}

TEST(Startup, ManifestFailureIsOneLineAndStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The builder reports the thread it runs on, then fails.
  auto failing = [](shell::PageAssetTable assets) -> shell::AppManifest {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    std::size_t stack = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "[%s %zu %zu]", name, stack, assets.size());
    throw std::logic_error("bad version");
  };
  // The builder's line is directly followed by the single fatal line; the exception's own message
  // is never printed, the stack reads 8388608 and the asset table holds two entries.
  EXPECT_EXIT(run_with(failing), ::testing::ExitedWithCode(101),
              "^\\[generated kestr 8388608 2\\]the generated Kestrune Shell `Context` panicked during creation\n$");
}

class Setup : public DesktopFixture {};

TEST_F(Setup, FirstStartMakesTheConfigurationAndAnEmptyShow) {
  ::testing::internal::CaptureStderr();
  setup();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("总歌单目录: " + (home / "Desktop" / "总歌单").string() +
                             " (catalogs/setlists under here)\n"));
  // The pedal is off by the fixture's default, so setup prints no pedal line.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("踩钉热键")));
  EXPECT_TRUE(fs::exists(data_dir / "config.catalog.json"));
  auto st = state();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->data_dir, data_dir);
  EXPECT_FALSE(st->hotkey.lock()->running);
  EXPECT_EQ(st->controller->lock()->show.lock()->name, "演示场次");
  // A first start loads the demo show with no song selected, shown by a current index of -1.
  EXPECT_EQ(*st->controller->lock()->current.lock(), -1);
}

TEST_F(Setup, InvalidCatalogConfigurationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::ofstream(data_dir / "config.catalog.json") << "{ not json";
  // The first resolution reports the failure in its display form; the second one ends the program,
  // quoting the error in its debug form.
  EXPECT_EXIT(setup(), ::testing::ExitedWithCode(101),
              "创建总歌单目录失败: 内部: (.|\n)*\ninit show controller: Internal\\(\"");
}

TEST_F(Setup, RejectedPedalKeyIsReportedAndStartUpGoesOn) {
  std::ofstream(data_dir / "config.hotkey.json") << R"({"enabled": true, "next_key": "banana"})";
  ::testing::internal::CaptureStderr();
  setup();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A rejected key leaves the pedal stopped, but setup still finishes and manages the state.
  EXPECT_THAT(err, HasSubstr("踩钉热键未启动: "));
  EXPECT_THAT(err, HasSubstr("banana"));
  ASSERT_TRUE(state());
  EXPECT_FALSE(state()->hotkey.lock()->running);
}

}  // namespace
}  // namespace kestrune::desktop::test
