// The whole program as a musician meets it: build/bin/kestrune with a private HOME under the
// test's X display, audio through SDL's disk driver, the page driven through WebKitWebDriver,
// and a pedal key sent while another window has the focus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrune/core/catalog/workbook.hpp"
#include "kestrune/test_support/loopback_http.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_dir.hpp"
#include "kestrune/test_support/wav.hpp"

// After gtest: X.h defines None.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kestrune::test_support::free_port;
using kestrune::test_support::http;
using namespace std::chrono_literals;

using kestrune::test_support::read_file;
using kestrune::test_support::spawn;

// A short mono tone.
void write_wav(const fs::path& file, double seconds) { kestrune::test_support::write_tone_wav(file, seconds, 330, 9000); }

// Each test gets the program and a WebKitWebDriver attached to the program's inspector port, with
// HOME set to a fresh temporary folder; TearDown ends the session, stops both processes and
// removes the folder.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    ASSERT_TRUE(d && *d) << "needs an X display (scripts/test starts Xvfb)";
    ASSERT_EQ(access("/usr/bin/WebKitWebDriver", X_OK), 0) << "WebKitWebDriver is not installed";
    home = kestrune::test_support::make_temp_dir("kestrune-e2e");
    inspector = free_port();
    driver_port = free_port();
    // The program sees only these variables: the temporary HOME, the test's DISPLAY, a fixed PATH,
    // the inspector on the free port the driver is told to target, and SDL's disk driver writing
    // to home/out.raw, which loud_samples reads.
    std::vector<std::string> env = {
        "HOME=" + home.string(), std::string("DISPLAY=") + d, "PATH=/usr/bin:/bin",
        "KESTRUNE_AUTOMATION=1", "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1", "SDL_AUDIODRIVER=disk",
        "SDL_DISKAUDIOFILE=" + (home / "out.raw").string(), "SDL_DISKAUDIODELAY=5"};
    // Standard error goes to stderr.txt, which the test searches for the start-up lines and prints
    // when no session comes.
    program = spawn({KESTRUNE_BIN}, {.err = home / "stderr.txt", .env = env});
    ASSERT_GT(program, 0);
    driver = spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port),
                    "--target=127.0.0.1:" + std::to_string(inspector)},
                   {.env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    ASSERT_GT(driver, 0);
    // Asks /status up to 100 times, 100 ms apart, so about 10 seconds; after the last try the
    // session is requested anyway, and the assertion below reports a failure.
    for (int i = 0; i < 100 && !http(driver_port, "GET", "/status"); ++i) std::this_thread::sleep_for(100ms);
    session = kestrune::test_support::new_webdriver_session(driver_port);
    ASSERT_FALSE(session.empty()) << "no WebDriver session: " << read_file(home / "stderr.txt");
  }

  void TearDown() override {
    // The session is deleted while the driver still runs; stop sends SIGTERM, reaps the process,
    // and skips a pid of -1 left by a failed spawn.
    if (!session.empty()) http(driver_port, "DELETE", "/session/" + session);
    for (pid_t p : {driver, program}) kestrune::test_support::stop(p);
    if (focus_display) XCloseDisplay(focus_display);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  json script(const std::string& body) {
    auto r = http(driver_port, "POST", "/session/" + session + "/execute/sync",
                  {{"script", body}, {"args", json::array()}});
    // The script's value, or a null json when the request fails or the reply has no value. log()
    // and status() then throw from get<std::string>, while wait_log checks is_string, so a failed
    // poll only leads to another try.
    return r && r->contains("value") ? (*r)["value"] : json();
  }
  std::string log() { return script("return document.getElementById('log').textContent;").get<std::string>(); }
  std::string status() { return script("return document.getElementById('status').textContent;").get<std::string>(); }
  bool wait_log(const std::string& part, std::chrono::milliseconds limit = 15s) {
    // Polls every 50 ms until the log text holds `part` or the limit (15 s by default) has passed.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      json v = script("return document.getElementById('log').textContent;");
      if (v.is_string() && v.get<std::string>().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A real pointer click through WebDriver.
  void click(const std::string& cmd) {
    auto el = http(driver_port, "POST", "/session/" + session + "/element",
                   {{"using", "css selector"}, {"value", "button[data-cmd=" + cmd + "]"}});
    ASSERT_TRUE(el && (*el)["value"].is_object() && !(*el)["value"].empty()) << cmd;
    // A WebDriver element reference is an object with a single member whose value is the element
    // id, so the first value is taken.
    std::string id = (*el)["value"].begin()->get<std::string>();
    http(driver_port, "POST", "/session/" + session + "/element/" + id + "/click", json::object());
  }
  // Samples that are not silence in the disk driver's output (float32).
  std::size_t loud_samples() {
    std::string raw = read_file(home / "out.raw");
    std::size_t loud = 0;
    // The file is read as 4-byte floats in native byte order, and a trailing partial sample is
    // ignored. A sample counts as loud above 0.05 in magnitude, and a missing file reads as empty
    // and gives 0.
    for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
      float f;
      std::memcpy(&f, raw.data() + i, 4);
      loud += std::fabs(f) > 0.05f;
    }
    return loud;
  }
  // Another window of our own takes the input focus.
  void focus_other_window() {
    // The connection stays open in focus_display until TearDown, because closing it would destroy
    // the window and take the focus away from it.
    focus_display = XOpenDisplay(nullptr);
    ASSERT_NE(focus_display, nullptr);
    Window w = XCreateSimpleWindow(focus_display, DefaultRootWindow(focus_display), 900, 10, 200, 100, 0, 0, 0);
    XMapRaised(focus_display, w);
    XSync(focus_display, False);
    // This pause gives the server time to map the window, since a window that is not yet viewable
    // cannot take the input focus.
    std::this_thread::sleep_for(200ms);
    XSetInputFocus(focus_display, w, RevertToParent, CurrentTime);
    XSync(focus_display, False);
    focus_window = w;
  }

  fs::path home;
  int inspector = 0, driver_port = 0;
  pid_t program = -1, driver = -1;
  std::string session;
  Display* focus_display = nullptr;
  Window focus_window = 0;
};

TEST_F(Program, AShowFromSongsToPedal) {
  fs::path root = home / "Desktop" / "总歌单";
  // The program makes the folder on its first start; the songs go in afterwards.
  for (int i = 0; i < 100 && status() != "尚未加载歌单（请先生成本场歌单）"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(status(), "尚未加载歌单（请先生成本场歌单）");
  std::string err = read_file(home / "stderr.txt");
  EXPECT_NE(err.find("总歌单目录: " + root.string() + " (catalogs/setlists under here)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("踩钉热键已启动 ("), std::string::npos) << err;
  // After the first start, both config files are expected in the data folder under the temporary
  // HOME.
  fs::path data = home / ".local/share/com.kestrune.desktop";
  EXPECT_TRUE(fs::exists(data / "config.catalog.json"));
  EXPECT_TRUE(fs::exists(data / "config.hotkey.json"));
  EXPECT_EQ(script("return document.title;"), "Kestrune");
  auto rect = http(driver_port, "GET", "/session/" + session + "/window/rect");
  ASSERT_TRUE(rect);
  EXPECT_EQ((*rect)["value"]["width"], 820) << rect->dump();
  EXPECT_EQ((*rect)["value"]["height"], 960) << rect->dump();
  EXPECT_NE(log().find("路径\n素材总目录: " + root.string()), std::string::npos);

  // Two WAV files plus an MP3 that lame makes from a third tone, so the catalog holds 3 songs in
  // two formats.
  write_wav(root / "01 晚风.wav", 2.0);
  write_wav(root / "02 海.wav", 2.0);
  write_wav(home / "tone.wav", 2.0);
  ASSERT_EQ(std::system(("lame --quiet '" + (home / "tone.wav").string() + "' '" + (root / "03 山.mp3").string() + "'").c_str()), 0);

  click("sync_catalog");
  ASSERT_TRUE(wait_log("✓ 生成总歌单\n已生成总歌单 3 首")) << log();

  // The musician numbers two songs in the catalog.
  {
    fs::path cat = root / "catalogs" / "总歌单.xlsx";
    auto wb = kestrune::core::WorkbookWriter::create(cat);
    ASSERT_TRUE(wb.ok());
    auto sheet = wb->add_worksheet("总歌单");
    ASSERT_TRUE(sheet.ok());
    const char* headers[] = {"歌曲ID", "歌名", "英文名", "素材路径", "BPM", "调", "演出序号", "备注"};
    for (std::uint16_t c = 0; c < 8; ++c) ASSERT_TRUE(wb->write_text(*sheet, 0, c, headers[c]).ok());
    const char* rows[][3] = {{"S001", "晚风", "01 晚风.wav"}, {"S002", "海", "02 海.wav"}, {"S003", "山", "03 山.mp3"}};
    // The show order goes in column 6: 山 is first, 晚风 second and 海 is left out. That is why the
    // setlist has 2 songs, opens on 山, and the pedal then moves to 晚风.
    const char* order[] = {"2", "", "1"};
    for (std::uint32_t r = 0; r < 3; ++r) {
      ASSERT_TRUE(wb->write_text(*sheet, r + 1, 0, rows[r][0]).ok());
      ASSERT_TRUE(wb->write_text(*sheet, r + 1, 1, rows[r][1]).ok());
      ASSERT_TRUE(wb->write_text(*sheet, r + 1, 3, (root / rows[r][2]).string()).ok());
      if (*order[r]) {
        ASSERT_TRUE(wb->write_text(*sheet, r + 1, 6, order[r]).ok());
      }
    }
    // The workbook is saved to the catalog path before build_show is clicked, so the show is built
    // from these rows.
    ASSERT_TRUE(kestrune::core::save_workbook(std::move(*wb), cat).ok());
  }
  click("build_show");
  ASSERT_TRUE(wait_log("✓ 生成本场歌单\n已生成本场 2 首\n" + (root / "setlists" / "本场演出.xlsx").string())) << log();
  EXPECT_EQ(status(), "本场 2 首 · 未开场");

  click("show_start");
  ASSERT_TRUE(wait_log("✓ 开始(第1首)\n已切到: 山 · 已加载（请点播放或踩钉 B）")) << log();
  // A loaded song plays nothing yet, so the disk output has no loud samples until transport_play.
  EXPECT_EQ(loud_samples(), 0u);
  click("transport_play");
  ASSERT_TRUE(wait_log("✓ 播放\n播放")) << log();
  EXPECT_EQ(status(), "当前第 1/2 首：山");
  std::size_t loud = 0;
  // Waits up to about 5 seconds for at least 20000 loud samples in the disk output.
  for (int i = 0; i < 50 && (loud = loud_samples()) < 20000; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(loud, 20000u) << "no sound came out";

  // The pedal: Alt+5 while another window has the focus.
  focus_other_window();
  // The key goes to the focused window, which is our own, so the program can only see it through
  // its global hotkey.
  ASSERT_EQ(std::system("xdotool key --clearmodifiers alt+5"), 0);
  ASSERT_TRUE(wait_log("✓ 踩钉 下一首: 已切到: 晚风")) << log();
  for (int i = 0; i < 40 && status() != "当前第 2/2 首：晚风"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status(), "当前第 2/2 首：晚风");

  // The screenshot of the root window goes to KESTRUNE_ARTIFACTS when that is set, and otherwise
  // into home, which TearDown removes.
  fs::path shots = std::getenv("KESTRUNE_ARTIFACTS") ? fs::path(std::getenv("KESTRUNE_ARTIFACTS")) : home;
  fs::create_directories(shots);
  EXPECT_EQ(std::system(("import -window root '" + (shots / "kestrune-e2e-window.png").string() + "'").c_str()), 0);
}

}  // namespace
