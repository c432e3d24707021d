#pragma once
// A mutex around a value that a failing holder leaves broken.
//
// A guard that is released while an exception unwinds through its owner marks the lock
// broken. The lock stays usable: later lockers still get it, and the guard tells them that
// it is broken, so each caller decides whether to go on without the value or to fail.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

namespace kestrune::core {

template <class T>
class BreakableMutex;

template <class T>
class [[nodiscard]] BreakableGuard {
 public:
  BreakableGuard(const BreakableGuard&) = delete;
  BreakableGuard& operator=(const BreakableGuard&) = delete;
  BreakableGuard(BreakableGuard&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)),
        lock_(std::move(o.lock_)),
        exceptions_(o.exceptions_),
        broken_(o.broken_) {}
  BreakableGuard& operator=(BreakableGuard&&) = delete;
  ~BreakableGuard() { unlock(); }

  // True when another holder had left the lock broken before this guard took it.
  bool broken() const { return broken_; }

  T& get() { return owner_->value_; }
  const T& get() const { return owner_->value_; }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

  // Releases the lock early; marks it broken when an exception is unwinding.
  void unlock() {
    if (!owner_ || !lock_.owns_lock()) return;
    if (std::uncaught_exceptions() > exceptions_) {
      owner_->broken_.store(true, std::memory_order_release);
    }
    lock_.unlock();
  }

 private:
  friend class BreakableMutex<T>;
  explicit BreakableGuard(BreakableMutex<T>& owner)
      : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
    broken_ = owner.broken_.load(std::memory_order_acquire);
  }

  BreakableMutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
  bool broken_ = false;
};

template <class T = std::monostate>
class BreakableMutex {
 public:
  template <class... Args>
  explicit BreakableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BreakableMutex(const BreakableMutex&) = delete;
  BreakableMutex& operator=(const BreakableMutex&) = delete;

  // Always takes the lock; check guard.broken().
  BreakableGuard<T> lock() { return BreakableGuard<T>(*this); }

  bool is_broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  friend class BreakableGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace kestrune::core
