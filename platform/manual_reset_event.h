#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vek {

// An event that stays signalled until reset: every waiter passes while it is set.
class ManualResetEvent {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    signalled_.store(true, std::memory_order_release);
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    signalled_.store(false, std::memory_order_release);
  }
  // Lock-free, for polling on a hot path.
  bool isSet() const { return signalled_.load(std::memory_order_acquire); }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return isSet(); });
  }
  // True when the event was set within `ms` milliseconds.
  bool waitFor(unsigned ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return isSet(); });
  }
  // True when the event was set before the monotonic clock (CLOCK_MONOTONIC, as steady_clock)
  // reads `ns`.
  bool waitUntilNs(uint64_t ns) {
    std::unique_lock lock(mutex_);
    const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(ns)};
    return changed_.wait_until(lock, until, [this] { return isSet(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> signalled_{false};
};

}  // namespace vek
