#pragma once
// An oscillator's read position as the table readers keep it: 32.32 fixed point over a table of
// n samples at 44.1 kHz, stepped by the rounded product of the frequency and the units per Hz.
#include <cstdint>

namespace vek {

struct FixedPhase {
  int32_t n;
  double scale;  // fixed-point units per Hz

  explicit FixedPhase(int32_t n) : n(n), scale(double(n) / 44100 * 0x1p32) {}

  int64_t step(float hz) const {
    const double d = double(hz) * scale;
    return int64_t(d >= 0 ? d + 0.5 : d - 0.5);
  }
  int64_t wrap(int64_t p) const {
    const int64_t length = int64_t(n) << 32;
    if (p >= 0 && p <= length) return p;
    const int64_t r = p % length;
    return r < 0 ? r + length : r;
  }
  int32_t index(int64_t p) const {
    const int32_t k = int32_t(p >> 32);
    return k >= n ? k - n : k;
  }
  static float fraction(int64_t p) { return float(int32_t(uint32_t(p) >> 8)) * 0x1p-24f; }
};

}  // namespace vek
