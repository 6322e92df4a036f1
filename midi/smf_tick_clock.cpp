/*
 * Converts MIDI file ticks to milliseconds. The constructor derives the tick length from the
 * division, and setTempo() replaces it for beat-based files only.
 */
#include "midi/smf_tick_clock.h"

namespace vek::smf {

namespace {

constexpr int64_t kDefaultBeatsPerMinute = 120;
constexpr int64_t kMicrosecondsPerMinute = 60000000;

}  // namespace

TickClock::TickClock(int16_t division) {
  if (division >= 0) {
    ticksPerQuarter_ = division > 0 ? division : 1;
    setBeatsPerMinute(kDefaultBeatsPerMinute);
    return;
  }
  // Zero marks frame-based time, where setTempo() changes nothing; a beat-based division of 0 is
  // therefore stored as 1.
  ticksPerQuarter_ = 0;
  // The high byte is the negated frame rate: 0xE728 gives 25 frames of 40 ticks, 1 ms per tick.
  int framesPerSecond = -int(int8_t(uint16_t(division) >> 8));
  int ticksPerFrame = uint16_t(division) & 0xFF;
  if (ticksPerFrame == 0) ticksPerFrame = 1;
  // 29 stands for 30 drop-frame, whose frames run at 29.97 per second.
  double frames = framesPerSecond == 29 ? 29.97 : double(framesPerSecond);
  millisecondsPerTick_ = float(1000.0 / (frames * ticksPerFrame));
}

void TickClock::setTempo(uint8_t high, uint8_t middle, uint8_t low) {
  if (ticksPerQuarter_ == 0) return;
  int64_t tempo = int64_t(high) << 16 | int64_t(middle) << 8 | low;
  // Whole beats, rounded down, as the player has always counted them.
  setBeatsPerMinute(kMicrosecondsPerMinute / (tempo > 0 ? tempo : 1));
}

void TickClock::setBeatsPerMinute(int64_t beats) {
  millisecondsPerTick_ = 60000.0f / float(beats * ticksPerQuarter_);
}

uint32_t TickClock::milliseconds(uint32_t ticks) const {
  double ms = double(ticks) * double(millisecondsPerTick_);
  // Fractions are dropped, and too large results stay at the maximum.
  return ms >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(ms);
}

}  // namespace vek::smf
