#pragma once
// The time the patch reads: timers, elapsed times, delayed events, MIDI file playback and
// recording, the least time between preset recalls. Live it is the system's monotonic clock.
// An offline render counts it instead: it stands still while a patch file is read and moves on
// by one block's duration per block computed, so that a render never depends on how fast the
// machine computes it. Limits on waits for real peers and processes (network, child processes,
// devices) stay on the system's clock: those run in real time in a render too.
//
// Beside the time, the work that objects hand to a helper thread (reopening a file at its end):
// live nobody waits for it; a render waits for it before the next block, where an ideal machine
// would have finished it.
#include <atomic>
#include <cstdint>

namespace vek {

class EngineClock {
 public:
  // Any thread. Milliseconds, wrapping at 2^32: differences in uint32_t arithmetic stay right.
  uint32_t nowMs() const;
  // Whether time is counted in blocks (a render) rather than read from the system.
  bool counted() const { return counted_.load(std::memory_order_relaxed); }

  // The thread that steps the engine, before anything reads the clock: from now on the time
  // is `startMs` plus the frames counted.
  void countFrames(uint32_t startMs = 0);
  // The thread that steps the engine, after each block: `frames` frames at `rate` Hz have
  // passed. Exact: the fractions of a nanosecond are carried.
  void advance(int frames, int rate);

  // Any thread, the audio thread included (no allocation, no lock): an object has asked a helper
  // thread for work; the helper calls helperWorkEnds when it is done.
  void helperWorkBegins() { helperWork_.fetch_add(1, std::memory_order_acq_rel); }
  void helperWorkEnds();
  // The thread that steps the engine: waits until no helper work is pending.
  void awaitHelperWork() const;

 private:
  std::atomic<bool> counted_{false};
  std::atomic<uint64_t> countedNs_{0};
  uint64_t remainder_ = 0;  // frames x 1e9 not yet a whole nanosecond, times the rate
  int remainderRate_ = 0;
  std::atomic<uint32_t> helperWork_{0};
};

// For objects made outside an engine (tests, object harnesses): the live clock.
EngineClock& liveClock();

}  // namespace vek
