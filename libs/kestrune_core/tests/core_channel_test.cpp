/*
 * Tests for two channel kinds: a queue that any number of senders may feed, and a one-slot channel
 * whose second send waits until the slot is emptied. `channel()` and `slot_channel()` each return
 * a sender and receiver pair. Ends are dropped by assigning a default-constructed `Sender` or
 * `Receiver`. Results are read through `ok`, `timed_out` and `disconnected`, so a wait that runs
 * out is kept apart from a closed channel.
 */
#include "kestrune/core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersKeepEachOnesOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kProducers = 6, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer captures its own copy of the sender, so the channel stays connected until
    // every copy is gone.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  // Without dropping this handle, the receive loop would never see a disconnection and would end
  // only by failing on the timeout.
  tx = Sender<std::pair<int, int>>();  // only the producers' copies remain
  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    auto r = rx.recv_timeout(10s);
    if (r.disconnected()) break;
    ASSERT_TRUE(r.ok()) << "timed out";
    auto [p, i] = r.value();
    // `next[p]` counts what producer p has delivered so far, e.g. its first message must carry 0,
    // after which `next[p]` is 1.
    ASSERT_EQ(i, next[p]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  // 6 producers × 2000 messages = 12000.
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, TimeoutIsNotDisconnection) {
  auto [tx, rx] = channel<int>();
  // An empty channel whose sender is still alive only runs out of time.
  auto r = rx.recv_timeout(20ms);
  EXPECT_TRUE(r.timed_out());
  EXPECT_FALSE(r.disconnected());
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);

  // Messages sent before the last sender left are still delivered, then it is closed.
  ASSERT_TRUE(tx.send(7));
  tx = Sender<int>();
  auto got = rx.recv_timeout(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 7);
  // Once the queue is drained, `recv_timeout`, `recv` and `try_recv` all report the closed
  // channel.
  EXPECT_TRUE(rx.recv_timeout(10s).disconnected());
  EXPECT_TRUE(rx.recv().disconnected());
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_STREQ(recv_error_text(RecvError::Disconnected), kChannelRecvClosedText);
  EXPECT_STREQ(recv_error_text(RecvError::Timeout), kChannelTimeoutText);
}

TEST(Channel, WaitingReceiverWakesWhenTheLastSenderLeaves) {
  auto [tx, rx] = channel<int>();
  auto copy = tx;
  // Both handles are moved into the thread, so the main thread holds none, and the channel closes
  // only after the second one is dropped.
  std::thread t([tx = std::move(tx), copy = std::move(copy)]() mutable {
    std::this_thread::sleep_for(30ms);
    tx = Sender<int>();
    copy = Sender<int>();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rx.recv_timeout(30s).disconnected());
  // Ending well before the 30 s timeout shows that the disconnection woke the receiver.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  t.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedMessagesAreReleased) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(item));
  // Two owners: the local pointer and the copy waiting in the queue.
  EXPECT_EQ(item.use_count(), 2);
  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_EQ(item.use_count(), 1) << "undelivered messages go with the receiver";
  EXPECT_FALSE(tx.connected());
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1) << "a refused message is dropped";
  EXPECT_FALSE(Sender<int>().send(1));
  EXPECT_TRUE(Receiver<int>().recv().disconnected());
}

TEST(SlotChannel, HoldsOneMessageAndASecondSendWaits) {
  auto [tx, rx] = slot_channel<std::string>();
  ASSERT_TRUE(tx.send("first"));
  std::atomic<bool> second_sent{false};
  // The copied sender blocks on this send while "first" fills the slot.
  std::thread t([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send("second"));
    second_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_sent) << "no room for a second message";
  auto a = rx.recv();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), "first");
  auto b = rx.recv_timeout(10s);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), "second");
  t.join();
  EXPECT_TRUE(second_sent);
}

TEST(SlotChannel, WaitingSendFailsWhenTheReceiverLeaves) {
  auto [tx, rx] = slot_channel<int>();
  ASSERT_TRUE(tx.send(1));
  // The only sender waits here, since the slot holds 1. It is released with a failure when the
  // receiver is dropped below.
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.send(2)); });
  std::this_thread::sleep_for(30ms);
  rx = Receiver<int>();
  t.join();
}

TEST(SlotChannel, ReceiverSeesCloseWithoutMessage) {
  auto [tx, rx] = slot_channel<std::optional<std::string>>();
  // The thread ends without sending, so its sender, the only one, is dropped and `recv` sees a
  // close, not a value.
  std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(20ms); });
  EXPECT_TRUE(rx.recv().disconnected());
  t.join();
}

}  // namespace
}  // namespace kestrune::core
