// WebKitWebDriver attaches to the running window (KESTRUNE_AUTOMATION=1 and the inspector
// address in WEBKIT_INSPECTOR_SERVER) and clicks a button of the real page.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "kestrune/shell/shell.hpp"
#include "kestrune/test_support/loopback_http.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "shell_test_support.hpp"

namespace kestrune::shell {
namespace {

using nlohmann::json;
using kestrune::test_support::free_port;
using kestrune::test_support::http;

// The button calls the command "clicked" with its own text, which the test checks arrives
// unchanged.
constexpr const char* kIndex = R"HTML(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<button id="go" onclick="window.__KESTRUNE__.core.invoke('clicked', { text: this.textContent })">播放</button>
</body></html>)HTML";

TEST(ShellAutomation, WebDriverAttachesToTheWindowAndClicks) {
  REQUIRE_DISPLAY();
  // Fails rather than skips when the driver binary is absent.
  ASSERT_EQ(access("/usr/bin/WebKitWebDriver", X_OK), 0) << "WebKitWebDriver (webkit2gtk-driver) is not installed";
  int inspector = free_port();
  int driver_port = free_port();
  // Both variables are set in this process before the app is built and run.
  setenv("KESTRUNE_AUTOMATION", "1", 1);
  setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(inspector)).c_str(), 1);

  // Atomic because the driver thread polls it while the handler on the main thread sets it;
  // clicked_text is read only after the join.
  std::atomic<bool> clicked{false};
  std::string clicked_text;
  Builder builder;
  builder.invoke_handler([&](Invocation call) {
    if (call.command != "clicked") return false;
    clicked_text = json::parse(call.args_json)["text"].get<std::string>();
    clicked = true;
    // Resolving lets the page's promise settle.
    call.responder.resolve("null");
    return true;
  });
  auto built = builder.build(test::test_manifest({{"/index.html", kIndex}}, {}));
  ASSERT_TRUE(built.ok()) << built.error();
  auto app = std::move(built).value();
  // The handle lets the driver thread end the run from outside the main thread.
  AppHandle handle = app->handle();

  json session, url, element, click;
  // app->run() holds the main thread in its loop, so the WebDriver traffic runs on its own thread.
  std::thread driver([&] {
    const pid_t pid = test_support::spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port),
                                           "--target=127.0.0.1:" + std::to_string(inspector)});
    if (pid < 0) {
      // Exit code 2 makes the assertion after the run report the driver as not started.
      handle.exit(2);
      return;
    }
    std::optional<json> r;
    // Polls /status every 100 ms, at most 100 times, until the driver answers.
    for (int i = 0; i < 100 && !(r = http(driver_port, "GET", "/status")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A failed request leaves an empty JSON value, which the assertions after the run print.
    session = http(driver_port, "POST", "/session", {{"capabilities", {{"alwaysMatch", json::object()}}}}).value_or(json());
    std::string id = session.contains("value") && session["value"].contains("sessionId")
                         ? session["value"]["sessionId"].get<std::string>()
                         : "";
    if (!id.empty()) {
      url = http(driver_port, "GET", "/session/" + id + "/url").value_or(json());
      element = http(driver_port, "POST", "/session/" + id + "/element",
                     {{"using", "css selector"}, {"value", "#go"}}).value_or(json());
      // The element reference is the single member of the value object, and its value is taken
      // whatever its key.
      std::string eid = element.contains("value") && element["value"].is_object() && !element["value"].empty()
                            ? element["value"].begin()->get<std::string>()
                            : "";
      if (!eid.empty()) click = http(driver_port, "POST", "/session/" + id + "/element/" + eid + "/click",
                                     json::object()).value_or(json());
      // Gives the click up to 5 s (100 waits of 50 ms) to reach the handler before the session is
      // closed.
      for (int i = 0; i < 100 && !clicked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      http(driver_port, "DELETE", "/session/" + id);
    }
    test_support::stop(pid);
    // Exit code 0 only says the driver ran; whether the click arrived is checked separately.
    handle.exit(0);
  });
  int code = app->run();
  driver.join();
  ASSERT_EQ(code, 0) << "WebKitWebDriver could not be started";
  ASSERT_TRUE(session.contains("value") && session["value"].contains("sessionId")) << session.dump();
  // The driver sees the page served from the shell's own scheme.
  EXPECT_EQ(url["value"], "kestrune://localhost/index.html") << url.dump();
  EXPECT_TRUE(clicked) << element.dump() << click.dump();
  EXPECT_EQ(clicked_text, "播放");
}

}  // namespace
}  // namespace kestrune::shell
