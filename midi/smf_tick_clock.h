#pragma once
// The length of a file's tick in milliseconds, as the MIDI file player times its events: from
// the header's division and the tempo records met so far (120 beats per minute until the first).
// Every value a file can hold gives a finite, positive tick: a division of 0 counts as 1 tick
// per quarter note and a tempo of 0 microseconds as 1 (three tempo bytes give at least 3 whole
// beats per minute otherwise). A negative division is SMPTE timing (frames per second in its
// high byte, ticks per frame in its low byte), where tempo records change nothing.
#include <cstdint>

namespace vek::smf {

class TickClock {
 public:
  explicit TickClock(int16_t division);

  // The three tempo bytes of a tempo record: microseconds per quarter note.
  void setTempo(uint8_t high, uint8_t middle, uint8_t low);

  float millisecondsPerTick() const { return millisecondsPerTick_; }

  // Whole milliseconds that the ticks last, truncated; saturates at the 32-bit maximum.
  uint32_t milliseconds(uint32_t ticks) const;

 private:
  void setBeatsPerMinute(int64_t beats);

  int32_t ticksPerQuarter_;  // 0 under SMPTE timing
  float millisecondsPerTick_;
};

}  // namespace vek::smf
