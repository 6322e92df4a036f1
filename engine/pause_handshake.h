#pragma once
// The command thread pauses an engine thread between its cycles with three manual-reset
// events: it signals "change" and waits for "ok", which the thread sets at its checkpoint; the
// thread then waits for "done", which the command thread sets to let it go on.
#include <atomic>

#include "platform/manual_reset_event.h"

namespace vek {

class PauseHandshake {
 public:
  // Command thread. pause() returns once the thread waits at its checkpoint; both do nothing
  // when the thread does not run, or when it is already in the wanted state.
  void pause();
  void resume();
  bool paused() const { return paused_; }

  // Engine thread, between cycles: waits here while a pause is in force.
  void checkpoint();
  // Engine thread: sleeps up to `ms` milliseconds, waking early when a pause is asked for or
  // the thread is told to stop.
  void sleepFor(unsigned ms) { change_.waitFor(ms); }
  // The same until the monotonic clock reads `ns`.
  void sleepUntilNs(uint64_t ns) { change_.waitUntilNs(ns); }

  // Command thread, around the engine thread's life.
  void threadStarting();
  void threadEnded() { alive_ = false; }
  // Command thread: whether the thread runs (between threadStarting and threadEnded).
  bool alive() const { return alive_; }
  void requestStop();
  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }

 private:
  ManualResetEvent change_, ok_, done_;
  std::atomic<bool> stop_{false};
  bool alive_ = false;
  bool paused_ = false;
};

}  // namespace vek
