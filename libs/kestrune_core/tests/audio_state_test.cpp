// The engine's playback states and what each command does in each of them, carried out on
// a PlaybackState over a real output on SDL's disk driver.
#include <gtest/gtest.h>

#include "playback/audio_thread_internal.hpp"
#include "audio_test_support.hpp"

namespace kestrune::core::audio_test {
namespace {

// The five states a test can see. state() derives one from the PlaybackState fields, and the table
// below gives each command's start and end state in these terms.
enum class St { NoTrack, Loaded, Playing, Paused, Ended };

// Labels for traces and for the state comparison, so a failure prints words rather than enum
// numbers; "?" covers a value outside the five.
const char* name(St s) {
  switch (s) {
    case St::NoTrack: return "no track";
    case St::Loaded: return "loaded";
    case St::Playing: return "playing";
    case St::Paused: return "paused";
    case St::Ended: return "ended";
  }
  return "?";
}

// Each test gets its own temp folder, a disk-driver output held in st, and a 3-second index-coded
// track. Commands run directly on st through audio_handle_command on the test thread, while the
// output's thread plays the sink.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver settings go in before AudioOutput::open, which is when SDL reads them.
    use_disk_output(dir / "out.raw");
    auto opened = AudioOutput::open();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    st.output_stream = std::move(opened).value();
    st.output_handle = st.output_stream->handle();
    // Short enough to play out quickly on the disk driver, long enough to still be playing
    // between two commands.
    track = make_index_wav(dir.path(), "t.wav", 48000 * 3);
  }
  void TearDown() override {
    st.output_stream.reset();
    st.sink.reset();
  }

  // Checks run in order: no path gives NoTrack, a path without a sink gives Loaded, then the
  // paused flag gives Paused, and only after that does finished() tell Ended from Playing. So a
  // finished sink that is also paused reads as Paused. The EXPECTs check the rules linking the
  // fields without stopping the test.
  St state() const {
    if (!st.track_path) {
      EXPECT_FALSE(st.sink) << "a sink exists only while a path is set";
      return St::NoTrack;
    }
    if (!st.sink) {
      EXPECT_FALSE(st.paused) << "paused only while a sink exists";
      return St::Loaded;
    }
    if (st.paused) return St::Paused;
    return st.sink->finished() ? St::Ended : St::Playing;
  }

  AudioReply cmd(AudioCmd c) { return audio_handle_command(st, c); }

  // Waits until the output's thread has played the track out.
  void play_out() {
    // Polls every 5 ms for up to 20 s. The wait's own result is ignored; the ASSERT is what
    // reports a track that never finished.
    wait_until([&] { return st.sink->finished(); }, 20s);
    ASSERT_TRUE(st.sink->finished());
  }

  // Reaches s from NoTrack by commands alone, so the caller must clear st first. Loaded takes Load
  // and Playing adds Play; Ended then plays the 144000 frames out, and Paused adds Pause. A failed
  // ASSERT returns only from enter, and the caller carries on.
  void enter(St s) {
    if (s == St::NoTrack) return;
    ASSERT_EQ(cmd(AudioCmd::load(track)), AudioReply::ok());
    if (s == St::Loaded) return;
    ASSERT_EQ(cmd(AudioCmd::Play), AudioReply::ok());
    if (s == St::Ended) play_out();
    if (s == St::Paused) {
      ASSERT_EQ(cmd(AudioCmd::Pause), AudioReply::ok());
    }
    ASSERT_EQ(state(), s);
  }

  TempDir dir;
  PlaybackState st;
  fs::path track;
};

struct Row {
  AudioCmd::Kind kind;
  St from;
  St to;
  const char* error;  // the message of the expected Audio error, or nullptr
};

// The message of the error expected when Play or Toggle finds no track; Pause and Stop with no
// track answer ok instead.
const char* const kNoTrack = "尚未加载曲目";

// Load, Play, Pause, Toggle, Stop from every state.
const Row kTable[] = {
    {AudioCmd::Load, St::NoTrack, St::Loaded, nullptr},
    {AudioCmd::Load, St::Loaded, St::Loaded, nullptr},
    {AudioCmd::Load, St::Playing, St::Loaded, nullptr},
    {AudioCmd::Load, St::Paused, St::Loaded, nullptr},
    {AudioCmd::Load, St::Ended, St::Loaded, nullptr},
    {AudioCmd::Play, St::NoTrack, St::NoTrack, kNoTrack},
    {AudioCmd::Play, St::Loaded, St::Playing, nullptr},
    {AudioCmd::Play, St::Playing, St::Playing, nullptr},
    {AudioCmd::Play, St::Paused, St::Playing, nullptr},
    {AudioCmd::Play, St::Ended, St::Playing, nullptr},
    {AudioCmd::Pause, St::NoTrack, St::NoTrack, nullptr},
    {AudioCmd::Pause, St::Loaded, St::Loaded, nullptr},
    {AudioCmd::Pause, St::Playing, St::Paused, nullptr},
    {AudioCmd::Pause, St::Paused, St::Paused, nullptr},
    {AudioCmd::Pause, St::Ended, St::Paused, nullptr},
    {AudioCmd::Toggle, St::NoTrack, St::NoTrack, kNoTrack},
    {AudioCmd::Toggle, St::Loaded, St::Playing, nullptr},
    {AudioCmd::Toggle, St::Playing, St::Paused, nullptr},
    {AudioCmd::Toggle, St::Paused, St::Playing, nullptr},
    {AudioCmd::Toggle, St::Ended, St::Playing, nullptr},
    {AudioCmd::Stop, St::NoTrack, St::NoTrack, nullptr},
    {AudioCmd::Stop, St::Loaded, St::Loaded, nullptr},
    {AudioCmd::Stop, St::Playing, St::Loaded, nullptr},
    {AudioCmd::Stop, St::Paused, St::Loaded, nullptr},
    {AudioCmd::Stop, St::Ended, St::Loaded, nullptr},
};

// Every row starts from a hand-cleared st (no sink, not paused, no path) on the same open output,
// so no row inherits the previous track. Load needs a path and is built with load(track); the
// other kinds carry none.
TEST_F(StateTest, EveryCommandFromEveryState) {
  for (const Row& row : kTable) {
    SCOPED_TRACE(std::string("command ") + std::to_string(row.kind) + " from " + name(row.from));
    st.sink.reset();
    st.paused = false;
    st.track_path.reset();
    enter(row.from);
    // Kept to check that Toggle from Paused resumes this sink rather than making a new one.
    const AudioSink* before = st.sink.get();
    const AudioCmd c = row.kind == AudioCmd::Load ? AudioCmd::load(track) : AudioCmd(row.kind);
    const AudioReply reply = cmd(c);
    EXPECT_EQ(reply, row.error ? AudioReply::err(CoreError::audio(row.error)) : AudioReply::ok());
    EXPECT_EQ(name(state()), name(row.to));
    if (row.kind == AudioCmd::Toggle && row.from == St::Paused) {
      EXPECT_EQ(st.sink.get(), before) << "resumes the same sink";
    }
  }
}

// Only Playing answers true. Ended still has an unpaused sink but reports false, and IsPlaying
// must leave the derived state as it was.
TEST_F(StateTest, IsPlayingOnlyWhileATrackSounds) {
  const std::pair<St, bool> rows[] = {{St::NoTrack, false}, {St::Loaded, false},
                                      {St::Playing, true},  {St::Paused, false},
                                      {St::Ended, false}};
  for (auto [from, playing] : rows) {
    SCOPED_TRACE(name(from));
    st.sink.reset();
    st.paused = false;
    st.track_path.reset();
    enter(from);
    EXPECT_EQ(cmd(AudioCmd::IsPlaying), AudioReply::playing(playing));
    EXPECT_EQ(state(), from) << "IsPlaying changes nothing";
  }
}

// state() reads the paused flag before finished(), so a paused ended track shows as Paused. The
// first Toggle only lifts the pause, leaving a finished sink (Ended); the second restarts it, as
// Toggle from Ended does in the table.
TEST_F(StateTest, PauseAfterTheEndTakesTwoTogglesToRestart) {
  enter(St::Ended);
  ASSERT_EQ(cmd(AudioCmd::Pause), AudioReply::ok());
  EXPECT_EQ(state(), St::Paused);
  ASSERT_EQ(cmd(AudioCmd::Toggle), AudioReply::ok());
  EXPECT_EQ(state(), St::Ended) << "the first Toggle only clears the pause";
  EXPECT_EQ(cmd(AudioCmd::IsPlaying), AudioReply::playing(false));
  ASSERT_EQ(cmd(AudioCmd::Toggle), AudioReply::ok());
  EXPECT_EQ(state(), St::Playing);
}

// A failed load leaves the sink, the path and the playback untouched.
TEST_F(StateTest, FailuresLeaveTheStateAsItWas) {
  enter(St::Playing);
  const AudioSink* sink = st.sink.get();
  EXPECT_EQ(cmd(AudioCmd::load(dir / "missing.wav")).kind, AudioReply::Err);
  EXPECT_EQ(st.sink.get(), sink);
  EXPECT_EQ(st.track_path, track);
  EXPECT_EQ(state(), St::Playing);
  // More channels than SDL's converter takes: folded to the device's channels, so the
  // track plays instead of failing at the sink.
  const auto wide = dir / "wide.wav";
  run("sox -n -r 48000 -c 12 -b 16 -t wav " + quote(wide) + " synth 0.1 sine 440");
  ASSERT_EQ(cmd(AudioCmd::load(wide)), AudioReply::ok());
  EXPECT_EQ(cmd(AudioCmd::Play), AudioReply::ok());
  EXPECT_EQ(state(), St::Playing);
  // A successful load points the path at the new track.
  EXPECT_EQ(st.track_path, wide);
}

}  // namespace
}  // namespace kestrune::core::audio_test
