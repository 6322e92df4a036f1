#pragma once
// Scalar rules shared by the operator objects: the integer view of an operand, the range
// reduction of sin/cos/tan and the generator behind `rand`.
#include <cmath>
#include <cstdint>
#include <ctime>

#include "engine/numeric.h"

namespace vek::math {

// trunc(x) as a 32-bit signed integer. Saturates and reads NaN as 0, so that huge operands of
// the integer operators stay defined.
inline int32_t trunc32(float x) { return saturatingInt(x); }

// The reduction step of sin/cos/tan, 84 pi, derived as 336 atan(1).
inline const float kReductionStep = float(336.0 * std::atan(1.0));
// Where the reduction starts: control rate and the block variants differ by design.
inline constexpr float kControlReductionLimit = 262.0f;
inline constexpr float kBlockReductionLimit = 263.0f;

// Brings x into [-limit, limit) by whole steps of 84 pi. The step-by-step float arithmetic is
// kept for the step counts patches meet, so results stay bit-exact there; past that count
// the loop would take long (and never end where a step no longer changes x), so the same
// reduction is computed directly. Infinities and NaN come back unchanged.
inline float reduceRange(float x, float limit) {
  constexpr int kSteppedReductions = 64;
  const float step = kReductionStep;
  if (x >= limit) {
    if (x < limit + kSteppedReductions * step) {
      while (x >= limit) x -= step;
      return x;
    }
    if (std::isinf(x)) return x;
    double low = double(limit) - step;
    float r = float(low + std::fmod(double(x) - low, double(step)));
    return r < limit ? r : r - step;
  }
  if (x < -limit) {
    if (x >= -limit - kSteppedReductions * step) {
      while (x < -limit) x += step;
      return x;
    }
    if (std::isinf(x)) return x;
    double low = -double(limit);
    double m = std::fmod(double(x) - low, double(step));
    float r = float(low + (m < 0 ? m + step : m));
    return r >= -limit ? r : r + step;
  }
  return x;
}

// The linear congruential generator of `rand`: each draw returns the state scaled into
// [0, 1), then advances the state.
class UnitRandom {
 public:
  static constexpr uint32_t kMultiplier = 196314165u;
  static constexpr uint32_t kIncrement = 907633515u;

  // Seeded from the calendar time in seconds.
  UnitRandom() : state_(uint32_t(std::time(nullptr)) * kMultiplier + kIncrement) {}
  explicit UnitRandom(uint32_t state) : state_(state) {}

  float next() {
    // States within 2^7 of 2^32 round up to 1.0f; the draw stays below 1.
    constexpr float kBelowOne = 0x1.fffffep-1f;
    float r = float(double(state_) * 0x1p-32);
    state_ = state_ * kMultiplier + kIncrement;
    return r < 1.0f ? r : kBelowOne;
  }
  uint32_t state() const { return state_; }

 private:
  uint32_t state_;
};

}  // namespace vek::math
