#include "engine/thread_hold.h"

#include "platform/thread.h"

namespace vek {

void ThreadHold::hold(bool streamRunning, int priority) {
  if (depth_++ > 0) return;
  control_.pause();
  holdAudio(streamRunning, priority);
}

bool ThreadHold::release() {
  if (depth_ == 0 || --depth_ > 0) return false;
  releaseAudio();
  if (!controlHeld_) control_.resume();
  return true;
}

void ThreadHold::holdControl() {
  controlHeld_ = true;
  control_.pause();
}

void ThreadHold::releaseControl() {
  controlHeld_ = false;
  if (depth_ == 0) control_.resume();
}

void ThreadHold::holdAudio(bool streamRunning, int priority) {
  // Without an audio thread nobody waits for this one: system calls a change saved (a load
  // makes one hold per command).
  if (streamRunning || clock_.alive()) raiseCommandThread(priority);
  clock_.pause();
  // A callback is held last: it waits for no other thread's pause.
  if (streamRunning && !gate_.held()) gate_.hold();
}

void ThreadHold::releaseAudio() {
  if (gate_.held()) gate_.releaseHold();
  clock_.resume();
  lowerCommandThread();
}

void ThreadHold::holdNewClockThread() {
  if (held()) clock_.pause();
}

void ThreadHold::holdNewStream() {
  // The gate waits for the idle state, so holding it twice from this thread would never return.
  if (held() && !gate_.held()) gate_.hold();
}

void ThreadHold::raiseCommandThread(int priority) {
  if (loweredPriority_ >= 0 || priority <= 0) return;
  const int own = currentRealTimePriority();
  if (own < priority && setCurrentRealTimePriority(priority)) loweredPriority_ = own;
}

void ThreadHold::lowerCommandThread() {
  if (loweredPriority_ < 0) return;
  setCurrentRealTimePriority(loweredPriority_);
  loweredPriority_ = -1;
}

}  // namespace vek
