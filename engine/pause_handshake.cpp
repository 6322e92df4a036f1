#include "engine/pause_handshake.h"

#include <chrono>

namespace vek {

void PauseHandshake::pause() {
  std::unique_lock lock(mutex_);
  paused_ = true;
  requested_.store(true, std::memory_order_release);
  changed_.notify_all();
  changed_.wait(lock, [this] { return acknowledged_ || !alive_; });
}

void PauseHandshake::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  requested_.store(false, std::memory_order_release);
  changed_.notify_all();
}

void PauseHandshake::checkpoint() {
  if (!requested_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_);
  if (!requested_.load(std::memory_order_relaxed)) return;
  acknowledged_ = true;
  changed_.notify_all();
  // A new pause asked for before this thread woke keeps it here: the predicate is read under
  // the lock, so pause, resume, pause never lets the thread slip through.
  changed_.wait(lock, [this] { return !requested_.load(std::memory_order_relaxed); });
  acknowledged_ = false;
}

bool PauseHandshake::sleepFor(unsigned ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return requested_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed);
  });
}

void PauseHandshake::setThreadAlive(bool alive) {
  std::lock_guard lock(mutex_);
  alive_ = alive;
  if (!alive) acknowledged_ = false;
  changed_.notify_all();
}

void PauseHandshake::requestStop() {
  std::lock_guard lock(mutex_);
  stop_.store(true, std::memory_order_release);
  changed_.notify_all();
}

}  // namespace vek
