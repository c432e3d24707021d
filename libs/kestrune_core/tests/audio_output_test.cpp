// What the output costs between commands: the device is closed while nothing plays and the
// engine thread sleeps while a track plays; sound still comes out whole after a reopening.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "audio_test_support.hpp"
#include "playback/audio_output_sdl.hpp"

namespace kestrune::core::audio_test {
namespace {

constexpr int kRate = 48000;

class OutputAtRestTest : public ::testing::Test {
 protected:
  void SetUp() override { use_disk_output(out_file()); }
  fs::path out_file() const { return dir / "out.raw"; }
  TempDir dir;
};

TEST_F(OutputAtRestTest, DeviceClosesAtRestAndOpensAgainForPlay) {
  const int frames = kRate / 2;
  const auto wav = make_index_wav(dir.path(), "a.wav", frames);
  TestEngine e;
  ASSERT_FALSE(e.playing());  // answered once the output has been opened
  ASSERT_TRUE(wait_until_device_thread_named(10s));
  ASSERT_TRUE(wait_until_device_closed(10s)) << "the device stays open with nothing to play";
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  EXPECT_FALSE(device_thread_running()) << "Load alone needs no device";
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  ASSERT_TRUE(wait_until_device_closed(10s)) << "the device stays open after the track ended";
  // Opened once more; the disk driver starts its file afresh on each opening.
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  e.finish();
  EXPECT_EQ(runs(indices(read_output(out_file()))),
            (std::vector<std::pair<long, long>>{{0, frames - 1}}));
}

TEST_F(OutputAtRestTest, LongPauseClosesTheDeviceAndToggleResumesWhereItHalted) {
  const int frames = 20 * kRate;
  const auto wav = make_index_wav(dir.path(), "long.wav", frames);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(wait_until([&] { return !non_silent(read_output(out_file())).empty(); }, 10s))
      << "some of the track is heard before the pause";
  ASSERT_EQ(e.ask(AudioCmd::Pause), AudioReply::ok());
  ASSERT_TRUE(wait_until_device_closed(10s)) << "a paused device stays open";
  ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok());
  EXPECT_TRUE(e.playing());
  ASSERT_TRUE(e.wait_until_silent(60s));
  e.finish();
  // The file holds what came after the reopening: the rest of the track, from the frame
  // after the last one heard before the pause.
  const auto r = runs(indices(read_output(out_file())));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_GT(r[0].first, 0);
  EXPECT_EQ(r[0].second, frames - 1);
}

TEST_F(OutputAtRestTest, EngineThreadSleepsWhileATrackPlays) {
  const auto wav = make_index_wav(dir.path(), "long.wav", 20 * kRate);
  std::atomic<pid_t> engine_tid{0};
  TestEngine e([&](const AudioCmd&) { engine_tid = gettid(); });
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.playing());
  std::this_thread::sleep_for(20ms);  // back to waiting on its channel
  const long before = context_switches(engine_tid);
  std::this_thread::sleep_for(300ms);
  const long after = context_switches(engine_tid);
  EXPECT_TRUE(e.playing()) << "the track still plays over the whole window";
  EXPECT_EQ(after - before, 0) << "the engine thread woke up between commands";
}

// A fault on the device thread (here SDL refusing the track's samples: a track without a
// converter) ends no process: silence, the track counts as over and the output as lost, so
// the engine ends at its next command as for a device that went away.
TEST_F(OutputAtRestTest, FaultOnTheDeviceThreadMarksTheOutputLost) {
  const auto wav = make_index_wav(dir.path(), "a.wav", kRate);
  auto opened = SdlOutput::open();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto out = std::move(opened).value();
  auto decoder = AudioDecoder::open(wav);
  ASSERT_TRUE(decoder.ok());
  SDL_AudioSpec device_format{};
  device_format.freq = kRate;
  device_format.format = AUDIO_F32SYS;
  device_format.channels = 2;
  auto track = std::make_shared<SdlTrack>(std::move(decoder).value(), nullptr, device_format, 2);
  out->play(track);
  wait_until([&] { return out->lost(); }, 10s);
  EXPECT_TRUE(out->lost());
  EXPECT_TRUE(track->finished());
  out.reset();
  EXPECT_TRUE(non_silent(read_output(out_file())).empty());
}

}  // namespace
}  // namespace kestrune::core::audio_test
