// The audio link against a real engine thread on SDL's disk driver; late answers come from
// the engine's per-command hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "audio_test_support.hpp"

namespace kestrune::core::audio_test {
namespace {

const std::string kExited = std::string("音频线程已退出: ") + kChannelSendClosedText;
const std::string kNoAnswer = std::string("音频线程无响应: ") + kChannelRecvClosedText;
const char* const kTimeout = "音频操作超时（请重试或重启 App）";
const char* const kOdd = "音频线程响应异常";

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { use_disk_output(dir / "out.raw"); }
  TempDir dir;
};

void expect_audio_error(const Result<void>& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Audio);
  EXPECT_EQ(r.error().message(), message);
}

TEST_F(LinkTest, RequestsAndTheirResults) {
  const auto wav = make_tone_wav(dir.path(), "t.wav", 4, 48000, 2);
  TestEngine e;
  EXPECT_TRUE(audio_request(e.link, AudioCmd::Stop).ok());
  // An engine error arrives as an Audio error around the engine's own display text.
  const auto missing = audio_request(e.link, AudioCmd::load(dir / "gone.wav"));
  expect_audio_error(missing, std::string("IO: 无法打开文件: ") + std::strerror(ENOENT));
  EXPECT_EQ(missing.error().display().rfind("音频: IO: 无法打开文件: ", 0), 0u);
  expect_audio_error(audio_request(e.link, AudioCmd::Play), "音频: 尚未加载曲目");
  // A Playing reply is no success, whatever its flag.
  expect_audio_error(audio_request(e.link, AudioCmd::IsPlaying), kOdd);

  ASSERT_TRUE(audio_request(e.link, AudioCmd::load(wav)).ok());
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Play).ok());
  EXPECT_TRUE(audio_is_playing(e.link, kPlayStateWait));
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Toggle).ok());
  EXPECT_FALSE(audio_is_playing(e.link, kPlayStateWait));
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Toggle).ok());
  EXPECT_TRUE(audio_is_playing(e.link, kPlayStateWait));
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Stop).ok());
  EXPECT_FALSE(audio_is_playing(e.link, kPlayStateWait));
}

TEST_F(LinkTest, RequestAfterTheEngineEndedFailsAtOnce) {
  TestEngine e;
  ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Shutdown));
  e.thread.join();
  const auto start = std::chrono::steady_clock::now();
  expect_audio_error(audio_request(e.link, AudioCmd::Stop), kExited);
  EXPECT_FALSE(audio_is_playing(e.link, kPlayStateWait));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "nothing waited for a reply";
}

TEST_F(LinkTest, OutputThatCannotOpenLeavesItsErrorUnread) {
  use_disk_output(dir / "missing-folder" / "out.raw");
  TestEngine e;
  e.thread.join();
  expect_audio_error(audio_request(e.link, AudioCmd::Play), kExited);
  auto parting = e.link.reply_rx.try_recv();
  ASSERT_TRUE(parting.ok()) << "the parting reply is still queued";
  ASSERT_EQ(parting.value().kind, AudioReply::Err);
  EXPECT_EQ(parting.value().error->display().rfind("音频: 无法打开音频输出: ", 0), 0u);
}

TEST_F(LinkTest, RequestQueuedBeforeTheOutputFailedGetsThePartingError) {
  use_disk_output(dir / "missing-folder" / "out.raw");
  // The command is queued before the engine thread even starts.
  auto [cmd_tx, cmd_rx] = channel<AudioCmd>();
  auto [reply_tx, reply_rx] = channel<AudioReply>();
  ASSERT_TRUE(cmd_tx.send(AudioCmd::Play));
  AudioEngine link(std::move(cmd_tx), std::move(reply_rx), std::thread());
  std::thread t(audio_thread_entry, AudioThreadStart{std::move(cmd_rx), std::move(reply_tx), {}, {}});
  t.join();
  // The queued Play was discarded unanswered; its answer is the parting Err.
  auto r = link.reply_rx.recv_timeout(1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().kind, AudioReply::Err);
  EXPECT_TRUE(link.reply_rx.recv_timeout(1s).disconnected());
}

TEST_F(LinkTest, EngineThatFailsWhileAskedGivesNoAnswer) {
  TestEngine e([](const AudioCmd& c) {
    if (c.kind == AudioCmd::Pause) throw std::runtime_error("fault");
  });
  expect_audio_error(audio_request(e.link, AudioCmd::Pause), kNoAnswer);
  e.thread.join();
  expect_audio_error(audio_request(e.link, AudioCmd::Pause), kExited);
}

TEST_F(LinkTest, TimeoutThenEveryReplyShiftsByOne) {
  // The engine holds the second command until its request has timed out: a fixed delay
  // against the limit can still be answered in time on a busy machine.
  EngineGate gate;
  std::atomic<int> seen{0};
  TestEngine e([&seen, hold = gate.waiter()](const AudioCmd&) {
    if (seen++ == 1) hold();
  });
  // Answered first with the default limit, so that opening the output counts for nothing.
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Stop).ok());
  e.link.reply_limit = 400ms;
  const auto start = std::chrono::steady_clock::now();
  expect_audio_error(audio_request(e.link, AudioCmd::Stop), kTimeout);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 400ms);
  gate.open();
  // The next request takes the Stop's late Ok; its own error waits for the one after.
  e.link.reply_limit = kAudioReplyLimit;
  EXPECT_TRUE(audio_request(e.link, AudioCmd::Play).ok());
  expect_audio_error(audio_request(e.link, AudioCmd::Stop), "音频: 尚未加载曲目");
  EXPECT_TRUE(audio_request(e.link, AudioCmd::Stop).ok());
}

TEST_F(LinkTest, LatePlayStateAnswerIsTakenByTheNextRequest) {
  EngineGate gate;
  TestEngine e([hold = gate.waiter()](const AudioCmd& c) {
    if (c.kind == AudioCmd::IsPlaying) hold();
  });
  EXPECT_FALSE(audio_is_playing(e.link, 20ms));
  gate.open();
  expect_audio_error(audio_request(e.link, AudioCmd::Stop), kOdd);
  EXPECT_TRUE(audio_request(e.link, AudioCmd::Stop).ok());
}

TEST_F(LinkTest, DropSendsShutdownAndDoesNotWait) {
  std::atomic<bool> shutdown{false};
  TestEngine e([&](const AudioCmd& c) {
    if (c.kind == AudioCmd::Shutdown) {
      shutdown = true;
      std::this_thread::sleep_for(2s);  // the drop must not wait for this
    }
  });
  ASSERT_TRUE(audio_request(e.link, AudioCmd::Stop).ok());
  const auto start = std::chrono::steady_clock::now();
  e.link = AudioEngine();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  e.thread.join();
  EXPECT_TRUE(shutdown);
}

TEST_F(LinkTest, DropAfterTheEngineEndedIsQuiet) {
  TestEngine e;
  ASSERT_TRUE(e.link.cmd_tx.send(AudioCmd::Shutdown));
  e.thread.join();
  e.link = AudioEngine();  // no throw, no wait
}

TEST_F(LinkTest, StartRunsADetachedEngine) {
  auto outcome = std::make_shared<AudioThreadOutcome>();
  {
    auto engine = AudioEngine::start({{}, outcome});
    EXPECT_TRUE(engine.thread.joinable());
    EXPECT_TRUE(audio_request(engine, AudioCmd::Stop).ok());
  }
  // The detached thread lets go of its start record last; wait for that before the next
  // engine of this process opens SDL.
  wait_until([&] { return outcome.use_count() == 1; }, 10s);
  EXPECT_EQ(outcome.use_count(), 1);
  EXPECT_TRUE(outcome->ended.ok());
}

}  // namespace
}  // namespace kestrune::core::audio_test
