#pragma once
// The command thread pauses an engine thread between its cycles: it asks, waits until the
// thread acknowledges at its checkpoint, changes the patch, then lets it go on. Each call is a
// toggle, as the engine's pause-both/resume-both pairs expect.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vek {

class PauseHandshake {
 public:
  // Command thread. Returns once the thread waits at its checkpoint (or has stopped).
  void pause();
  void resume();
  bool paused() const { return paused_; }

  // Engine thread, between cycles: waits here while a pause is in force.
  void checkpoint();
  // Engine thread: sleeps up to `ms` milliseconds, waking early when a pause is asked for or
  // the thread is told to stop. Returns true when woken early.
  bool sleepFor(unsigned ms);

  // The thread has ended (or not started): pauses then pass without waiting.
  void setThreadAlive(bool alive);
  void requestStop();
  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
  void clearStop() { stop_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> requested_{false};
  std::atomic<bool> stop_{false};
  bool acknowledged_ = false;
  bool alive_ = false;
  bool paused_ = false;  // command thread's own view
};

}  // namespace vek
