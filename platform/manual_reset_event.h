#pragma once
#include <condition_variable>
#include <mutex>

namespace vek {

// An event that stays signalled until reset: every waiter passes while it is set.
class ManualResetEvent {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
  }
  bool isSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return signalled_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

}  // namespace vek
