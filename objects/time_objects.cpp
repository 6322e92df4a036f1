/*
 * Measures time for a patch: a metronome that is polled, a stopwatch in seconds, and a reader of
 * the local date and time. The first two keep a start in the engine clock's 32-bit milliseconds
 * and use unsigned differences, which stay right when the clock wraps. In the other two, kin takes
 * the reading and kout only hands out what was stored, while the metronome decides in kout whether
 * a tick is due.
 */
#include "objects/time_objects.h"

#include <cmath>
#include <ctime>

#include "engine/object_host.h"

namespace vek {

namespace {
constexpr std::string_view kTimerIns[] = {"period (ms)", "run (> 0.5) or stop"};
constexpr std::string_view kTimerOut[] = {"1 every period"};
constexpr Variant kTimer{{0, 0, 2, 1}, {{{}, {}, kTimerIns, kTimerOut}}};
constexpr std::string_view kITimeIns[] = {"restart", "send the seconds since the restart"};
constexpr std::string_view kITimeOut[] = {"seconds"};
constexpr Variant kITime{{0, 0, 2, 1}, {{{}, {}, kITimeIns, kITimeOut}}};
constexpr std::string_view kLocalTimeIn[] = {"read the clock and send"};
constexpr std::string_view kLocalTimeOuts[6] = {
    "seconds", "minutes", "hours", "day of the month", "month (0 to 11)", "years since 1900"};
constexpr Variant kLocalTime{{0, 0, 1, 6}, {{{}, {}, kLocalTimeIn, kLocalTimeOuts}}};
}  // namespace

// --- timer -----------------------------------------------------------------------------------

Timer::Timer(const ObjectContext& context) : Timer(context.host.clock()) {}

Timer::Timer(EngineClock& clock) : KitObject(kTimer), clock_(clock), startMs_(clock.nowMs()) {
  useHelp(
      "timer: sends 1 every period. Input 1: period in milliseconds (negative: "
      "silent); input 2: run (> 0.5) or stop.");
}

void Timer::restart(uint32_t now) {
  startMs_ = now;
  startFraction_ = 0;
}

// Carries the fraction so that ticks do not drift: a period of 12.5 moves the start from 0 to 12
// with 0.5 left, then to 25 with 0.
void Timer::advanceOnePeriod() {
  // Called only when a period has elapsed, so the period is below 2^32 ms here.
  double target = startFraction_ + double(period_);
  double whole = std::floor(target);
  startMs_ += uint32_t(whole);
  startFraction_ = target - whole;
}

bool Timer::kin(float value, int port) {
  if (port == 0) {
    // Leaving a negative period restarts the timing, or the silent time would come out as a run of
    // late ticks. Otherwise the start stays, and the new period counts from the last tick.
    if (period_ < 0) restart(clock_.nowMs());
    period_ = value;
  } else if (port == 1) {
    running_ = value > 0.5f;
    if (running_) restart(clock_.nowMs());
  }
  return false;
}

bool Timer::kout(float* value, int port) {
  if (port != 0 || !running_ || !(period_ >= 0)) return false;
  uint32_t now = clock_.nowMs();
  // A start 16 ms before the wrap and a clock 16 ms after it give 32. The result can be slightly
  // negative just after a tick, which counts as not due.
  double elapsed = double(uint32_t(now - startMs_)) - startFraction_;
  if (elapsed < double(period_)) return false;
  double lateness = elapsed - double(period_);
  // A period of 1000 polled 3 ms late has its next tick due in 997 ms, keeping the beat; a period
  // of 5 polled 2 ms late drops those 2 ms.
  if (period_ < kShortPeriod && lateness > 0)
    restart(now);
  else
    advanceOnePeriod();
  *value = 1;
  return true;
}

// --- itime -----------------------------------------------------------------------------------

ITime::ITime(const ObjectContext& context) : ITime(context.host.clock()) {}

ITime::ITime(EngineClock& clock) : KitObject(kITime), clock_(clock), startMs_(clock.nowMs()) {
  useHelp("itime: input 1 resets; a value at input 2 sends the seconds since the reset.");
}

bool ITime::kin(float value, int port) {
  if (port == 0) {
    startMs_ = clock_.nowMs();
    return false;
  }
  if (port != 1) return false;
  // The difference starts again from 0 after 2^32 ms, about 49.7 days.
  elapsed_ = float(double(uint32_t(clock_.nowMs() - startMs_)) * 0.001);
  return true;
}

bool ITime::kout(float* value, int port) {
  if (port != 0) return false;
  *value = elapsed_;
  return true;
}

// --- localtime -------------------------------------------------------------------------------

LocalTime::LocalTime() : KitObject(kLocalTime) {
  useHelp("localtime: a value at the input sends the local date and time.");
}

bool LocalTime::kin(float value, int port) {
  if (port != 0) return false;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // On failure nothing is sent and the previous fields stay. All six come from one reading, so
  // they belong to the same moment.
  if (!localtime_r(&now, &local)) return false;
  const int fields[6] = {local.tm_sec,  local.tm_min, local.tm_hour,
                         local.tm_mday, local.tm_mon, local.tm_year};
  for (int i = 0; i < 6; ++i)
    fields_[i] = float(fields[i]);
  return true;
}

bool LocalTime::kout(float* value, int port) {
  if (port < 0 || port >= 6) return false;
  *value = fields_[port];
  return true;
}

}  // namespace vek
