#pragma once
// The vector form of oscil's linear block loop, over a lane type that reads Lanes::kWidth
// samples at once (see oscil_kernels.h for the idea). One file per instruction set includes
// this, each compiled for its own target. Everything here therefore lives in an unnamed
// namespace and uses nothing but intrinsics and the headers below: include it only after those,
// so that no inline function of theirs is compiled for a wider target than its callers expect.
#include <emmintrin.h>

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

// The largest position whose wrap p - floor(p / L) L is plainly p - L: floor(p / L) is 1 for
// every p in (L, top]. Just below 2L, p / L may round up to 2.
inline float lastSimpleWrap(float length) {
  float top = 2 * length;
  while (!(top / length < 2)) {
    uint32_t bits;
    std::memcpy(&bits, &top, sizeof bits);
    --bits;  // the next float towards 0
    std::memcpy(&top, &bits, sizeof bits);
  }
  return top;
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
        top_(lastSimpleWrap(length_)),
        stopAt_(stopCount(phase.loops)) {
    // A step moves by at most the block's largest step and rounds by at most half an ulp of
    // the length: the bound on the safe steps allows a whole ulp.
    const double slack = double(std::nextafter(length_, INFINITY)) - double(length_);
    upRate_ = range.high > 0 ? 1 / (double(range.high) + slack) : 0;
    downRate_ = range.low < 0 ? 1 / (double(-range.low) + slack) : 0;
  }

  void run() {
    if (constant_)
      loop<true>();
    else
      loop<false>();
  }

 private:
  static constexpr int kWidth = Lanes::kWidth;
  // Positions wait in a ring until they are read. The reads trail the steps by kLag samples,
  // so that a vector load of positions never waits for the scalar stores that wrote them.
  static constexpr int kRing = 64;
  static constexpr int kLag = 32;
  static_assert(kLag % kWidth == 0 && kLag + 2 * kWidth <= kRing);

  // The loop count that ends the sound, as the scalar loop compares it; -1 when none can.
  static int64_t stopCount(float loops) {
    if (!(loops >= 1 && loops < 0x1p62f) || loops != std::floor(loops)) return -1;
    return int64_t(loops);
  }

  template <bool kConstant>
  float stepAt(int i) const {
    return kConstant ? step_ : b_.frequency[i] * b_.scale;
  }

  template <bool kConstant>
  void loop() {
    float p = phase_.position;
    int64_t count = phase_.loopCount;
    const int samples = b_.samples;
    int i = 0, end = samples;
    while (i < samples) {
      i = safeRun<kConstant>(p, i, safeSteps(p, samples - i));
      if (i == samples) break;
      p = wrapStep(p + stepAt<kConstant>(i), count);
      if (count == stopAt_) {
        end = i;  // the last loop ended here: silence from this sample on
        break;
      }
      put(i++, p);
    }
    finish(end);
    phase_.position = p;
    phase_.loopCount = count;
  }

  // How many steps from p cannot leave [0, length]: after k steps p lies within
  // k (largest step + ulp) of where it started. 0 for a position outside the table.
  int safeSteps(float p, int left) const {
    double room = left;
    if (upRate_ > 0) {
      const double up = (double(length_) - double(p)) * upRate_ - 1;
      if (!(up >= room)) room = up;
    }
    if (downRate_ > 0) {
      const double down = double(p) * downRate_ - 1;
      if (!(down >= room)) room = down;
    }
    return room >= 1 ? int(room) : 0;
  }

  // `count` steps without a test: the chain of additions is all that is left of the loop.
  template <bool kConstant>
  int safeRun(float& p, int i, int count) {
    const int end = i + count;
    while (i < end) {
      const int groupEnd = (i | (kWidth - 1)) + 1;
      const int stop = groupEnd < end ? groupEnd : end;
      for (; i < stop; ++i) {
        p += stepAt<kConstant>(i);
        ring_[i & (kRing - 1)] = p;
      }
      if (i == groupEnd) readBehind(i);
    }
    return i;
  }

  // One step that may leave the table. The usual wrap, past the end by less than a length, is
  // taken without a branch; everything else as the scalar loop does it.
  float wrapStep(float a, int64_t& count) const {
    const __m128 at = _mm_set_ss(a), length = _mm_set_ss(length_);
    const __m128 over = _mm_and_ps(_mm_cmpgt_ss(at, length), _mm_cmple_ss(at, _mm_set_ss(top_)));
    const __m128 back = _mm_sub_ss(at, length);
    float p = _mm_cvtss_f32(_mm_or_ps(_mm_and_ps(over, back), _mm_andnot_ps(over, at)));
    count += _mm_movemask_ps(over) & 1;
    if (!(p >= 0 && p <= length_)) [[unlikely]] {
      p = a;
      if (wrapCounting(p, length_)) ++count;
    }
    return p;
  }

  void put(int i, float p) {
    ring_[i & (kRing - 1)] = p;
    if (((i + 1) & (kWidth - 1)) == 0) readBehind(i + 1);
  }

  // Reads the oldest unread group once the steps are kLag samples past it.
  void readBehind(int i) {
    if (i - next_ < kLag + kWidth) return;
    reader_(ring_ + (next_ & (kRing - 1)), b_.out + next_);
    next_ += kWidth;
  }

  // Reads what is left up to `end` (a last part group through a scratch group, padded with
  // position 0) and silences the rest.
  void finish(int end) {
    for (; end - next_ >= kWidth; next_ += kWidth)
      reader_(ring_ + (next_ & (kRing - 1)), b_.out + next_);
    if (next_ < end) {
      alignas(32) float positions[kWidth] = {};
      float values[kWidth];
      const int part = end - next_;
      for (int k = 0; k < part; ++k)
        positions[k] = ring_[(next_ + k) & (kRing - 1)];
      reader_(positions, values);
      for (int k = 0; k < part; ++k)
        b_.out[next_ + k] = values[k];
    }
    for (int j = end; j < b_.samples; ++j)
      b_.out[j] = 0;
  }

  const OscilBlock& b_;
  OscilPhase& phase_;
  const typename Lanes::Reader reader_;
  const bool constant_;
  const float step_;  // the first sample's step, every sample's when constant_
  const float length_, top_;
  const int64_t stopAt_;
  double upRate_, downRate_;  // 1 / (largest step up or down + ulp), 0 when none
  int next_ = 0;              // the first sample not read yet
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
