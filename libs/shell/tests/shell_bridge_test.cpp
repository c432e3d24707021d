// One real window under X: a test page calls commands, listens to events, probes the asset
// scheme and reports what it saw through a command; the test then drives the window itself.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestrune/shell/dialog.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/testing.hpp"
#include "shell_test_support.hpp"

namespace kestrune::shell {
namespace {

using nlohmann::json;

// No charset in the document: the scheme's content type must carry it.
constexpr const char* kIndex = R"(<!DOCTYPE html>
<html><head><title>t</title></head>
<body><h1 id="zh">中文标题 · 测试</h1>
<script>window.__early = typeof window.__KESTRUNE__ === "object" &&
  typeof window.__KESTRUNE__.core.invoke === "function" &&
  typeof window.__KESTRUNE__.dialog === "object";</script>
<script type="module" src="./main.js"></script>
</body></html>
)";

// Each step stores into results, and settle turns a rejection into {ok:false, error}, so one
// failing call does not stop the run. At the end the whole object, or the stack of an uncaught
// error, goes to the command "report".
constexpr const char* kMain = R"JS(
const api = window.__KESTRUNE__;
const invoke = api.core.invoke;   // called unbound, as the control page does
const results = { early: window.__early };
async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: e }; }
}
async function run() {
  // Frames of other origins never load, so they never reach the bridge.
  const post = "<script>window.webkit.messageHandlers.kestrune.postMessage(JSON.stringify({cmd:'from_frame'}))</scr" + "ipt>";
  for (const attr of [["src", "data:text/html," + encodeURIComponent(post)], ["srcdoc", post]]) {
    const f = document.createElement("iframe");
    f.setAttribute(attr[0], attr[1]);
    document.body.appendChild(f);
  }
  results.echo = await invoke("echo", { text: "你好，世界 ✓ \"quoted\" \\ \n end", n: 3 });
  results.noArgs = await invoke("echo");
  results.unknown = await settle(invoke("no_such_cmd"));
  results.capitalised = await settle(invoke("Echo"));

  const order = [];
  const slow = invoke("slow").then((v) => { order.push("slow"); return v; });
  const fast = invoke("echo", { text: "fast" }).then((v) => { order.push("fast"); return v; });
  results.slow = await slow;
  await fast;
  results.order = order;
  results.rejectedLater = await settle(invoke("reject_later"));

  const payload = new Promise((resolve) => {
    api.event.listen("worker-event", (e) => resolve(e.payload)).then((unlisten) => {
      results.unlistenType = typeof unlisten;
      invoke("emit_from_worker");
    });
  });
  results.event = await payload;

  results.setTitle = await settle(invoke("plugin:window|set_title", { value: "x" }));
  results.confirm = await settle(invoke("plugin:dialog|confirm", {}));
  results.pathJoin = await settle(invoke("plugin:path|join", { paths: ["a", "b"] }));
  results.unlisten = await settle(invoke("plugin:event|unlisten", { event: "worker-event", eventId: 1 }));

  // Calls travel as POST bodies on our scheme: a GET of that address is only an asset fetch,
  // a body that is not a call is refused, and a long body arrives whole.
  results.callByGet = (await fetch("./.kestrune/invoke")).status;
  results.rawPost = await (await fetch("./.kestrune/invoke", { method: "POST", body: "not a call" })).text();
  const long = "长句 ✓ ".repeat(40000);
  results.longEcho = (await invoke("echo", { text: long })).text === long;

  const missing = await fetch("./missing.js");
  results.missingStatus = missing.status;
  const data = await fetch("./data.json");
  results.dataType = data.headers.get("content-type");
  results.data = await data.json();
  results.heading = document.getElementById("zh").textContent;
  results.ownOrigin = location.href;
}
run().then(() => invoke("report", results),
           (e) => invoke("report", { failure: String(e && e.stack ? e.stack : e) }));
)JS";

// Parses without throwing, and gives "" unless the arguments are an object with a string member
// text.
std::string text_of(const std::string& args_json) {
  json a = json::parse(args_json, nullptr, false);
  return a.is_object() && a.contains("text") && a["text"].is_string() ? a["text"].get<std::string>() : "";
}

// Runs the app until the page ends it; a page that never reports is ended with 3 after 60 s.
int run_bounded(App& app) {
  // G_SOURCE_REMOVE makes the timer fire once, and the App pointer passed as data must outlive it.
  g_timeout_add_seconds(60, [](gpointer d) -> gboolean {
    static_cast<App*>(d)->handle().exit(3);
    return G_SOURCE_REMOVE;
  }, &app);
  return app.run();
}

TEST(ShellBridge, PageCallsCommandsListensToEventsAndIsConfined) {
  REQUIRE_DISPLAY();
  const std::string chinese = "你好，世界 ✓ \"quoted\" \\ \n end";
  const std::string from_worker = "来自工作线程 \"ok\"";

  std::atomic<bool> setup_returned{false};
  bool setup_saw_window = false;
  bool call_before_setup = false;
  bool frame_called = false;
  std::string echo_seen;
  json report;
  std::string nav_result, nav_uri, popup_result, snapshot_error = "not taken";
  std::filesystem::path png = test::artifacts_dir() / "shell_bridge.png";

  // The page's early check expects the dialog script from this plugin before its own scripts run.
  auto dialog = std::make_shared<DialogPlugin>();
  Builder builder;
  builder.plugin(dialog)
      .setup([&](const AppHandle& app) {
        // The window already exists when setup runs, so its current URI is not empty.
        setup_saw_window = !testing::current_uri(app, "main").empty();
        // The first value managed for a type is kept and a second is refused; the echo handler
        // reads the 42 back.
        EXPECT_TRUE(app.manage<int>(42));
        EXPECT_FALSE(app.manage<int>(7));
        // Let the page load and call while the hook still runs: those calls must wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
        // Calls from the page must not reach the handler before this point; call_before_setup
        // records any that do.
        setup_returned = true;
      })
      .invoke_handler([&](Invocation call) {
        if (!setup_returned) call_before_setup = true;
        const std::string& cmd = call.command;
        if (cmd == "echo") {
          // Only the first echo is kept, so the later echoes of "fast" and of the long text do not
          // replace it.
          if (echo_seen.empty()) echo_seen = text_of(call.args_json);
          EXPECT_EQ(*call.app.state<int>(), 42);
          // Echo answers with the argument text unchanged, so a call with no arguments comes back
          // as {}.
          call.responder.resolve(call.args_json);
          return true;
        }
        if (cmd == "slow") {
          // The responder is copied into a detached thread and answered 400 ms later; the echo
          // issued after it settles first, which the order check shows.
          std::thread([r = call.responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            r.resolve(R"({"from":"worker","word":"慢"})");
          }).detach();
          return true;
        }
        if (cmd == "reject_later") {
          // Rejects from another thread, and the page sees the text as the error.
          std::thread([r = call.responder] { r.reject("稍后拒绝"); }).detach();
          return true;
        }
        if (cmd == "emit_from_worker") {
          // The event is emitted from another thread, while the call itself is answered at once
          // with null.
          std::thread([app = call.app, from_worker] { app.emit("worker-event", from_worker); }).detach();
          call.responder.resolve("null");
          return true;
        }
        if (cmd == "from_frame") {
          frame_called = true;
          // Returning false gives the usual not-found error; the flag is what the test checks.
          return false;
        }
        if (cmd == "report") {
          report = json::parse(call.args_json);
          call.responder.resolve("null");
          AppHandle app = call.app;
          // Tries to leave for another site, waits 500 ms and returns location.href as JSON; the
          // expected result is still the original kestrune address.
          testing::run_script(app, "main",
                              "location.href = 'https://example.com/'; "
                              "await new Promise((r) => setTimeout(r, 500)); return location.href;",
                              [&, app](base::Result<std::string, std::string> r) {
                                nav_result = r ? r.value() : "failed: " + r.error();
                                nav_uri = testing::current_uri(app, "main");
                                // window.open must give null, meaning no popup was opened.
                                testing::run_script(app, "main", "return window.open('https://example.com/') === null;",
                                                    [&, app](base::Result<std::string, std::string> p) {
                                                      popup_result = p ? p.value() : p.error();
                                                      // The run ends only after the navigation, popup and
                                                      // snapshot callbacks have each run in turn, so every
                                                      // result is set before run returns.
                                                      testing::save_snapshot(app, "main", png, [&, app](auto saved) {
                                                        snapshot_error = saved ? "" : saved.error();
                                                        app.exit(0);
                                                      });
                                                    });
                              });
          return true;
        }
        // Any other command is left unhandled and gets "Command <name> not found".
        return false;
      });

  // Only listen, unlisten and path join are granted. set_title and dialog confirm are not, so they
  // fail with errors naming the command; path join is granted but has no handler here, so it fails
  // as not available.
  std::vector<std::string> granted = {"plugin:event|listen", "plugin:event|unlisten", "plugin:path|join"};
  auto built = builder.build(test::test_manifest({{"/index.html", kIndex}, {"/main.js", kMain},
                                                  {"/data.json", R"({"名":"值"})"}},
                                                 granted));
  ASSERT_TRUE(built.ok()) << built.error();
  auto app = std::move(built).value();
  // Returns 0 only through the exit after the snapshot; 3 means the timer ended the run.
  int code = run_bounded(*app);
  ASSERT_EQ(code, 0) << "the page did not report within 60 s";

  ASSERT_FALSE(report.contains("failure")) << report.dump(2);
  EXPECT_TRUE(setup_saw_window);
  EXPECT_FALSE(frame_called) << "a frame of another origin reached the bridge";
  EXPECT_FALSE(call_before_setup);
  EXPECT_TRUE(report["early"].get<bool>()) << "interface and dialog script not there before the page's scripts";

  // JSON both ways, Chinese and escapes unchanged.
  EXPECT_EQ(echo_seen, chinese);
  EXPECT_EQ(report["echo"]["text"], chinese);
  EXPECT_EQ(report["echo"]["n"], 3);
  EXPECT_EQ(report["noArgs"], json::object());

  // Unknown commands fail with a fixed message, and names are compared by case, so "Echo" is
  // unknown too.
  EXPECT_EQ(report["unknown"], (json{{"ok", false}, {"error", "Command no_such_cmd not found"}}));
  EXPECT_EQ(report["capitalised"], (json{{"ok", false}, {"error", "Command Echo not found"}}));

  // The late answer from another thread did not hold up the call behind it.
  EXPECT_EQ(report["slow"], (json{{"from", "worker"}, {"word", "慢"}}));
  // fast settled before slow, although slow was called first.
  EXPECT_EQ(report["order"], (json{"fast", "slow"}));
  EXPECT_EQ(report["rejectedLater"], (json{{"ok", false}, {"error", "稍后拒绝"}}));

  EXPECT_EQ(report["unlistenType"], "function");
  EXPECT_EQ(report["event"], from_worker);

  EXPECT_FALSE(report["setTitle"]["ok"].get<bool>());
  EXPECT_NE(report["setTitle"]["error"].get<std::string>().find("plugin:window|set_title"), std::string::npos);
  EXPECT_FALSE(report["confirm"]["ok"].get<bool>());
  EXPECT_NE(report["confirm"]["error"].get<std::string>().find("plugin:dialog|confirm"), std::string::npos);
  EXPECT_FALSE(report["pathJoin"]["ok"].get<bool>());
  EXPECT_NE(report["pathJoin"]["error"].get<std::string>().find("not available"), std::string::npos);
  EXPECT_TRUE(report["unlisten"]["ok"].get<bool>());

  EXPECT_EQ(report["callByGet"], 404);
  // The reply to a raw post is its text, whose first character is 0 on failure and 1 on success,
  // as the deep-nesting test also shows.
  EXPECT_EQ(report["rawPost"], "0malformed call");
  EXPECT_EQ(report["longEcho"], true);

  // A file missing from the asset table gives 404, and data.json is served as application/json.
  EXPECT_EQ(report["missingStatus"], 404);
  EXPECT_EQ(report["dataType"], "application/json");
  EXPECT_EQ(report["data"], (json{{"名", "值"}}));
  EXPECT_EQ(report["heading"], "中文标题 · 测试");
  // The page runs at the address of its own scheme.
  EXPECT_EQ(report["ownOrigin"], "kestrune://localhost/index.html");

  // The script's result comes back as JSON text, hence the quotes; the navigation did not take the
  // page away.
  EXPECT_EQ(nav_result, R"("kestrune://localhost/index.html")");
  EXPECT_EQ(nav_uri, "kestrune://localhost/index.html");
  EXPECT_EQ(popup_result, "true");

  EXPECT_EQ(snapshot_error, "");
  std::ifstream in(png, std::ios::binary);
  char sig[8] = {};
  in.read(sig, 8);
  // Bytes 1 to 3 of a PNG file read "PNG".
  EXPECT_EQ(std::string(sig + 1, 3), "PNG") << png;
}

// Calls whose arguments nest deeper than the bridge reads are refused, and the program runs on.
// The page posts the call text itself: JSON.stringify would refuse such depth on its own.
constexpr const char* kDeepMain = R"JS(
const channel = window.webkit.messageHandlers.kestrune;
async function post(text) {
  try { return await channel.postMessage(text); } catch (e) { return "page: " + String(e); }
}
async function run() {
  const r = {};
  for (const depth of [200000, 128, 127]) {
    r["d" + depth] = await post('{"cmd":"echo","args":{"deep":' + "[".repeat(depth) + "]".repeat(depth) + "}}");
  }
  r.inString = await post(JSON.stringify({ cmd: "echo", args: { text: "[{".repeat(1000) } }));
  r.after = await post(JSON.stringify({ cmd: "echo", args: { text: "still here" } }));
  return r;
}
run().then((r) => window.__KESTRUNE__.core.invoke("report", r),
           (e) => window.__KESTRUNE__.core.invoke("report", { failure: String(e) }));
)JS";

// Runs a page whose module main.js reports once through the command "report", into `report`;
// `other` answers the page's other commands.
void run_reporting_page(const char* main_js, const std::function<bool(Invocation&)>& other, json& report) {
  Builder builder;
  // Parses without throwing, so a report that is not JSON leaves a discarded value, which the
  // callers' object check rejects.
  builder.invoke_handler([&](Invocation call) {
    if (call.command == "report") {
      report = json::parse(call.args_json, nullptr, false);
      call.responder.resolve("null");
      // The run ends as soon as the report is answered.
      call.app.exit(0);
      return true;
    }
    return other(call);
  });
  auto built = builder.build(test::test_manifest(
      {{"/index.html", "<!DOCTYPE html><html><body><script type=\"module\" src=\"./main.js\"></script></body></html>"},
       {"/main.js", main_js}},
      {}));
  ASSERT_TRUE(built.ok()) << built.error();
  auto app = std::move(built).value();
  // An ASSERT here returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test too.
  ASSERT_EQ(run_bounded(*app), 0) << "the page did not report within 60 s";
}

TEST(ShellBridge, ArgumentsNestedTooDeepAreRefusedAndTheProgramRunsOn) {
  REQUIRE_DISPLAY();
  json report;
  ASSERT_NO_FATAL_FAILURE(run_reporting_page(kDeepMain, [](Invocation& call) {
    if (call.command != "echo") return false;
    call.responder.resolve(call.args_json);
    return true;
  }, report));
  ASSERT_TRUE(report.is_object() && !report.contains("failure")) << report.dump(2);

  const std::string refused = "0malformed call: arguments nested deeper than 128 levels";
  // 200000 and 128 levels of brackets inside args are refused with the same message, while 127
  // pass.
  EXPECT_EQ(report["d200000"], refused);
  EXPECT_EQ(report["d128"], refused);
  const std::string d127 = report["d127"].get<std::string>();
  // A successful reply starts with 1, followed by the echoed arguments as JSON.
  ASSERT_EQ(d127.substr(0, 1), "1") << d127.substr(0, 200);
  // The accepted arguments come back with all 127 levels intact.
  EXPECT_EQ(json::parse(d127.substr(1))["deep"].dump(), std::string(127, '[') + std::string(127, ']'));
  std::string brackets;
  for (int i = 0; i < 1000; ++i) brackets += "[{";
  const json in_string = {{"text", brackets}};
  // 2000 brackets inside a string count as text, not as nesting.
  EXPECT_EQ(report["inString"], "1" + in_string.dump()) << "brackets inside strings are text";
  // After the refusals the bridge still answers ordinary calls.
  EXPECT_EQ(report["after"], R"(1{"text":"still here"})");
}

// A call still open when its page goes away is answered into nothing: the late answer neither
// breaks the program nor reaches the new page.
constexpr const char* kReloadMain = R"JS(
const invoke = window.__KESTRUNE__.core.invoke;
if (sessionStorage.getItem("reloaded") === null) {
  sessionStorage.setItem("reloaded", "1");
  invoke("late").then(() => invoke("report", { lateReachedOldPage: true }));
  setTimeout(() => location.reload(), 50);
} else {
  setTimeout(() => invoke("report", { second: true }), 800);
}
)JS";

TEST(ShellBridge, AnAnswerAfterThePageWentAwayIsDropped) {
  REQUIRE_DISPLAY();
  json report;
  std::atomic<int> late_answered{0};
  // The handler answers "late" from a thread 400 ms later, well after the page reloaded at 50 ms.
  ASSERT_NO_FATAL_FAILURE(run_reporting_page(kReloadMain, [&](Invocation& call) {
    if (call.command != "late") return false;
    std::thread([r = call.responder, &late_answered] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // 1 records that resolve returned true, and 2 that it returned false.
      late_answered = r.resolve("null") ? 1 : 2;
    }).detach();
    return true;
  }, report));
  // lateReachedOldPage is absent, and the second page's report arrives alone and unchanged.
  EXPECT_EQ(report, (json{{"second", true}}));
  // The test expects resolve to return true even though the page that made the call is gone.
  EXPECT_EQ(late_answered.load(), 1);
}

}  // namespace
}  // namespace kestrune::shell
