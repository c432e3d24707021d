#pragma once
// Multi-producer, single-consumer channels between threads.
//
// channel<T>()      unbounded; send never waits.
// slot_channel<T>() room for exactly one message; send waits while the slot is full.
//
// A send fails at once when the receiver is gone (the message is dropped). A receive fails
// once the channel is empty and every sender is gone; a receive with a time limit tells a
// timeout apart from that closed state.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune::core {

// The channel's own error texts, as they appear inside user-facing messages.
inline constexpr const char* kChannelSendClosedText = "sending on a closed channel";
inline constexpr const char* kChannelRecvClosedText = "receiving on an empty and closed channel";
inline constexpr const char* kChannelTimeoutText = "timed out waiting on channel";
inline constexpr const char* kChannelEmptyText = "receiving on an empty channel";

enum class RecvError {
  Timeout,       // the time limit passed with no message
  Disconnected,  // empty, and every sender is gone
  Empty,         // try_recv only: nothing there right now, senders remain
};

inline const char* recv_error_text(RecvError e) {
  switch (e) {
    case RecvError::Timeout: return kChannelTimeoutText;
    case RecvError::Disconnected: return kChannelRecvClosedText;
    case RecvError::Empty: return kChannelEmptyText;
  }
  return kChannelRecvClosedText;
}

// A received message or the reason there is none.
template <class T>
class [[nodiscard]] RecvResult {
 public:
  RecvResult(T value) : value_(std::move(value)) {}
  RecvResult(RecvError error) : error_(error) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  bool timed_out() const { return !ok() && error_ == RecvError::Timeout; }
  bool disconnected() const { return !ok() && error_ == RecvError::Disconnected; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  RecvError error() const { return error_; }

 private:
  std::optional<T> value_;
  RecvError error_ = RecvError::Disconnected;
};

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lk(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (or this sender is empty); the message is dropped.
  [[nodiscard]] bool send(T value) const {
    if (!core_) return false;
    std::unique_lock lk(core_->mutex);
    if (core_->capacity != 0) {
      core_->writable.wait(lk, [&] {
        return !core_->receiver_alive || core_->queue.size() < core_->capacity;
      });
    }
    if (!core_->receiver_alive) {
      lk.unlock();
      return false;  // value is destroyed outside the lock
    }
    core_->queue.push_back(std::move(value));
    lk.unlock();
    core_->readable.notify_one();
    return true;
  }

  // Whether a receiver still exists.
  bool connected() const {
    if (!core_) return false;
    std::lock_guard lk(core_->mutex);
    return core_->receiver_alive;
  }

 private:
  void release() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lk(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits without a time limit.
  RecvResult<T> recv() {
    if (!core_) return RecvError::Disconnected;
    std::unique_lock lk(core_->mutex);
    core_->readable.wait(lk, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lk);
  }

  template <class Rep, class Period>
  RecvResult<T> recv_timeout(std::chrono::duration<Rep, Period> limit) {
    return recv_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  }

  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return RecvError::Disconnected;
    std::unique_lock lk(core_->mutex);
    if (!core_->readable.wait_until(lk, deadline, [&] {
          return !core_->queue.empty() || core_->senders == 0;
        })) {
      return RecvError::Timeout;
    }
    return take(lk);
  }

  RecvResult<T> try_recv() {
    if (!core_) return RecvError::Disconnected;
    std::unique_lock lk(core_->mutex);
    if (core_->queue.empty()) {
      return core_->senders == 0 ? RecvError::Disconnected : RecvError::Empty;
    }
    return take(lk);
  }

 private:
  RecvResult<T> take(std::unique_lock<std::mutex>& lk) {
    if (core_->queue.empty()) return RecvError::Disconnected;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    lk.unlock();
    core_->writable.notify_one();
    return RecvResult<T>(std::move(value));
  }

  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_->writable.notify_all();
    core_.reset();
    // Undelivered messages are destroyed here, outside the lock.
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// An unbounded channel: one sender (copy it for more) and its one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel with room for exactly one message.
template <class T>
std::pair<Sender<T>, Receiver<T>> slot_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(1);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace kestrune::core
