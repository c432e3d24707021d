// `kestrune-cli show` end to end: the built program, commands on its standard input, one JSON
// line per command, and the songs' samples in SDL's disk output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune/test_support/pulse_server.hpp"
#include "kestrune/test_support/subprocess.hpp"
#include "kestrune/test_support/temp_world.hpp"
#include "kestrune/test_support/wav.hpp"

namespace kestrune::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// /proc/self/exe names the running test program, so the driver is found wherever the build tree
// lies.
fs::path cli_binary() {
  // The test programs and the console driver land in the same bin/ folder.
  return fs::read_symlink("/proc/self/exe").parent_path() / "kestrune-cli";
}

// Each test gets a base folder whose config sets root/audio as the audio folder, a songs folder
// for generated tones, and SDL's disk driver writing every played sample to out.raw.
class CliShowTest : public test_support::TempWorld {
 protected:
  void SetUp() override {
    TempWorld::SetUp();
    ASSERT_TRUE(fs::exists(cli_binary())) << cli_binary();
    disk = root / "out.raw";
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", disk.string());
    env.set("SDL_DISKAUDIODELAY", "5");
    base = root / "base";
    songs = root / "songs";
    fs::create_directories(songs);
    // Only the audio folder is absolute; the catalog and show files are relative, and the build
    // test finds them below root/audio.
    write(base / "config.catalog.json",
          "{\n  \"audio_dirs\": [\"" + (root / "audio").string() +
              "\"],\n  \"catalog_file\": \"catalogs/总歌单.csv\",\n"
              "  \"show_file\": \"setlists/本场演出.xlsx\"\n}");
  }

  // Makes a stereo 48 kHz 440 Hz sine of the given length with sox; vol scales its amplitude, so
  // the song's peak in the output is about volume, which the peak checks below look for.
  void tone(const std::string& name, double volume, int seconds = 3) {
    ASSERT_TRUE(test_support::shell_ok("sox -q -n -r 48000 -c 2 " + test_support::shell_quote(songs / name) +
                                       " synth " + std::to_string(seconds) + " sine 440 vol " +
                                       std::to_string(volume)));
  }

  // Runs the program on `input`; its stdout lines, each parsed as JSON.
  std::vector<Json> run(const std::string& input, int* status_out = nullptr) {
    // The input goes through a file, so the program reads it to its end and then meets end of
    // file, which the test that ends without quit depends on.
    write(root / "in.txt", input);
    const pid_t pid = test_support::spawn({cli_binary().string(), "--base", base.string(), "show"},
                                          {.in = root / "in.txt", .out = root / "stdout.txt", .err = root / "stderr.txt"});
    // A failed spawn or a run past five minutes gives no status; then status_out is -1, as it is
    // for a process ended by a signal.
    const auto status = pid > 0 ? test_support::wait_within(pid, std::chrono::minutes(5)) : std::nullopt;
    if (status_out) *status_out = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    stdout_text = read(root / "stdout.txt");
    std::vector<Json> lines;
    std::istringstream in(stdout_text);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions: a line that is not JSON comes back discarded and fails the
      // expectation below instead of aborting the test.
      auto j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << line;
      EXPECT_EQ(j.dump(), line) << "compact, unescaped, keys in order";
      std::vector<std::string> keys;
      for (const auto& [k, v] : j.items()) keys.push_back(k);
      // ordered_json keeps the keys in the order they were written, so this checks their order as
      // well as their names.
      EXPECT_EQ(keys, (std::vector<std::string>{"ok", "message", "status"})) << line;
      lines.push_back(std::move(j));
    }
    return lines;
  }

  // Built with the driver's key order, so whole replies compare equal with ==.
  static Json reply(bool ok, const std::string& message, const std::string& status) {
    Json j;
    j["ok"] = ok;
    j["message"] = message;
    j["status"] = status;
    return j;
  }

  std::string stdout_text;
  fs::path disk, base, songs;
};

TEST_F(CliShowTest, PlaysTheFirstTwoSongsOfAFolder) {
  tone("01 低.mp3", 0.2);
  tone("02 高.wav", 0.6);
  tone("03 末.wav", 0.9);
  int status = -1;
  // Ten input lines give six replies: wait answers nothing, quit ends the loop, and the next after
  // it is never read.
  auto lines = run("folder " + songs.string() +
                       "\nstart\nplay\nwait 1500\nnext\nplay\nwait 1500\nstatus\nquit\nnext\n",
                   &status);
  EXPECT_EQ(status, 0) << read(root / "stderr.txt");
  const std::string loaded = " · 已加载（请点播放或踩钉 B）";
  const std::vector<Json> expected = {
      reply(true, "已加载 3 首", "本场 3 首 · 未开场"),
      reply(true, "已切到: 01 低" + loaded, "当前第 1/3 首：01 低"),
      reply(true, "播放", "当前第 1/3 首：01 低"),
      reply(true, "已切到: 02 高" + loaded, "当前第 2/3 首：02 高"),
      reply(true, "播放", "当前第 2/3 首：02 高"),
      reply(true, "", "当前第 2/3 首：02 高"),
  };
  EXPECT_EQ(lines, expected) << stdout_text;

  // The output holds the quiet song, then the loud one, and never the third.
  const std::string raw = read(disk);
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  // 48000 frames a second times 2 channels is 96000 samples; a tenth of that is 9600 samples.
  const std::size_t window = 48000 * 2 / 10;  // 100 ms of stereo
  std::vector<float> peaks;
  for (std::size_t i = 0; i + window <= samples.size(); i += window) {
    float peak = 0;
    for (std::size_t k = i; k < i + window; ++k) peak = std::max(peak, std::fabs(samples[k]));
    peaks.push_back(peak);
  }
  // A tolerance of 0.05 around each volume; the two songs are 0.4 apart, so no window counts for
  // both.
  auto near = [](float v, float target) { return std::fabs(v - target) < 0.05f; };
  const auto first_quiet = std::find_if(peaks.begin(), peaks.end(), [&](float p) { return near(p, 0.2f); });
  const auto first_loud = std::find_if(peaks.begin(), peaks.end(), [&](float p) { return near(p, 0.6f); });
  ASSERT_NE(first_quiet, peaks.end()) << "first song missing from " << disk;
  ASSERT_NE(first_loud, peaks.end()) << "second song missing from " << disk;
  EXPECT_LT(first_quiet, first_loud);
  // At least five windows, half a second, of each song, out of about 1.5 s that each wait lets it
  // play.
  EXPECT_GE(std::count_if(peaks.begin(), peaks.end(), [&](float p) { return near(p, 0.2f); }), 5);
  EXPECT_GE(std::count_if(peaks.begin(), peaks.end(), [&](float p) { return near(p, 0.6f); }), 5);
  // 0.7 lies between the second song's 0.6 and the third's 0.9.
  EXPECT_EQ(std::count_if(peaks.begin(), peaks.end(), [](float p) { return p > 0.7f; }), 0);
}

TEST_F(CliShowTest, FailuresAndBadCommandsAnswerOkFalse) {
  // Sixty seconds, so the song is still sounding through the toggles, pause and stop near the end.
  tone("a.wav", 0.3, 60);
  auto lines = run("start\nplay\nprev\nnext\nfolder " + (root / "missing").string() +
                   "\nbogus\nstart now\nwait soon\n\ntoggle\nfolder " + songs.string() +
                   "\nstart\ntoggle\ntoggle\npause\nstop\n");  // ends without quit
  // Sixteen input lines give fifteen replies: the blank line is skipped, while the bad wait
  // answers with its usage.
  ASSERT_EQ(lines.size(), 15u) << stdout_text;
  const std::string empty = "尚未加载歌单（请先生成本场歌单）";
  EXPECT_EQ(lines[0], reply(false, "内部: 歌单为空", ""));
  EXPECT_EQ(lines[1], reply(false, "音频: 音频: 尚未加载曲目", ""));
  EXPECT_EQ(lines[2], reply(true, "已是第一首", empty));
  EXPECT_EQ(lines[3], reply(true, "已是最后一首", empty));
  EXPECT_EQ(lines[4], reply(false, "IO: No such file or directory", ""));
  for (int i : {5, 6, 7}) {
    EXPECT_FALSE(lines[i]["ok"].get<bool>());
    EXPECT_EQ(lines[i]["status"], "");
  }
  EXPECT_NE(lines[5]["message"].get<std::string>().find("folder PATH"), std::string::npos);
  EXPECT_EQ(lines[8], reply(false, "音频: 音频: 尚未加载曲目", ""));
  EXPECT_EQ(lines[10]["message"], "已切到: a · 已加载（请点播放或踩钉 B）");
  EXPECT_EQ(lines[11]["message"], "播放");
  EXPECT_EQ(lines[12]["message"], "暂停");
  // A pause on the track the toggle before it already paused still answers ok, with the same
  // message.
  EXPECT_EQ(lines[13], reply(true, "暂停", "当前第 1/1 首：a"));
  EXPECT_EQ(lines[14], reply(true, "停止", "当前第 1/1 首：a"));
}

// A WAV with a header and no frames on our PulseAudio output, with a server of the test's own:
// played, and toggled once the output has let the server go and then again and again. The
// track never sounds, so no toggle finds it playing: each plays the ended track again, which
// is over as it starts, and every answer is the same.
TEST_F(CliShowTest, TogglesOnATrackWithNoFramesAllAnswerAlike) {
  test_support::PrivatePulse server;
  ASSERT_TRUE(server.start()) << "private server did not start";
  // With the disk variables removed, SDL no longer writes to the disk file and picks another
  // output.
  env.unset("SDL_AUDIODRIVER");
  env.unset("SDL_DISKAUDIOFILE");
  test_support::write_wav(songs / "empty.wav", {}, 44100, 2);
  constexpr int kToggles = 12;
  std::string input = "folder " + songs.string() + "\nstart\nplay\nwait 3000\n";
  for (int i = 0; i < kToggles; ++i) input += "toggle\n";
  int status = -1;
  auto lines = run(input, &status);
  EXPECT_EQ(status, 0) << read(root / "stderr.txt");
  // Three replies for folder, start and play (wait answers nothing), then one for each toggle.
  ASSERT_EQ(lines.size(), 3u + kToggles) << stdout_text;
  EXPECT_EQ(lines[2], reply(true, "播放", "当前第 1/1 首：empty"));
  for (int i = 0; i < kToggles; ++i)
    EXPECT_EQ(lines[3 + static_cast<std::size_t>(i)], reply(true, "暂停", "当前第 1/1 首：empty"))
        << "toggle " << i;
}

TEST_F(CliShowTest, BuildInstallsTheSetlistAndPathsNameTheWorkbooks) {
  // The catalog has one row with show number 1 and one without; build keeps only the first, so the
  // setlist holds one song and start goes to it.
  tone("a.wav", 0.3);
  const fs::path audio = root / "audio";
  write(audio / "catalogs" / "总歌单.csv",
        "歌曲ID,歌名,英文名,素材路径,BPM,调,演出序号,备注\n"
        "T001,开场,,"  + (songs / "a.wav").string() + ",,,1,\n"
        "T002,不演,,"  + (songs / "a.wav").string() + ",,,,\n");
  auto lines = run("build\nstart\npaths\n");
  ASSERT_EQ(lines.size(), 3u) << stdout_text;
  const std::string show_path = (audio / "setlists" / "本场演出.xlsx").string();
  // build's message holds a line feed before the show path; dump escapes it, so the reply still
  // stays on one line.
  EXPECT_EQ(lines[0], reply(true, "已生成本场 1 首\n" + show_path, "本场 1 首 · 未开场"));
  EXPECT_TRUE(fs::is_regular_file(show_path));
  EXPECT_EQ(lines[1]["status"], "当前第 1/1 首：开场");
  EXPECT_EQ(lines[2]["message"], "素材总目录: " + audio.string() + "\n总歌单 Excel: " +
                                     (audio / "catalogs" / "总歌单.csv").string() +
                                     "\n本场 Excel: " + show_path + "\n配置: " +
                                     (base / "config.catalog.json").string());
}

}  // namespace
}  // namespace kestrune::cli
