// The shell's pieces that need no display: the asset scheme's mapping, argument texts, the
// captured responder, the task runtime and the start-up failure without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "asset_protocol.hpp"
#include "kestrune/shell/shell.hpp"
#include "kestrune/shell/task_runtime.hpp"
#include "kestrune/shell/testing.hpp"

namespace kestrune::shell {
namespace {

using detail::serve_asset;

// The table holds a key with an upper-case extension and a non-ASCII key, so the tests below can
// show that lookup neither folds case nor skips percent-decoding.
PageAssetTable table() {
  return make_asset_table({{"/index.html", "<p>页</p>"}, {"/main.js", "let a = 1;"}, {"/img/logo.SVG", "<svg/>"},
                           {"/数据.json", "{}"}});
}

// Each case is traced from URL to entry: the query and fragment in "?v=2#x" are dropped before
// lookup, "%E6%95%B0%E6%8D%AE" is decoded so the path meets the key "/数据.json", and the content
// type follows the extension even in upper case (".SVG" gives image/svg+xml), with utf-8 charsets
// only on the text types.
TEST(AssetScheme, ServesTableEntriesByExactKeyWithTheirContentType) {
  auto t = table();
  struct Case {
    const char* url;
    const char* type;
    const char* body;
  } cases[] = {
      {"kestrune://localhost/index.html", "text/html; charset=utf-8", "<p>页</p>"},
      {"kestrune://localhost/main.js?v=2#x", "text/javascript; charset=utf-8", "let a = 1;"},
      {"kestrune://localhost/img/logo.SVG", "image/svg+xml", "<svg/>"},
      {"kestrune://localhost/%E6%95%B0%E6%8D%AE.json", "application/json", "{}"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(t, c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.url;
  }
}

TEST(AssetScheme, AnswersNotFoundForEverythingElse) {
  auto t = table();
  for (const char* url : {"kestrune://localhost/", "kestrune://localhost/Index.html", "kestrune://localhost/index.html/",
                          "kestrune://localhost//index.html", "kestrune://localhost/index.htm",
                          "kestrune://localhost/../index.html", "kestrune://localhost/%2E%2E/etc/passwd",
                          "kestrune://localhost/etc/passwd", "kestrune://other/index.html",
                          "kestrune://localhost.evil/index.html", "kestrune://localhost:80/index.html",
                          "file:///etc/passwd", "https://localhost/index.html", ""}) {
    auto r = serve_asset(t, url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "404 Not Found") << url;
  }
}

// is_app_url needs the exact host "localhost" followed by a path, so the origin without its slash
// and a longer host both fail; asset_url puts that origin in front of a table key.
TEST(AssetScheme, OnlyOurOriginCountsAsTheProgramsPage) {
  EXPECT_TRUE(detail::is_app_url("kestrune://localhost/index.html"));
  EXPECT_FALSE(detail::is_app_url("kestrune://localhost"));
  EXPECT_FALSE(detail::is_app_url("kestrune://localhostx/index.html"));
  EXPECT_FALSE(detail::is_app_url("about:blank"));
  EXPECT_FALSE(detail::is_app_url("data:text/html,<p>"));
  EXPECT_EQ(detail::asset_url("/index.html"), "kestrune://localhost/index.html");
}

TEST(Invocation, StringArgGivesTheValueOrTheShellsText) {
  Invocation call;
  call.command = "load_show_folder";
  // The extra key is there to show that keys other than the one asked for are ignored.
  call.args_json = R"({"folder":"/音乐/本场","extra":1})";
  auto ok = call.string_arg("folder");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "/音乐/本场");

  // An empty object, an array and a bare string all give this same text, so arguments that are not
  // an object count as a missing key rather than a type error.
  const std::string missing =
      "invalid args `folder` for command `load_show_folder`: command load_show_folder missing required key folder";
  struct Case {
    const char* args;
    std::string text;
  } cases[] = {
      {"{}", missing},
      {"[]", missing},
      {"\"folder\"", missing},
      {R"({"folder":7})", "invalid args `folder` for command `load_show_folder`: invalid type: number, expected a string"},
      {R"({"folder":null})", "invalid args `folder` for command `load_show_folder`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    call.args_json = c.args;
    auto r = call.string_arg("folder");
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error(), c.text) << c.args;
  }
  // With bytes_payload set, the text names the bytes payload instead of the missing key, even
  // though args_json still parses.
  call.args_json = "{}";
  call.bytes_payload = true;
  auto bytes = call.string_arg("folder");
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(),
            "invalid args `folder` for command `load_show_folder`: command load_show_folder expected a value for key "
            "folder but the IPC call used a bytes payload");
  // Only the parts checked here are fixed: the text names the state in backquotes and names the
  // command.
  auto state = call.state_not_managed("state");
  EXPECT_NE(state.find("`state`"), std::string::npos);
  EXPECT_NE(state.find("load_show_folder"), std::string::npos);
}

TEST(Responder, AnswersOnceAndRefusesTextThatIsNotJson) {
  int answers = 0;
  bool last_ok = false;
  std::string last;
  auto r = Responder::capture([&](bool ok, std::string text) {
    ++answers;
    last_ok = ok;
    last = std::move(text);
  });
  // The copy shares the answer with r: once it resolves, r reports answered and refuses both the
  // late reject and resolve, so the callback runs exactly once.
  Responder copy = r;
  EXPECT_FALSE(r.answered());
  EXPECT_TRUE(copy.resolve(R"({"ok":true,"message":"播放"})"));
  EXPECT_FALSE(r.reject("late"));
  EXPECT_FALSE(r.resolve("1"));
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(last_ok);
  EXPECT_EQ(last, R"({"ok":true,"message":"播放"})");

  auto bad = Responder::capture([&](bool ok, std::string text) {
    last_ok = ok;
    last = std::move(text);
  });
  // resolve still returns true because the one answer was given, but the callback receives ok
  // false and a text saying the payload is not JSON.
  EXPECT_TRUE(bad.resolve("{not json"));
  EXPECT_FALSE(last_ok);
  EXPECT_NE(last.find("not JSON"), std::string::npos);
}

TEST(TaskRuntime, BlockingWorkerGivesItsValueOrHowItFailed) {
  auto& rt = async_runtime();
  // async_runtime gives the same object on every call.
  EXPECT_EQ(&rt, &async_runtime());
  auto value = rt.spawn_blocking([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::string("文件夹");
  });
  // An exception thrown in the worker is caught and turned into the error "task panicked: "
  // followed by its message.
  auto failing = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  auto v = value.join();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), "文件夹");
  auto f = failing.join();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "task panicked: boom");
}

// The first task blocks until release is set at the very end; the 5-second wait for the second
// task fails if a waiting task stops another from starting, and the final set_value lets the first
// task finish.
TEST(TaskRuntime, DetachedTasksRunAtOnceWhileAnotherWaits) {
  std::promise<void> release;
  std::promise<int> second;
  auto released = release.get_future().share();
  async_runtime().spawn([released] { released.wait(); });
  async_runtime().spawn([&second] { second.set_value(2); });
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a waiting task held up another";
  EXPECT_EQ(f.get(), 2);
  release.set_value();
}

TEST(ManagedState, KeepsOneValuePerTypeAndReleasesTheOneOffered) {
  AppHandle app = testing::windowless_app("com.kestrune.desktop");
  struct Counter {
    int* alive;
    explicit Counter(int* a) : alive(a) { ++*alive; }
    ~Counter() { --*alive; }
  };
  int alive = 0;
  EXPECT_EQ(app.state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(&alive)));
  // A second value of the same type is refused and the offered one released, so alive stays 1
  // while the first value stays in place, as the last check shows.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(&alive)));
  EXPECT_EQ(alive, 1) << "the second value was not released";
  EXPECT_TRUE(app.manage<std::string>(std::string("数据")));
  EXPECT_EQ(*app.state<std::string>(), "数据");
  EXPECT_EQ(app.state<Counter>()->alive, &alive);
}

// The steps run in this order because they share the process environment: XDG_DATA_HOME counts
// only when absolute, a relative one or none falls back to HOME/.local/share, and with no HOME the
// lookup fails.
TEST(AppDataDir, IsTheDataHomeJoinedWithTheIdentifier) {
  AppHandle app = testing::windowless_app("com.kestrune.desktop");
  setenv("HOME", "/home/歌手", 1);
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(app.app_data_dir().value(), "/data/xdg/com.kestrune.desktop");
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(app.app_data_dir().value(), "/home/歌手/.local/share/com.kestrune.desktop");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(app.app_data_dir().value(), "/home/歌手/.local/share/com.kestrune.desktop");
  unsetenv("HOME");
  EXPECT_FALSE(app.app_data_dir().ok());
}

TEST(Startup, WithoutADisplayBuildingFailsWithAText) {
  // Both variables are removed so that build finds no display of either kind.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Builder builder;
  auto built = builder.build(AppManifest{});
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find("no display"), std::string::npos) << built.error();
}

TEST(Startup, AnUnreachableDisplayFailsWithAText) {
  // Display number 59999 is expected to have no server; the failure text must name it.
  setenv("DISPLAY", ":59999", 1);
  Builder builder;
  auto built = builder.build(AppManifest{});
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find(":59999"), std::string::npos) << built.error();
}

}  // namespace
}  // namespace kestrune::shell
