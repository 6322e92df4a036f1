// Tick lengths for playing a file: the player's 120 beats per minute and whole-beat tempos,
// and finite ticks for divisions and tempos that would divide by zero.
#include "midi/smf_tick_clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vek::test {
namespace {

// Each row checks one rule of the tick length. A positive division counts ticks per quarter note,
// so a tick lasts 60000 / (beats per minute * division) ms, and the beats are cut to a whole
// number first: 60000000 / 700000 = 85.7 gives 85. A negative division holds the negated frame
// rate in its high byte and the ticks per frame in its low byte: 0xE728 is -25 and 40, so 1000
// ticks a second and 1 ms each.
TEST(SmfTickClock, TickLengthsFromDivisionAndTempo) {
  struct {
    const char* name;
    int16_t division;
    uint32_t tempo;  // above 0xFFFFFF: no tempo record
    float milliseconds;
  } cases[] = {
      {"120 beats per minute until a tempo record", 480, 0x1000000, 60000.0f / 57600.0f},
      {"500000 microseconds", 480, 500000, 60000.0f / 57600.0f},
      {"700000 microseconds are 85 whole beats", 96, 700000, 60000.0f / (85.0f * 96.0f)},
      {"the fastest tempo", 1, 1, 60000.0f / 60000000.0f},
      {"tempo 0 as the fastest", 1, 0, 60000.0f / 60000000.0f},
      {"the slowest tempo is 3 whole beats", 100, 0xFFFFFF, 200.0f},
      {"largest division, fastest tempo", 32767, 1, float(60000.0 / (60000000.0 * 32767.0))},
      {"division 0 as one tick per quarter", 0, 0x1000000, 500.0f},
      {"25 frames of 40 ticks", int16_t(0xE728), 0x1000000, 1.0f},
      {"SMPTE ignores tempo records", int16_t(0xE728), 1, 1.0f},
      {"24 frames of 4 ticks", int16_t(0xE804), 0x1000000, float(1000.0 / 96.0)},
      {"30 drop-frame runs at 29.97", int16_t(0xE350), 0x1000000, float(1000.0 / (29.97 * 80))},
      {"30 frames of 0 ticks as 1", int16_t(0xE200), 0x1000000, float(1000.0 / 30.0)},
      {"the most negative division", int16_t(0x8000), 0x1000000, float(1000.0 / 128.0)},
  };
  for (const auto& c : cases) {
    smf::TickClock clock(c.division);
    // A value that does not fit in three bytes skips the call, so those rows see the tempo the
    // clock starts with.
    if (c.tempo <= 0xFFFFFF)
      clock.setTempo(uint8_t(c.tempo >> 16), uint8_t(c.tempo >> 8), uint8_t(c.tempo));
    EXPECT_FLOAT_EQ(clock.millisecondsPerTick(), c.milliseconds) << c.name;
  }
}

TEST(SmfTickClock, EveryDivisionAndTempoGivesAFinitePositiveTick) {
  // 7 and 256 share no factor, so the low byte, the ticks per frame of a negative division, runs
  // through all its values.
  for (int division = -32768; division <= 32767; division += 7) {
    smf::TickClock clock{int16_t(division)};
    for (uint32_t tempo : {0u, 1u, 2u, 255u, 500000u, 60000000u, 60000001u, 0xFFFFFFu}) {
      clock.setTempo(uint8_t(tempo >> 16), uint8_t(tempo >> 8), uint8_t(tempo));
      float ms = clock.millisecondsPerTick();
      ASSERT_TRUE(std::isfinite(ms) && ms > 0) << division << " " << tempo;
      ASSERT_LE(clock.milliseconds(0xFFFFFFFF), 0xFFFFFFFFu);
    }
  }
}

TEST(SmfTickClock, DelaysAreTruncatedAndSaturate) {
  smf::TickClock clock(480);
  // The float nearest to 60000 / 57600 lies a little below the true quotient, so 480 ticks come to
  // just under 500 ms and are cut to 499.
  EXPECT_FLOAT_EQ(clock.millisecondsPerTick(), 1.0416666f);
  EXPECT_EQ(clock.milliseconds(480), 499u) << "the product is truncated";
  EXPECT_EQ(clock.milliseconds(0), 0u);
  smf::TickClock slow(1);
  slow.setTempo(0xFF, 0xFF, 0xFF);  // three beats per minute
  EXPECT_EQ(slow.milliseconds(1), 20000u);
  // 268435455 ticks of 20000 ms are far beyond 32 bits, so the result stays at the largest value
  // instead of wrapping to a short delay.
  EXPECT_EQ(slow.milliseconds(0x0FFFFFFF), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vek::test
