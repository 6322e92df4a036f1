#include "engine/pause_handshake.h"

namespace vek {

void PauseHandshake::pause() {
  if (!alive_ || paused_) return;
  change_.set();
  ok_.wait();
  paused_ = true;
}

void PauseHandshake::resume() {
  if (!paused_) return;
  paused_ = false;
  // "ok" is cleared before the thread may run again, so that the next pause waits for a fresh
  // acknowledgement instead of passing on this one.
  ok_.reset();
  done_.set();
}

void PauseHandshake::checkpoint() {
  if (!change_.isSet() || stopRequested()) return;
  change_.reset();
  ok_.set();
  done_.wait();
  done_.reset();
}

void PauseHandshake::threadStarting() {
  change_.reset();
  ok_.reset();
  done_.reset();
  stop_.store(false, std::memory_order_release);
  alive_ = true;
  paused_ = false;
}

void PauseHandshake::requestStop() {
  stop_.store(true, std::memory_order_release);
  change_.set();  // wakes a sleeping thread; it ends instead of acknowledging
  resume();
}

}  // namespace vek
