#pragma once
// Objects that read the clocks: timer (a polled metronome), itime (elapsed seconds) and
// localtime (calendar date and time). "Now" is the engine's clock (engine/engine_clock.h) in
// milliseconds for the first two, the calendar clock for localtime.
#include <cstdint>

#include "engine/engine_clock.h"
#include "engine/object_registry.h"
#include "kit/object_kit.h"

namespace vek {

// Sends 1 every period while running. Input 1 the period in ms, input 2 run (> 0.5) or stop;
// neither sends anything. A negative period silences the timer without stopping it.
class Timer final : public KitObject {
 public:
  explicit Timer(EngineClock& clock = liveClock());
  explicit Timer(const ObjectContext& context);

  bool isPolledSource() override { return true; }
  // Control thread or command thread.
  bool kin(float value, int port) override;
  // Control thread, every cycle: one tick at most per poll, so ticks missed by a late poll
  // are made up one per poll, however late it is, except for periods below 10 ms, which
  // restart from now.
  bool kout(float* value, int port) override;

 private:
  static constexpr float kShortPeriod = 10;
  void restart(uint32_t now);
  // The start moves by whole periods, which need not be whole milliseconds.
  void advanceOnePeriod();

  EngineClock& clock_;
  uint32_t startMs_;
  double startFraction_ = 0;  // in [0, 1): the part of a millisecond past startMs_
  float period_ = 1000;
  bool running_ = true;
};

// Input 1 resets the start; a value at input 2 sends the seconds elapsed since.
class ITime final : public KitObject {
 public:
  explicit ITime(EngineClock& clock = liveClock());
  explicit ITime(const ObjectContext& context);

  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  EngineClock& clock_;
  uint32_t startMs_;
  float elapsed_ = 0;
};

// A value at input 1 reads the calendar clock; the outputs send seconds, minutes, hours, day
// of the month, month (0 to 11) and years since 1900 of the local time.
class LocalTime final : public KitObject {
 public:
  LocalTime();

  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  float fields_[6]{};
};

}  // namespace vek
