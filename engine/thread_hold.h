#pragma once
// How the command thread keeps the engine threads out of the structure while it changes it: the
// control thread and the clock thread are paused between their cycles by their handshakes, a
// callback stream is kept out by its gate. Holds nest: only the outermost hold pauses and only
// its end lets the threads go. While the command thread holds the audio thread it runs at the
// real-time priority it is given (just below the audio thread's), so that no normally
// scheduled thread preempts it while the audio thread waits. A load holds the control thread
// alone from its start to its end, across the holds of its changes.
#include "engine/pause_handshake.h"
#include "engine/stream_gate.h"

namespace vek {

class ThreadHold {
 public:
  // Command thread. The control thread first: the audio thread goes on while that pause waits
  // for a cycle's end. `streamRunning` tells whether a callback stream must be held too;
  // `priority` is the real-time priority to hold the audio thread at (0: normal scheduling).
  void hold(bool streamRunning, int priority = 0);
  // Command thread. True when the outermost hold ended: the threads run again.
  bool release();
  bool held() const { return depth_ > 0; }

  // Command thread: the control thread stays held from holdControl to releaseControl, whatever
  // holds begin and end meanwhile; the audio thread goes on.
  void holdControl();
  void releaseControl();

  // Command thread: the brief hold of the audio thread alone, for swapping a schedule in.
  void holdAudio(bool streamRunning, int priority = 0);
  void releaseAudio();

  // Command thread: a clock thread or callback stream started while a hold is in force is held
  // with the rest until the hold ends.
  void holdNewClockThread();
  void holdNewStream();

  // Engine threads' side of the handshakes, and the callback's gate.
  PauseHandshake& clock() { return clock_; }
  PauseHandshake& control() { return control_; }
  StreamGate& gate() { return gate_; }

 private:
  void raiseCommandThread(int priority);
  void lowerCommandThread();

  PauseHandshake clock_;
  PauseHandshake control_;
  StreamGate gate_;
  int depth_ = 0;
  bool controlHeld_ = false;
  int loweredPriority_ = -1;  // the command thread's own priority while raised; -1: not raised
};

}  // namespace vek
