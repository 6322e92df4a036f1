/*
 * Drives Timer, ITime and LocalTime directly, through kin() for inputs and poll() for what they
 * send, and checks them against the real clock. Because sleeps can last longer than asked, most
 * expectations are ranges: the length of the sleep gives the lower bound, and clock readings taken
 * around the calls give the upper one. Where a stall could spoil a result, the attempt is dropped
 * and repeated, up to five times.
 */
#include "objects/time_objects.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"
#include "tests/objects/control_test_support.h"

namespace vek::test {
namespace {

using test::poll;

// Polls back to back until the timer stays silent; the number of ticks sent.
int ticksUntilSilent(Timer& timer) {
  int ticks = 0;
  // The cap ends the loop for a timer that never falls silent, as with a period of 0.
  while (poll(timer) && ticks < 100000)
    ++ticks;
  return ticks;
}

TEST(TimerTest, LatePollsMakeUpMissedTicksOneByOne) {
  struct Case {
    float period;
    unsigned lateMs;
  } cases[] = {
      {20, 75}, {10.9f, 220},  // whole periods, not whole milliseconds: at most 20 ticks, not 22
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    Timer timer;
    EXPECT_TRUE(timer.isPolledSource());
    EXPECT_FALSE(timer.kin(c.period, 0));
    // Read before the restart, and again after the last poll, so the measured span can't be
    // shorter than what the timer saw. For 75 ms at a period of 20 at least 3 ticks are due.
    uint32_t before = monotonicMs();
    EXPECT_FALSE(timer.kin(1, 1));  // restarts now
    sleepMs(c.lateMs);
    int ticks = ticksUntilSilent(timer);
    uint32_t late = monotonicMs() - before;
    // One tick per poll for every period that has passed, and never more.
    EXPECT_GE(ticks, int(float(c.lateMs) / c.period));
    EXPECT_LE(float(ticks), float(late) / c.period);
  }
}

TEST(TimerTest, ShortPeriodRestartsFromNowWhenLate) {
  // Two polls 30 ms late: the first ticks and restarts, the second finds less than a period
  // elapsed, unless the machine stalled 5 ms between them (then the attempt is repeated).
  bool measured = false;
  // A period of 5 ms isn't made up like the longer ones: 30 ms would be six periods, but only one
  // tick comes.
  for (int attempt = 0; attempt < 5 && !measured; ++attempt) {
    Timer timer;
    timer.kin(5, 0);
    timer.kin(1, 1);
    sleepMs(30);
    uint32_t first = monotonicMs();
    bool firstTick = poll(timer).has_value();
    bool secondTick = poll(timer).has_value();
    if (monotonicMs() - first >= 5) continue;
    measured = true;
    EXPECT_TRUE(firstTick);
    EXPECT_FALSE(secondTick);
  }
  EXPECT_TRUE(measured) << "the machine kept stalling";
}

TEST(TimerTest, MoreThanASecondLateStillMakesUpEveryMissedTick) {
  Timer timer;
  timer.kin(100, 0);
  uint32_t before = monotonicMs();
  timer.kin(1, 1);
  sleepMs(1150);
  int ticks = ticksUntilSilent(timer);
  EXPECT_GE(ticks, 11) << "one tick per poll for each of the eleven periods missed";
  EXPECT_LE(ticks, int((monotonicMs() - before) / 100));
}

TEST(TimerTest, RunsStopsAndSilences) {
  Timer timer;
  // Input 2 hasn't been set yet, so this also shows that a new timer runs.
  timer.kin(0, 0);  // a period of 0 ticks on every poll
  EXPECT_EQ(poll(timer), 1.0f);
  EXPECT_EQ(poll(timer), 1.0f);
  // The switch needs more than 0.5 to run: 0.5 stops it and 0.6 starts it.
  timer.kin(0.5f, 1);
  EXPECT_EQ(poll(timer), std::nullopt) << "stopped";
  timer.kin(0.6f, 1);
  EXPECT_EQ(poll(timer), 1.0f);
  timer.kin(-1, 0);
  EXPECT_EQ(poll(timer), std::nullopt) << "a negative period is silent";
  timer.kin(std::nanf(""), 0);
  EXPECT_EQ(poll(timer), std::nullopt);
  timer.kin(std::nanf(""), 1);
  // A period of 0 would tick on every poll, so silence here can only come from the stopped state.
  timer.kin(0, 0);
  EXPECT_EQ(poll(timer), std::nullopt) << "NaN at input 2 stops";
}

TEST(TimerTest, PeriodAfterANegativeOneCountsFromNow) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Timer timer;
    timer.kin(-1, 0);
    sleepMs(40);
    uint32_t before = monotonicMs();
    timer.kin(20, 0);
    bool tick = poll(timer).has_value();
    // After a full period a tick would be correct, so the attempt proves nothing.
    if (monotonicMs() - before >= 20) continue;
    EXPECT_FALSE(tick) << "the 40 ms spent silent do not count";
    return;
  }
  ADD_FAILURE() << "the machine kept stalling";
}

TEST(ITimeTest, SendsSecondsSinceTheReset) {
  ITime itime;
  // Time before the reset, so that an ITime counting from its construction would exceed the upper
  // bound.
  sleepMs(20);
  uint32_t before = monotonicMs();
  EXPECT_FALSE(itime.kin(0, 0));
  sleepMs(150);
  EXPECT_TRUE(itime.kin(0, 1));
  // Taken before the poll: the time sent must be the one at the trigger.
  float upper = float(monotonicMs() - before) * 0.001f;
  float seconds = *poll(itime);
  EXPECT_GE(seconds, 0.15f);
  EXPECT_LE(seconds, upper);
  EXPECT_FALSE(itime.kin(0, 2));
}

TEST(LocalTimeTest, SendsTheBrokenDownLocalTime) {
  LocalTime clock;
  std::time_t before = std::time(nullptr);
  EXPECT_TRUE(clock.kin(0, 0));
  std::time_t after = std::time(nullptr);
  std::vector<float> sent;
  for (int p = 0; p < 6; ++p)
    sent.push_back(*poll(clock, p));
  auto fields = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return std::vector<float>{float(local.tm_sec),  float(local.tm_min), float(local.tm_hour),
                              float(local.tm_mday), float(local.tm_mon), float(local.tm_year)};
  };
  // The second may change during the call, so either reading may match. Month and year are sent as
  // std::tm holds them, from 0 and from 1900.
  EXPECT_TRUE(sent == fields(before) || sent == fields(after)) << sent[0] << " s";
  EXPECT_FALSE(clock.kin(0, 1));
}

}  // namespace
}  // namespace vek::test
