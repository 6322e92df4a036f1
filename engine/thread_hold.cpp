#include "engine/thread_hold.h"

#include "platform/thread.h"

namespace vek {

void ThreadHold::hold(bool streamRunning) {
  if (depth_++ > 0) return;
  control_.pause();
  holdAudio(streamRunning);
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

void ThreadHold::holdAudio(bool streamRunning) {
  // Without an audio thread nobody waits for this one: two system calls a change saved (a
  // load makes one hold per command).
  if (streamRunning || clock_.alive()) raiseCommandThread();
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
  if (held() && !gate_.held()) gate_.hold();
}

void ThreadHold::raiseCommandThread() {
  if (commandRaised_) return;
  setCurrentThreadPriority(ThreadPriority::TimeCritical);
  commandRaised_ = true;
}

void ThreadHold::lowerCommandThread() {
  if (!commandRaised_) return;
  setCurrentThreadPriority(ThreadPriority::Normal);
  commandRaised_ = false;
}

}  // namespace vek
