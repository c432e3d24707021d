// The engine thread on SDL's disk driver: what comes out of the output, and its replies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "audio_test_support.hpp"

namespace kestrune::core::audio_test {
namespace {

// Output rate the tests assume for the disk device; frame counts below are derived from it, e.g.
// kRate / 2 = 24000 frames for half a second.
constexpr int kRate = 48000;

// Before any engine is built, each test points the disk driver at an out.raw inside its own
// TempDir, so one test's output never mixes into another's.
class EngineTest : public ::testing::Test {
 protected:
  // SetUp runs before the test body constructs its TestEngine, so the output path is already set
  // when the engine opens its device.
  void SetUp() override { use_disk_output(out_file()); }
  fs::path out_file() const { return dir / "out.raw"; }
  // finish() comes first so the engine has stopped writing before the file is read; the result is
  // the index carried by each output frame, silent ones included.
  std::vector<long> played(TestEngine& e) {
    e.finish();
    return indices(read_output(out_file()));
  }
  // A four-second index track, loaded and playing.
  static constexpr int kLongFrames = 4 * kRate;
  // The ASSERTs here only return from this void helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start_long_track(TestEngine& e) {
    const auto wav = make_index_wav(dir.path(), "long.wav", kLongFrames);
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  }
  TempDir dir;
};

// Half a second of index-coded frames must come out as exactly 24000 frames, with frame i carrying
// index i, so nothing is dropped, repeated or padded.
TEST_F(EngineTest, PlayedWavComesOutSampleExact) {
  const int frames = kRate / 2;
  const auto wav = make_index_wav(dir.path(), "a.wav", frames);
  TestEngine e;
  EXPECT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  EXPECT_FALSE(e.playing()) << "Load never starts playback";
  EXPECT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  const auto idx = played(e);
  ASSERT_EQ(idx.size(), static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) ASSERT_EQ(idx[i], i) << "frame " << i;
}

// A WAV with no frames and WAVs of a few on the disk driver: each end is seen, every time.
TEST_F(EngineTest, TracksOfNoOrAFewFramesEnd) { expect_short_tracks_end(dir.path()); }

TEST_F(EngineTest, PauseLeavesAGapAndToggleResumesWhereItHalted) {
  const int frames = kLongFrames;
  TestEngine e;
  ASSERT_NO_FATAL_FAILURE(start_long_track(e));
  // The first sleep lets part of the track play before Pause; the second holds the pause so that
  // silence builds up in the output.
  std::this_thread::sleep_for(60ms);
  ASSERT_EQ(e.ask(AudioCmd::Pause), AudioReply::ok());
  EXPECT_FALSE(e.playing());
  std::this_thread::sleep_for(60ms);
  ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok());
  EXPECT_TRUE(e.playing());
  ASSERT_TRUE(e.wait_until_silent());
  e.finish();
  const auto out = read_output(out_file());
  const auto idx = indices(out);
  // Every frame once, in order: nothing skipped or repeated around the pause.
  ASSERT_EQ(runs(idx), (std::vector<std::pair<long, long>>{{0, frames - 1}}));
  // The pause itself: a stretch of silence inside the track, longer than one device buffer.
  size_t first = 0, last = out.size();
  while (first < out.size() && out[first].silent()) ++first;
  while (last > first && out[last - 1].silent()) --last;
  // Only the span between the first and last sounding frames is searched, so leading and trailing
  // silence never counts; cur falls back to 0 on each sounding frame.
  size_t longest = 0, cur = 0;
  for (size_t i = first; i < last; ++i) {
    cur = out[i].silent() ? cur + 1 : 0;
    longest = std::max(longest, cur);
  }
  // 2048 frames at 48 kHz is about 42.7 ms, below the 60 ms the pause was held.
  EXPECT_GT(longest, 2048u);
}

// A second Play while playing restarts: the output splits into a first run from 0, cut short, then
// one full run from 0 to frames - 1.
TEST_F(EngineTest, PlayRestartsFromTheBeginning) {
  const int frames = kLongFrames;
  TestEngine e;
  ASSERT_NO_FATAL_FAILURE(start_long_track(e));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  const auto r = runs(played(e));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 0);
  EXPECT_EQ(r[1], std::make_pair(0L, long{frames - 1}));
}

// Stop keeps the loaded file: Pause on a stopped engine changes nothing, and Toggle starts the
// same file again from frame 0.
TEST_F(EngineTest, StopSilencesAndKeepsTheFile) {
  const int frames = kLongFrames;
  TestEngine e;
  ASSERT_NO_FATAL_FAILURE(start_long_track(e));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
  EXPECT_FALSE(e.playing());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e.ask(AudioCmd::Pause), AudioReply::ok()) << "Pause after Stop changes nothing";
  ASSERT_EQ(e.ask(AudioCmd::Toggle), AudioReply::ok()) << "Toggle after Stop starts again";
  ASSERT_TRUE(e.wait_until_silent());
  const auto r = runs(played(e));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, 0);
  // The first run ends before the last frame, so Stop cut it off rather than letting it finish.
  EXPECT_LT(r[0].second, frames - 1) << "the stopped run was cut short";
  EXPECT_EQ(r[1], std::make_pair(0L, long{frames - 1}));
}

// A Load during playback silences the old track at once, and the next Play plays the new file
// rather than the old one.
TEST_F(EngineTest, LoadWhilePlayingSilencesAndPlayTakesTheNewFile) {
  const auto first = make_index_wav(dir.path(), "first.wav", 4 * kRate);
  // 0.25 s at 48 kHz gives the 12000 frames that the check at the end expects after the first
  // file's prefix.
  const auto second = make_tone_wav(dir.path(), "second.wav", 0.25, kRate, 2);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(first)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(e.ask(AudioCmd::load(second)), AudioReply::ok());
  EXPECT_FALSE(e.playing());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  e.finish();
  const auto out = non_silent(read_output(out_file()));
  // The first file's frames up to the Load, then the whole tone, nothing more of the first.
  size_t i = 0;
  while (i < out.size() && frame_index(out[i]) == static_cast<long>(i)) ++i;
  EXPECT_GT(i, 0u);
  EXPECT_LT(i, static_cast<size_t>(4 * kRate));
  // What follows the prefix must be exactly the tone: kRate / 4 = 12000 frames.
  EXPECT_EQ(out.size() - i, static_cast<size_t>(kRate / 4));
}

// Each file is decoded by its content, whatever its extension: an MP3 renamed .wav and a WAV
// renamed .mp3 both load and play.
TEST_F(EngineTest, ContentDecidesTheFormat) {
  const auto mp3 = make_mp3(dir.path(), "tone.mp3", 0.5);
  const auto mp3_as_wav = dir / "mp3-inside.wav";
  fs::copy_file(mp3, mp3_as_wav);
  const auto wav_as_mp3 = dir / "wav-inside.mp3";
  fs::copy_file(make_index_wav(dir.path(), "idx.wav", kRate / 4), wav_as_mp3);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(mp3_as_wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  ASSERT_EQ(e.ask(AudioCmd::load(wav_as_mp3)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  e.finish();
  const auto out = non_silent(read_output(out_file()));
  // 0.5 s of 44.1 kHz MP3 resampled to 48 kHz, then the WAV frame for frame.
  const long wav_frames = kRate / 4;
  ASSERT_GT(out.size(), static_cast<size_t>(wav_frames));
  const long mp3_frames = static_cast<long>(out.size()) - wav_frames;
  // The MP3 part should be about 24000 frames; the tolerance kRate / 50 = 960 frames is 20 ms.
  EXPECT_NEAR(mp3_frames, kRate / 2, kRate / 50);
  // The WAV plays last, so its frames start at offset mp3_frames and must carry indices 0 to
  // 11999.
  for (long i = 0; i < wav_frames; ++i) ASSERT_EQ(frame_index(out[mp3_frames + i]), i);
}

TEST_F(EngineTest, ResampledTrackKeepsItsTail) {
  // 44.1 kHz mono to the 48 kHz stereo output: the resampler must not eat the last frames.
  const int in_frames = 22050;
  const auto wav = make_tone_wav(dir.path(), "tone44.wav", 0.5, 44100, 1);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  e.finish();
  const auto out = non_silent(read_output(out_file()));
  // 22050 frames * 48000 / 44100 = 24000 output frames; the count must be at most 24000 and at
  // least 23984.
  const long expected = std::lround(in_frames * 48000.0 / 44100.0);
  EXPECT_LE(static_cast<long>(out.size()), expected);
  EXPECT_GE(static_cast<long>(out.size()), expected - 16);
}

// Sample formats and rates that libsndfile decodes, each made by sox from a 16-bit source:
// the index-coded track for `exact` ones, which keep every sample through the conversion,
// else a tone that never touches zero.
struct WavFormat {
  // Used both for SCOPED_TRACE and as the base name of the converted file.
  const char* name;
  const char* sox_args;  // output options for sox; empty: the source itself
  int rate;
  // True: the index-coded source is converted and every index must survive; false: the tone is
  // converted and only the length is checked.
  bool exact;
};

const WavFormat kWavFormats[] = {
    {"pcm24", "-b 24", kRate, true},
    {"float32", "-e floating-point -b 32", kRate, true},
    {"pcm8", "-e unsigned-integer -b 8", kRate, false},
    {"rate192k", "-r 192000", 192000, false},
};

// Each format gets a fresh engine writing to out_file, then the checks chosen by its exact flag.
TEST_F(EngineTest, EveryWavSampleFormatPlays) {
  const int frames = kRate / 4;
  const auto index_source = make_index_wav(dir.path(), "index.wav", frames);
  const auto tone_source = make_tone_wav(dir.path(), "tone.wav", 0.25, kRate, 2);
  for (const WavFormat& f : kWavFormats) {
    SCOPED_TRACE(f.name);
    const auto wav = dir / (std::string(f.name) + ".wav");
    // No dither: a wider format then holds each 16-bit sample exactly.
    run("sox -D " + quote(f.exact ? index_source : tone_source) + " " + f.sox_args + " " +
        quote(wav));
    // Set again before each engine is built, as SetUp did for the fixture.
    use_disk_output(out_file());
    TestEngine e;
    ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
    ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
    ASSERT_TRUE(e.wait_until_silent());
    e.finish();
    const auto out = non_silent(read_output(out_file()));
    if (f.exact) {
      EXPECT_EQ(runs(indices(read_output(out_file()))),
                (std::vector<std::pair<long, long>>{{0, frames - 1}}));
    } else {
      // The tone's samples change in conversion; its length must stay at 12000 frames within 16.
      // For rate192k this means 48000 input frames resampled back down.
      EXPECT_NEAR(static_cast<long>(out.size()), frames, 16);
    }
  }
}

TEST_F(EngineTest, SixteenChannelWavIsFoldedToTheDevicesChannels) {
  // Channel c holds (c + 1) / 128: the even channels fold into the left, the odd ones into
  // the right, each as their sum.
  std::vector<std::int16_t> values;
  // (c + 1) * 256 / 32768 = (c + 1) / 128. The even channels hold 1, 3, ..., 15, which sum to 64,
  // giving 0.5 on the left. The odd channels hold 2, 4, ..., 16, which sum to 72, giving 0.5625 on
  // the right.
  for (int c = 0; c < 16; ++c) values.push_back(static_cast<std::int16_t>((c + 1) * 256));
  const int frames = kRate / 5;
  const auto wav = make_constant_wav(dir.path(), "sixteen.wav", frames, values);
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  e.finish();
  const auto out = non_silent(read_output(out_file()));
  // Folding changes channels, not length: exactly kRate / 5 = 9600 frames.
  ASSERT_EQ(out.size(), static_cast<size_t>(frames));
  for (const Frame& f : out) {
    ASSERT_FLOAT_EQ(f.l, 64.0f / 128);
    ASSERT_FLOAT_EQ(f.r, 72.0f / 128);
  }
}

// One case that Load must refuse; make builds the file in the given folder, and the display text
// of the Err reply must begin with reply_prefix.
struct BadFile {
  const char* name;
  std::string (*make)(const fs::path& dir);  // returns the path to load
  const char* reply_prefix;
};

// The temporary ofstream is destroyed at the end of the full expression, so the file is closed and
// complete before its path is returned.
std::string write_text(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

// Only "missing" fails at opening; every other case opens and then fails to decode.
const BadFile kBadFiles[] = {
    {"missing", [](const fs::path& d) { return (d / "nope.wav").string(); },
     "IO: 无法打开文件: "},
    {"empty", [](const fs::path& d) { return write_text(d / "empty.wav", ""); },
     "音频: 无法解码音频: "},
    {"text", [](const fs::path& d) { return write_text(d / "notes.mp3", "just some words\n"); },
     "音频: 无法解码音频: "},
    {"truncated_header",
     [](const fs::path& d) {
       const auto wav = make_index_wav(d, "full.wav", 1000);
       std::ifstream in(wav, std::ios::binary);
       std::string head(30, '\0');
       // Keeping only the first 30 bytes of a valid WAV cuts the file off inside its header.
       in.read(head.data(), 30);
       return write_text(d / "cut.wav", head);
     },
     "音频: 无法解码音频: "},
    {"flac_named_wav",
     [](const fs::path& d) {
       const auto wav = make_index_wav(d, "src.wav", 4800);
       const auto flac = d / "src.flac";
       run("sox " + quote(wav) + " " + quote(flac));
       // Real FLAC content under a .wav name; MissingFileTextsAndFormatNames expects the refusal
       // to name FLAC.
       fs::rename(flac, d / "flac.wav");
       return (d / "flac.wav").string();
     },
     "音频: 无法解码音频: "},
    {"folder", [](const fs::path& d) { fs::create_directory(d / "sub.wav"); return (d / "sub.wav").string(); },
     "音频: 无法解码音频: "},
};

TEST_F(EngineTest, BadFilesFailAndTheSongPlayingGoesOn) {
  const int frames = 4 * kRate;
  const auto good = make_index_wav(dir.path(), "good.wav", frames);
  // Made before the song starts: the disk driver plays faster than real time, and making some
  // of them (encoders run) could outlast the song on a busy machine.
  std::vector<std::string> bad_paths;
  for (const BadFile& bad : kBadFiles) bad_paths.push_back(bad.make(dir.path()));
  TestEngine e;
  ASSERT_EQ(e.ask(AudioCmd::load(good)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  // bad_paths[i] was made from kBadFiles[i], so one index walks both.
  for (std::size_t i = 0; i < std::size(kBadFiles); ++i) {
    const BadFile& bad = kBadFiles[i];
    SCOPED_TRACE(bad.name);
    const auto reply = e.ask(AudioCmd::load(bad_paths[i]));
    ASSERT_EQ(reply.kind, AudioReply::Err);
    const std::string text = reply.error->display();
    // rfind with position 0 can only match at 0, so this is a starts-with test.
    EXPECT_EQ(text.rfind(bad.reply_prefix, 0), 0u) << text;
    // The text must go on past the prefix, with the cause of the failure.
    EXPECT_GT(text.size(), std::strlen(bad.reply_prefix)) << "the cause is named";
    EXPECT_TRUE(e.playing()) << "a failed Load changes nothing";
  }
  ASSERT_TRUE(e.wait_until_silent());
  // Still the good file, and Play plays it again.
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  ASSERT_TRUE(e.wait_until_silent());
  const auto r = runs(played(e));
  // Two full runs: the first play reached its end untouched by six failed Loads, and the replay
  // started again at 0.
  EXPECT_EQ(r, (std::vector<std::pair<long, long>>{{0, frames - 1}, {0, frames - 1}}));
}

TEST_F(EngineTest, MissingFileTextsAndFormatNames) {
  const auto flac_src = make_index_wav(dir.path(), "src.wav", 4800);
  run("sox " + quote(flac_src) + " " + quote(dir / "x.flac"));
  fs::rename(dir / "x.flac", dir / "x.wav");
  TestEngine e;
  EXPECT_EQ(e.ask(AudioCmd::load(dir / "nope.wav")),
            AudioReply::err(CoreError::io(std::string("无法打开文件: ") + std::strerror(ENOENT))));
  const auto flac = e.ask(AudioCmd::load(dir / "x.wav"));
  ASSERT_EQ(flac.kind, AudioReply::Err);
  EXPECT_NE(flac.error->message().find("FLAC"), std::string::npos) << flac.error->message();
}

// With nothing loaded, Play and Toggle fail while Pause and Stop reply ok and leave the engine
// stopped.
TEST_F(EngineTest, PlayBeforeLoadAndAfterTheFileIsGone) {
  const int frames = 4 * kRate;
  const auto wav = make_index_wav(dir.path(), "a.wav", frames);
  TestEngine e;
  EXPECT_EQ(e.ask(AudioCmd::Play), AudioReply::err(CoreError::audio("尚未加载曲目")));
  EXPECT_EQ(e.ask(AudioCmd::Toggle), AudioReply::err(CoreError::audio("尚未加载曲目")));
  EXPECT_EQ(e.ask(AudioCmd::Pause), AudioReply::ok());
  EXPECT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
  EXPECT_FALSE(e.playing());

  // The loaded file is deleted while it plays.
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  fs::remove(wav);
  // Play reopens the file by its path, so after the removal it fails with ENOENT while the sound
  // already playing carries on.
  const auto reply = e.ask(AudioCmd::Play);
  EXPECT_EQ(reply, AudioReply::err(CoreError::io(std::string("无法打开文件: ") + std::strerror(ENOENT))));
  EXPECT_TRUE(e.playing()) << "the song that was playing goes on";
  ASSERT_TRUE(e.wait_until_silent());
  // Once the track has ended, Toggle restarts it and so also needs the file.
  EXPECT_EQ(e.ask(AudioCmd::Toggle).kind, AudioReply::Err) << "restart needs the file";
  // A single run: neither failed request added anything to the output.
  EXPECT_EQ(runs(played(e)), (std::vector<std::pair<long, long>>{{0, frames - 1}}));
}

// A special file put where a song was: refused at once with its kind named, never waited on
// (a FIFO with no writer would block an ordinary open for ever), and the engine goes on.
TEST_F(EngineTest, SpecialFileInPlaceOfTheLoadedOneIsRefusedWithoutBlocking) {
  const int frames = 4 * kRate;
  const auto wav = make_index_wav(dir.path(), "a.wav", frames);
  const auto fifo = dir / "fifo.wav";
  // mkfifo returns 0 on success; no process ever opens this FIFO for writing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const CoreError refused = CoreError::io("无法打开文件: not a regular file (a FIFO)");
  TestEngine e;
  EXPECT_EQ(e.ask(AudioCmd::load(fifo)), AudioReply::err(refused));
  ASSERT_EQ(e.ask(AudioCmd::load(wav)), AudioReply::ok());
  ASSERT_EQ(e.ask(AudioCmd::Play), AudioReply::ok());
  fs::remove(wav);
  ASSERT_EQ(mkfifo(wav.c_str(), 0600), 0);
  // A FIFO now sits at the loaded path; Play refuses it with the same error as a direct Load.
  EXPECT_EQ(e.ask(AudioCmd::Play), AudioReply::err(refused));
  EXPECT_TRUE(e.playing()) << "the song that was playing goes on";
  EXPECT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
  // Toggle after Stop has to reopen the file, so it is refused too and the engine stays stopped.
  EXPECT_EQ(e.ask(AudioCmd::Toggle), AudioReply::err(refused));
  EXPECT_FALSE(e.playing());
}

// Both commands are queued before the engine reads either. Shutdown ends the thread, IsPlaying is
// never answered, the reply channel ends disconnected, and a later send fails.
TEST_F(EngineTest, ShutdownGetsNoReplyAndDiscardsWhatIsQueued) {
  TestEngine e;
  ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Shutdown));
  ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::IsPlaying));
  e.thread.join();
  EXPECT_TRUE(e.link.reply_rx.recv_timeout(100ms).disconnected());
  EXPECT_FALSE(e.link.cmd_tx.send(AudioCmd::Stop));
  EXPECT_TRUE(e.outcome->ended.ok());
}

TEST_F(EngineTest, EngineEndsWhenEverySenderIsGone) {
  TestEngine e;
  // Assigning a default Sender releases the only command sender, and the engine loop ends on its
  // own.
  e.link.cmd_tx = Sender<AudioCmd>();
  e.thread.join();
  EXPECT_TRUE(e.link.reply_rx.recv_timeout(100ms).disconnected());
}

TEST_F(EngineTest, OutputThatCannotOpenSendsOnePartingError) {
  // The folder does not exist, so opening the disk output fails before any command is read.
  use_disk_output(dir / "no-such-folder" / "out.raw");
  TestEngine e;
  e.thread.join();  // ends by itself, without reading a command
  auto r = e.link.reply_rx.try_recv();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().kind, AudioReply::Err);
  const std::string text = r.value().error->display();
  EXPECT_EQ(text.rfind("音频: 无法打开音频输出: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::strlen("音频: 无法打开音频输出: "));
  EXPECT_TRUE(e.link.reply_rx.try_recv().disconnected()) << "one message, then closed";
  EXPECT_FALSE(e.link.cmd_tx.send(AudioCmd::Play));
}

TEST_F(EngineTest, UnexpectedFaultEndsTheThreadAlone) {
  // The hook runs for each command the engine takes; throwing on Toggle stands for a fault inside
  // the engine.
  TestEngine e([](const AudioCmd& c) {
    if (c.kind == AudioCmd::Toggle) throw std::runtime_error("decoder blew up");
  });
  EXPECT_EQ(e.ask(AudioCmd::Stop), AudioReply::ok());
  ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Toggle));
  // The Toggle gets no reply; 5 s is only an upper bound on the wait for the disconnect.
  EXPECT_TRUE(e.link.reply_rx.recv_timeout(5s).disconnected());
  e.thread.join();
  ASSERT_FALSE(e.outcome->ended.ok());
  // The thread's outcome records the exception's message as an internal error.
  EXPECT_EQ(e.outcome->ended.error(), CoreError::internal("decoder blew up"));
  EXPECT_FALSE(e.link.cmd_tx.send(AudioCmd::Stop));
}

}  // namespace
}  // namespace kestrune::core::audio_test
