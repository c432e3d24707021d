// Sound through a real PulseAudio server: the test environment's server with its null sink
// "ci", recorded from the sink's monitor with parec; and a private server that goes away
// while a track plays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include "audio_test_support.hpp"

extern char** environ;

namespace kestrune::core::audio_test {
namespace {

pid_t spawn(std::vector<std::string> argv, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

void use_pulse_output() {
  setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
  unsetenv("SDL_DISKAUDIOFILE");
}

bool require_pulse() {
  if (!std::getenv("KESTRUNE_PULSE") || !std::getenv("PULSE_SERVER")) {
    ADD_FAILURE() << "no PulseAudio server for this test: run it through scripts/test, which "
                     "starts one with a null sink \"ci\" and exports PULSE_SERVER and "
                     "KESTRUNE_PULSE=1";
    return false;
  }
  return true;
}

// Peak and count of clearly audible samples in 16-bit mono data.
std::pair<int, long> loudness(const fs::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int peak = 0;
  long loud = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::int16_t s;
    std::memcpy(&s, &bytes[i], 2);
    const int a = std::abs(static_cast<int>(s));
    peak = std::max(peak, a);
    if (a > 3000) ++loud;
  }
  return {peak, loud};
}

TEST(PulseOutput, PlayedFilesReachTheServer) {
  if (!require_pulse()) return;
  use_pulse_output();
  TempDir dir;
  const auto mp3 = make_mp3(dir.path, "tone.mp3", 1.0);
  const auto wav = make_tone_wav(dir.path, "tone.wav", 1.0, 44100, 2);
  for (const auto& file : {mp3, wav}) {
    SCOPED_TRACE(file.filename().string());
    const auto rec = dir / "monitor.raw";
    const pid_t parec = spawn({"parec", "-d", "ci.monitor", "--format=s16le", "--channels=1",
                               "--rate=48000", "--latency-msec=20"},
                              rec);
    ASSERT_GT(parec, 0) << "parec did not start";
    std::this_thread::sleep_for(300ms);
    {
      TestEngine e;
      ASSERT_EQ(e.ask(AudioCmd::load(file)), AudioReply::ok());
      ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
      EXPECT_TRUE(e.playing());
      EXPECT_TRUE(e.wait_until_silent(10s));
    }
    std::this_thread::sleep_for(300ms);
    stop(parec);
    const auto [peak, loud] = loudness(rec);
    EXPECT_GT(peak, 8000) << "no sound reached the server's sink";
    EXPECT_GT(loud, 48000 / 4) << "less than a quarter second of sound";
  }
}

// Puts the environment's server settings back when a test pointed them elsewhere.
struct SavedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit SavedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (auto& [n, v] : saved) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }
};

TEST(PulseOutput, ServerThatGoesAwayWhilePlayingEndsTheEngine) {
  if (!require_pulse()) return;
  SavedEnv env{"PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_SERVER"};
  TempDir dir;
  const fs::path runtime = dir / "pulse";
  fs::create_directories(runtime);
  fs::create_directories(dir / "state");
  const std::string socket = (runtime / "native").string();
  setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
  setenv("PULSE_STATE_PATH", (dir / "state").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  const pid_t server =
      spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--enable-memfd=no",
             "--use-pid-file=no", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
             "-L", "module-null-sink sink_name=gone"},
            dir / "server.log");
  ASSERT_GT(server, 0);
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(socket)) << "private server did not start";
  use_pulse_output();
  const auto wav = make_tone_wav(dir.path, "long.wav", 20, 48000, 2);
  TestEngine e;
  ASSERT_TRUE(audio_request(e.link, AudioCmd::load(wav)).ok());
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Play).ok());
  std::this_thread::sleep_for(300ms);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  // Within a few requests the engine has noticed and ended; none of them hangs.
  Result<void> r = ok_result();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (r.ok() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    r = audio_request(e.link, AudioCmd::Pause);
    if (r.ok()) r = audio_request(e.link, AudioCmd::Toggle);
  }
  ASSERT_FALSE(r.ok()) << "the engine never noticed the lost output";
  EXPECT_NE(r.error().message().find("音频线程"), std::string::npos) << r.error().message();
  e.thread.join();
  EXPECT_TRUE(e.outcome->faulted);
  Result<void> later = audio_request(e.link, AudioCmd::Stop);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), std::string("音频线程已退出: ") + kChannelSendClosedText);
}

}  // namespace
}  // namespace kestrune::core::audio_test
