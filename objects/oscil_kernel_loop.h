#pragma once
// The vector form of oscil's linear block loop, over a lane type that reads Lanes::kWidth
// samples at once (see oscil_kernels.h for the idea). One file per instruction set includes
// this, each compiled for its own target. Everything here therefore lives in an unnamed
// namespace and uses nothing but intrinsics and the headers below: include it only after those,
// so that no inline function of theirs is compiled for a wider target than its callers expect.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "objects/oscil_kernels.h"

namespace vek {

// The scalar loop (oscil_kernels.cpp): blocks the vector loop does not take.
void scalarLinearBlock(const OscilBlock& b, OscilPhase& phase);

namespace {

// The block's steps frequency * scale.
struct StepRange {
  float low, high;
  bool finite;    // no NaN or infinity among them
  bool constant;  // every frequency has the bits of the first

  static StepRange of(float low, float high) {
    return {low, high, std::isfinite(low) && std::isfinite(high), low == high};
  }
};

// The end of a lane type's scan of the frequencies: the samples from `i` on, after the last whole
// group, and then the lanes' lows and highs folded into one range of steps.
template <int kWidth>
StepRange finishScan(const float* frequency, int i, int samples, float scale, float (&lows)[kWidth],
                     float (&highs)[kWidth], bool nan) {
  for (; i < samples; ++i) {
    nan = nan || frequency[i] != frequency[i];
    lows[0] = std::fmin(lows[0], frequency[i]);
    highs[0] = std::fmax(highs[0], frequency[i]);
  }
  if (nan) return StepRange{};
  for (int k = 1; k < kWidth; ++k) {
    lows[0] = std::fmin(lows[0], lows[k]);
    highs[0] = std::fmax(highs[0], highs[k]);
  }
  // The scale is positive, so the products keep the order of the frequencies.
  StepRange range = StepRange::of(lows[0] * scale, highs[0] * scale);
  range.constant = false;  // equal steps from unequal frequencies still take the general loop
  return range;
}

// The next float away from 0, for finite positive values.
inline float nextUp(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  ++bits;
  std::memcpy(&v, &bits, sizeof bits);
  return v;
}

template <class Lanes>
class FastLinearLoop {
 public:
  FastLinearLoop(const OscilBlock& b, OscilPhase& phase, const StepRange& range)
      : b_(b),
        phase_(phase),
        reader_(b.table, b.size),
        constant_(range.constant),
        step_(b.frequency[0] * b.scale),
        length_(float(b.size)),
        twice_(2 * length_),
        stopAt_(stopCount(phase.loops)) {
    // A step moves by at most the block's largest step and rounds by at most half an ulp of
    // the length: the bound on the safe steps allows a whole ulp.
    const double slack = double(nextUp(length_)) - double(length_);
    // The rates are shrunk by more than the rounding errors of the quotients they give.
    constexpr double kShrink = 1 - 0x1p-48;
    upRate_ = range.high > 0 ? kShrink / (double(range.high) + slack) : 0;
    downRate_ = range.low < 0 ? kShrink / (double(-range.low) + slack) : 0;
  }

  void run() {
    // Ramps pay where a binade holds several groups of steps: for tones whose period spans at
    // least kRampPeriod steps. Elsewhere the attempts cost more than they save.
    if (!constant_)
      loop<false, false>();
    else if (step_ > 0 && step_ * kRampPeriod <= length_)
      loop<true, true>();
    else
      loop<true, false>();
  }

 private:
  static constexpr int kWidth = Lanes::kWidth;
  // Positions wait in a ring until they are read. The reads trail the steps by kLag samples,
  // so that a vector load of positions never waits for the scalar stores that wrote them.
  static constexpr int kRing = 64;
  static constexpr int kLag = 32;
  static constexpr float kRampPeriod = 128;
  static_assert(kLag % kWidth == 0 && kLag + 2 * kWidth <= kRing);

  // The loop count that ends the sound, as the scalar loop compares it; -1 when none can.
  static int64_t stopCount(float loops) {
    if (!(loops >= 1 && loops < 0x1p62f) || loops != std::floor(loops)) return -1;
    return int64_t(loops);
  }

  // The loop keeps its state in locals: with stores of floats all around (the ring, the output),
  // members would be reloaded from memory after each of them.
  template <bool kConstant, bool kRamps>
  void loop() {
    const float* const frequency = b_.frequency;
    const float scale = b_.scale, step = step_;
    float* const out = b_.out;
    float* const ring = ring_;
    const typename Lanes::Reader& read = reader_;
    const int samples = b_.samples;
    const int64_t stopAt = stopAt_;
    float p = phase_.position;
    int64_t count = phase_.loopCount;
    int i = 0, next = 0, end = samples;

    auto stepAt = [&](int k) { return kConstant ? step : frequency[k] * scale; };
    // Reads the oldest unread group once the steps are kLag samples past it.
    auto readBehind = [&] {
      if (i - next < kLag + kWidth) return;
      read(ring + (next & (kRing - 1)), out + next);
      next += kWidth;
    };
    auto stepInto = [&] {
      p += stepAt(i);
      ring[i & (kRing - 1)] = p;
      ++i;
    };

    while (i < samples) {
      // The steps that cannot leave the table, without a test: up to a group's start, whole
      // groups, the rest.
      const int safeEnd = i + safeSteps(p, samples - i);
      if (i < safeEnd && (i & (kWidth - 1)) != 0) {
        while (i < safeEnd && (i & (kWidth - 1)) != 0)
          stepInto();
        if ((i & (kWidth - 1)) == 0) readBehind();
      }
      int rampEnd = i;  // the ramp's steps end before this sample
      typename Lanes::Ramp ramp;
      float rampStride = 0;
      while (safeEnd - i >= kWidth) {
        float* const group = ring + (i & (kRing - 1));
        if constexpr (kRamps) {
          if (rampEnd - i < kWidth && i + 2 * kWidth <= safeEnd) {
            rampEnd = i + stepsInBinade(p, safeEnd - i);
            const float exact = (p + step) - p;
            ramp = Lanes::ramp(exact);
            rampStride = float(kWidth) * exact;
          }
          if (rampEnd - i >= kWidth && Lanes::rampSteps(p, ramp, step, group)) {
            p += rampStride;
            i += kWidth;
            readBehind();
            continue;
          }
          rampEnd = i;
        }
#pragma GCC unroll 8
        for (int k = 0; k < kWidth; ++k) {
          p += stepAt(i + k);
          group[k] = p;
        }
        i += kWidth;
        readBehind();
      }
      while (i < safeEnd)
        stepInto();
      if (i == samples) break;
      // One step that may leave it.
      p = wrapStep(p + stepAt(i), count);
      if (count == stopAt) {
        end = i;  // the last loop ended here: silence from this sample on
        break;
      }
      ring[i & (kRing - 1)] = p;
      if ((++i & (kWidth - 1)) == 0) readBehind();
    }

    // What is left up to `end` (a last part group through a scratch group, padded with
    // position 0), and silence after it.
    for (; end - next >= kWidth; next += kWidth)
      read(ring + (next & (kRing - 1)), out + next);
    if (next < end) {
      alignas(32) float positions[kWidth] = {};
      float values[kWidth];
      for (int k = 0; k < end - next; ++k)
        positions[k] = ring[(next + k) & (kRing - 1)];
      read(positions, values);
      for (int k = 0; k < end - next; ++k)
        out[next + k] = values[k];
    }
    for (int k = end; k < samples; ++k)
      out[k] = 0;
    phase_.position = p;
    phase_.loopCount = count;
  }

  // How many steps from p cannot leave [0, length]: after k steps p lies within
  // k (largest step + ulp) of where it started. 0 for a position outside the table.
  int safeSteps(float p, int left) const {
    if (!(p >= 0 && p <= length_)) return 0;
    double room = left;
    if (upRate_ > 0) {
      const double up = (double(length_) - double(p)) * upRate_;
      if (!(up >= room)) room = up;
    }
    if (downRate_ > 0) {
      const double down = double(p) * downRate_;
      if (!(down >= room)) room = down;
    }
    return room >= 1 ? int(room) : 0;
  }

  // How many steps up from p stay in its binade [2^e, 2^(e+1)), bounded as safeSteps does. In
  // a binade every position is a whole number of its ulps, so as long as the sums do not round
  // to a tie, each step adds the same exact amount (p + step) - p: the positions of a group are
  // then a ramp computed all at once, without the chain of additions. Lanes::rampSteps checks
  // each against p + step as the scalar loop rounds it, so a tie costs only time.
  int stepsInBinade(float p, int left) const {
    if (!(upRate_ > 0 && p >= 0x1p-100f)) return 0;
    uint32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    bits = (bits & 0x7f800000u) + 0x00800000u;
    float top;
    std::memcpy(&top, &bits, sizeof top);
    const double room = (double(top) - double(p)) * upRate_ - 1;
    return room >= left ? left : room >= 1 ? int(room) : 0;
  }

  // One step that may leave the table: the usual wrap first, as it is the likely outcome after
  // a run of safe steps; everything else as the scalar loop does it. For L < p < 2L the scalar
  // wrap p - floor(p / L) L is exactly p - L: p / L lies below 2 by at least an ulp of p over
  // L, which is 2^-23 or more, so it never rounds up to 2.
  float wrapStep(float a, int64_t& count) const {
    if (a > length_ && a < twice_) {
      ++count;
      return a - length_;
    }
    if (a >= 0 && a <= length_) return a;
    if (wrapCounting(a, length_)) ++count;
    return a;
  }

  const OscilBlock& b_;
  OscilPhase& phase_;
  const typename Lanes::Reader reader_;
  const bool constant_;
  const float step_;  // the first sample's step, every sample's when constant_
  const float length_, twice_;
  const int64_t stopAt_;
  double upRate_, downRate_;  // 1 / (largest step up or down + ulp), 0 when none
  alignas(32) float ring_[kRing];
};

// The linear block loop over Lanes; blocks with steps that are not finite, and tables of one
// sample (the reads load pairs), go to the scalar loop.
template <class Lanes>
void fastLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  if (b.samples < 1) return;
  const StepRange range = Lanes::scan(b.frequency, b.samples, b.scale);
  if (!range.finite || b.size < 2) return scalarLinearBlock(b, phase);
  FastLinearLoop<Lanes>(b, phase, range).run();
}

}  // namespace
}  // namespace vek
