// The real control page in the real web view; the test answers the page's commands itself
// and reads and clicks the page through in-page scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/desktop/commands.hpp"
#include "kestrune/desktop/manifest.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/testing.hpp"

namespace kestrune::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string reply(bool ok, const std::string& m, const std::string& s) {
  return serialize_command_reply(CommandReply{ok, m, s});
}

// The keys of a pedal configured away from the defaults.
constexpr const char* kKeys = "Ctrl+7 上一首 · Ctrl+8 下一首 · Ctrl+9 播放/暂停 · Ctrl+0 停止";

// Fixture that builds the shell app from the page's own asset table and routes every page command
// to handle(). Each command name is appended to calls under mu. A test can put an entry in
// behaviour before drive() to replace the canned answer for one command.
class Page : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty DISPLAY value counts as missing; the failed ASSERT ends SetUp, so the test body
    // never runs against a half-built app.
    const char* d = std::getenv("DISPLAY");
    ASSERT_TRUE(d && *d) << "this test needs an X display (scripts/test starts Xvfb)";
    shell::Builder builder;
    // The handler captures the fixture by pointer, so the fixture must outlive app; member order
    // makes app die with the fixture.
    builder.invoke_handler([this](shell::Invocation call) { return handle(std::move(call)); });
    auto built = builder.build(build_app_manifest(page_asset_table()));
    ASSERT_TRUE(built.ok()) << built.error();
    app = std::move(built).value();
    // The handle is kept apart from app because app->run() blocks the main thread. The test thread
    // then posts scripts and emits events through this handle.
    handle_ = app->handle();
  }

  // Records the call, then answers it from the override if there is one, otherwise from the
  // defaults. product_info gets kKeys as its hotkey text, catalog_paths gets a two-line path
  // message, and get_status gets status_text. Any other command gets ok with an empty message and
  // an empty status.
  bool handle(shell::Invocation call) {
    std::function<void(shell::Invocation&)> special;
    {
      std::lock_guard lk(mu);
      calls.push_back(call.command);
      // Only a copy of the override is taken under the lock. It is called after the lock is
      // released, because the show_next override locks mu itself, and a std::mutex would deadlock
      // if locked twice by one thread.
      if (auto it = behaviour.find(call.command); it != behaviour.end()) special = it->second;
    }
    if (special) {
      special(call);
    } else if (call.command == "product_info") {
      (void)call.responder.resolve(product_info_json(kKeys));
    } else if (call.command == "catalog_paths") {
      (void)call.responder.resolve(reply(true, "素材总目录: /m\n配置: /c", "本场 3 首 · 未开场"));
    } else if (call.command == "get_status") {
      (void)call.responder.resolve(reply(true, "", status_text));
    } else {
      (void)call.responder.resolve(reply(true, "", ""));
    }
    return true;
  }

  // Runs the test body on a thread of its own while the event loop runs here.
  void drive(std::function<void()> body) {
    // The thread captures by reference, which is only sound because t.join() comes before drive
    // returns. It first waits until the status card shows status_text, so every body starts on a
    // page whose start-up calls have been answered. exit(0) is what makes app->run() return.
    std::thread t([&] {
      // json(...).dump() gives the quoted form, such as "\"本场 3 首 · 未开场\"". That is the form js()
      // returns for a string.
      wait_for("document.getElementById('status').textContent", json(status_text).dump());
      body();
      handle_.exit(0);
    });
    app->run();
    t.join();
  }

  // A script body's returned value as JSON text.
  std::string js(const std::string& body) {
    // The promise is shared with the callback so that it stays alive even after a timeout has made
    // js() return. A late result then lands on a live promise that nobody reads.
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    // Scripts may only run on the main thread, so the call is posted there. A failure becomes
    // "ERROR …" text, which matches no expected JSON.
    handle_.run_on_main([this, body, p] {
      shell::testing::run_script(handle_, "main", body,
                                 [p](kestrune::base::Result<std::string, std::string> r) {
                                   p->set_value(r.ok() ? r.value() : "ERROR " + r.error());
                                 });
    });
    // A script that never calls back gives "TIMEOUT" after 10 s instead of hanging the test
    // thread.
    if (f.wait_for(10s) != std::future_status::ready) return "TIMEOUT";
    return f.get();
  }

  // Waits until the expression gives the JSON text `want`; returns the last value.
  std::string wait_for(const std::string& expr, const std::string& want) {
    std::string got;
    // Up to 100 tries 50 ms apart, so about 5 s plus script time. When nothing matches, the last
    // value is returned and the caller's check fails on it.
    for (int i = 0; i < 100; ++i) {
      got = js("return " + expr + ";");
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  // The log without the time stamps.
  std::string log_text() {
    // The m flag applies the regex to every line. "[12:03:04] ✓ 播放" becomes "✓ 播放", and the JSON
    // string result is parsed back to plain text.
    return json::parse(js("return document.getElementById('log').textContent.replace(/^\\[[0-9:]+\\] /gm, '');"))
        .get<std::string>();
  }
  // The command name goes into the attribute selector unquoted. The script returns 1 only so that
  // it yields a value.
  void click(const std::string& cmd) { js("document.querySelector('button[data-cmd=" + cmd + "]').click(); return 1;"); }
  int count(const std::string& name) {
    // calls grows from the event-loop thread while this runs on the test thread.
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& c : calls) n += c == name;
    return n;
  }

  std::unique_ptr<shell::App> app;
  shell::AppHandle handle_;
  std::mutex mu;
  std::vector<std::string> calls;
  // Filled by each test before drive() starts the loop. After that it is only read inside handle
  // under mu.
  std::map<std::string, std::function<void(shell::Invocation&)>> behaviour;
  // Both the get_status default and drive()'s start-up wait use this text.
  std::string status_text = "本场 3 首 · 未开场";
};

TEST_F(Page, LayoutTextsAndStartUp) {
  std::string layout, log, subtitle, hint, order;
  drive([&] {
    layout = js(R"(
      const ids = [...document.querySelectorAll('[id]')].map(e => e.id);
      const buttons = [...document.querySelectorAll('button')].map(b => [b.dataset.cmd, b.textContent, b.className]);
      const labels = [...document.querySelectorAll('.label')].map(l => l.textContent);
      const hint = document.querySelector('.hint');
      return {title: document.title, lang: document.documentElement.lang, h1: document.querySelector('h1').textContent,
              ids, buttons, labels, hintHtml: hint.innerHTML, inPanel: document.getElementById('console-panel').contains(hint),
              logHeight: getComputedStyle(document.getElementById('log')).height};)");
    // The "路径" line only appears once the catalog_paths reply has been logged. Reading the log
    // earlier could miss it.
    wait_for("document.getElementById('log').textContent.includes('路径')", "true");
    log = log_text();
    subtitle = js("return document.getElementById('subtitle').textContent;");
    hint = js("return document.getElementById('hotkey-hint').textContent;");
    std::lock_guard lk(mu);
    // The first three recorded commands are the page's start-up order. The bound on size keeps a
    // short list from being overrun.
    for (int i = 0; i < 3 && i < static_cast<int>(calls.size()); ++i) order += calls[i] + " ";
  });
  json l = json::parse(layout);
  EXPECT_EQ(l["title"], "Kestrune");
  EXPECT_EQ(l["lang"], "zh-CN");
  EXPECT_EQ(l["h1"], "Kestrune");
  EXPECT_EQ(l["ids"], json({"subtitle", "console-panel", "status", "log", "hotkey-hint"}));
  EXPECT_EQ(l["labels"], json({"曲库", "现场", "走带", "日志"}));
  EXPECT_EQ(l["buttons"], json::parse(R"J([["sync_catalog","生成总歌单",""],["build_show","生成本场歌单","secondary"],
      ["show_start","开始(第1首)",""],["show_prev","上一首","secondary"],["show_next","下一首","secondary"],
      ["transport_play","播放","warn"],["transport_pause","暂停","secondary"],["transport_stop","停止","danger"]])J"));
  EXPECT_TRUE(l["inPanel"].get<bool>());
  EXPECT_EQ(l["logHeight"], "200px");
  // The span's text is spliced in from what the page showed. This comparison therefore checks the
  // markup around it, and the span text itself is checked against kKeys below.
  EXPECT_EQ(l["hintHtml"],
            "1. 首次打开会在<strong>桌面</strong>创建 <code>总歌单</code> 文件夹（OneDrive 桌面也会识别）<br>"
            "2. MP3/WAV 放入 <code>总歌单</code>，点「生成总歌单」→ 编辑 <code>总歌单/catalogs/总歌单.xlsx</code> 的「演出序号」<br>"
            "3. 点「生成本场歌单」→ 输出 <code>总歌单/setlists/本场演出.xlsx</code>，然后开始演出<br>"
            "4. <span id=\"hotkey-hint\">" + json::parse(hint).get<std::string>() + "</span>");
  // The trailing space comes from the concatenation in the loop above.
  EXPECT_EQ(order, "product_info catalog_paths get_status ");
  // Changing songs never starts playback: the subtitle's question is answered with yes.
  EXPECT_EQ(json::parse(subtitle), "Kestrune · 标准版 · 换歌不自动播放：是");
  EXPECT_EQ(json::parse(hint), std::string("踩钉：按 ") + kKeys + "（其他窗口在前台时也生效）");
  // The catalog_paths message is logged under a "路径" line, one log line per line of the message.
  EXPECT_EQ(log, "路径\n素材总目录: /m\n配置: /c\n");
}

TEST_F(Page, FailedProductInfoKeepsTheLoadingHint) {
  // A rejected product_info and a failed catalog_paths reply must leave the initial subtitle, the
  // loading hint and an empty log.
  behaviour["product_info"] = [](shell::Invocation& c) { (void)c.responder.reject("nope"); };
  behaviour["catalog_paths"] = [](shell::Invocation& c) { (void)c.responder.resolve(reply(false, "x", "")); };
  std::string subtitle, hint, log;
  drive([&] {
    subtitle = js("return document.getElementById('subtitle').textContent;");
    hint = js("return document.getElementById('hotkey-hint').textContent;");
    log = log_text();
  });
  EXPECT_EQ(json::parse(subtitle), "Kestrune");
  EXPECT_EQ(json::parse(hint), "踩钉热键加载中…");
  EXPECT_EQ(log, "");
}

// A product that played on a song change would say no; an empty hint leaves the loading text.
TEST_F(Page, SubtitleAnswersItsQuestion) {
  // The raw reply sets auto_play_on_change to true and leaves hotkey_hint empty.
  behaviour["product_info"] = [](shell::Invocation& c) {
    (void)c.responder.resolve(R"({"auto_play_on_change":true,"hotkey_hint":"","name":"Kestrune","platform":"linux"})");
  };
  std::string subtitle, hint;
  drive([&] {
    // The subtitle is filled in once the product_info reply arrives, so it is polled rather than
    // read once.
    subtitle = wait_for("document.getElementById('subtitle').textContent", json("Kestrune · 标准版 · 换歌不自动播放：否").dump());
    hint = js("return document.getElementById('hotkey-hint').textContent;");
  });
  EXPECT_EQ(json::parse(subtitle), "Kestrune · 标准版 · 换歌不自动播放：否");
  EXPECT_EQ(json::parse(hint), "踩钉热键加载中…");
}

TEST_F(Page, ButtonsEventsAndTheLog) {
  // The status holds markup. The check on status_html expects it as text with no child elements.
  behaviour["transport_play"] = [](shell::Invocation& c) {
    (void)c.responder.resolve(reply(true, "播放", "当前第 1/3 首：<b>晚风</b>"));
  };
  // A failed reply with an empty message makes the page log "失败" as the detail line.
  behaviour["transport_stop"] = [](shell::Invocation& c) { (void)c.responder.resolve(reply(false, "", "")); };
  behaviour["transport_pause"] = [](shell::Invocation& c) {
    (void)c.responder.resolve(reply(false, "音频: 音频: 尚未加载曲目", ""));
  };
  // A rejection is logged on one line as "✗ label: error", with no separate detail line.
  behaviour["build_show"] = [](shell::Invocation& c) { (void)c.responder.reject("Command build_show not found"); };
  shell::Responder slow;
  // The responder is stored instead of answered, so show_next stays pending until the test
  // resolves it below. mu guards slow because handle writes it on the loop thread.
  behaviour["show_next"] = [&](shell::Invocation& c) { std::lock_guard lk(mu); slow = c.responder; };

  std::vector<std::string> logs;
  std::string status_html, status_after_empty, status_event;
  int prev_calls = -1, gets_in_burst = -1;
  std::string trimmed;
  drive([&] {
    // The log is cleared before each group, so each log_text() result holds only that group's
    // lines.
    js("document.getElementById('log').textContent = ''; return 1;");
    click("transport_play");
    wait_for("document.getElementById('log').textContent.includes('✓')", "true");
    logs.push_back(log_text());
    status_html = js("const s = document.getElementById('status'); return [s.textContent, s.children.length];");

    js("document.getElementById('log').textContent = ''; return 1;");
    click("transport_stop");
    wait_for("document.getElementById('log').textContent.includes('✗')", "true");
    click("transport_pause");
    wait_for("document.getElementById('log').textContent.includes('尚未')", "true");
    click("build_show");
    wait_for("document.getElementById('log').textContent.includes('not found')", "true");
    logs.push_back(log_text());
    status_after_empty = js("return document.getElementById('status').textContent;");

    // A click while a command runs is ignored; so is a click outside a button.
    js("document.getElementById('log').textContent = ''; return 1;");
    click("show_next");
    // The "… 下一首" line shows the command has started and is still waiting for its reply.
    wait_for("document.getElementById('log').textContent.includes('下一首')", "true");
    click("show_prev");
    js("document.getElementById('status').click(); return 1;");
    std::this_thread::sleep_for(200ms);
    // 200 ms after both clicks, a count of zero shows that neither the second button nor the
    // status click reached the command handler.
    prev_calls = count("show_prev");
    {
      std::lock_guard lk(mu);
      (void)slow.resolve(reply(true, "已切到: 海 · 已加载（请点播放或踩钉 B）", ""));
    }
    wait_for("document.getElementById('log').textContent.includes('✓')", "true");
    logs.push_back(log_text());

    // Pedal events: the status text (shown as text), an empty one ignored, log lines trimmed.
    std::this_thread::sleep_for(500ms);  // past the refresh that follows the command
    handle_.emit("hotkey-status", "<i>第2首</i>");
    wait_for("document.getElementById('status').textContent", json("<i>第2首</i>").dump());
    // An empty status event must not clear the card. The next read still expects "<i>第2首</i>".
    handle_.emit("hotkey-status", "");
    std::this_thread::sleep_for(200ms);
    status_event = js("const s = document.getElementById('status'); return [s.textContent, s.children.length];");
    // The wait lets any status refresh still pending run before the baseline count is taken.
    std::this_thread::sleep_for(400ms);
    int before = count("get_status");
    // 130 log events. The bounds below allow only one to three get_status calls for the whole
    // burst.
    for (int i = 0; i < 130; ++i) handle_.emit("hotkey-log", "✓ 踩钉 下一首: " + std::to_string(i));
    wait_for("document.getElementById('log').textContent.includes('下一首: 129')", "true");
    std::this_thread::sleep_for(600ms);
    gets_in_burst = count("get_status") - before;
    // The log ends in a newline, so the last split part is empty. 120 parts means 119 lines, which
    // run from "下一首: 11" to "下一首: 129".
    trimmed = js("const t = document.getElementById('log').textContent; const p = t.split('\\n');"
                 "return [p.length, p[0].replace(/^\\[[0-9:]+\\] /, ''), p[p.length - 1]];");
  });
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0], "… 播放\n✓ 播放\n播放\n");
  EXPECT_EQ(json::parse(status_html), json({"当前第 1/3 首：<b>晚风</b>", 0}));
  EXPECT_EQ(logs[1], "… 停止\n✗ 停止\n失败\n… 暂停\n✗ 暂停\n音频: 音频: 尚未加载曲目\n"
                     "… 生成本场歌单\n✗ 生成本场歌单: Command build_show not found\n");
  // Failed replies carry no status: the card keeps what it had (the poll may refresh it).
  EXPECT_NE(json::parse(status_after_empty), "");
  EXPECT_EQ(prev_calls, 0);
  EXPECT_EQ(logs[2], "… 下一首\n✓ 下一首\n已切到: 海 · 已加载（请点播放或踩钉 B）\n");
  EXPECT_EQ(json::parse(status_event), json({"<i>第2首</i>", 0}));
  EXPECT_GE(gets_in_burst, 1);
  EXPECT_LE(gets_in_burst, 3);
  EXPECT_EQ(json::parse(trimmed), json({120, "✓ 踩钉 下一首: 11", ""}));
}

}  // namespace
}  // namespace kestrune::desktop
