#pragma once
// oscil's audio block loop: the position steps by frequency * length / rate per sample, wraps
// into [0, length] counting loops, and reads the table there.
//
// The position is 32.32 fixed point (interpolated_read.h), so a float's rounding never
// quantises the pitch of a long table, and a run of equal steps has the exact closed form
// p0 + k * step. The linear read (quality 0) of a block at one constant frequency uses that:
// its vector forms, chosen once at run time by the machine's instruction sets, compute a group
// of positions at once from the group's start, find the one wrap a group can hold from a count
// of the steps left before it, and read the group's samples together. Their output is
// bit-identical to the scalar loop's (the same operations in the same order, no fused
// multiply-add). A block whose frequency changes steps its positions one after the other, as
// the scalar loop does, and reads them in groups.
//
// Threads: everything here runs on the audio thread, except selectOscilKernel (tests,
// benchmarks, before audio starts).
#include <cmath>
#include <cstdint>

#include "objects/interpolated_read.h"

namespace vek {

// What the loop carries from block to block.
struct OscilPhase {
  int64_t position = 0;  // 32.32 fixed point, in [0, length << 32]
  int64_t loopCount = 0;
  float loops = -1;  // the loop count at which the oscillator falls silent; -1: never
};

// One block: the table (`size` > 0 samples), the step per Hz (length / rate, in table samples)
// and the signals.
struct OscilBlock {
  const float* table;
  int32_t size;
  double scale;
  const float* frequency;
  float* out;
  int samples;
};

// Steps below this many fixed-point units (2^30 table samples, more than the longest table)
// are added as integers; the sum stays far inside 64 bits.
inline constexpr double kFixedStepLimit = 0x1p62;

// A step in table samples as fixed point, rounded to the nearest unit; |step| below the limit.
inline int64_t fixedStep(double step) {
  return int64_t(step >= 0 ? step + 0.5 : step - 0.5);
}

// Puts a fixed position that left [0, length] back by whole lengths: the non-negative remainder,
// as p - floor(p / L) L gives it exactly.
inline int64_t wrapFixed(int64_t p, int64_t length) {
  if (p > length && p < 2 * length) return p - length;
  if (p < 0 && p >= -length) return p + length;
  const int64_t r = p % length;
  return r < 0 ? r + length : r;
}

// One of oscil's steps from p in [0, length] by `step` fixed-point units (frequency * scale *
// 2^32); true when the position left the table and so counts a loop. A step beyond the limit
// lands at the exact remainder of where it leads; an infinite one at 0; NaN restarts at 0
// without counting a loop.
inline bool stepCounting(int64_t& p, double step, int64_t length) {
  if (std::fabs(step) < kFixedStepLimit) {
    p += fixedStep(step);
    if (p >= 0 && p <= length) return false;
    p = wrapFixed(p, length);
    return true;
  }
  if (!(step == step)) {
    p = 0;
    return false;
  }
  // A finite step this large is a whole number (no double above 2^53 has a fraction), and
  // its remainder is exact and smaller than the length.
  const double r = std::fmod(step, double(length));
  p = std::isfinite(r) ? wrapFixed(p + int64_t(r), length) : 0;
  return true;
}

// The loop count that ends the sound, as a whole number; -1 when none can (endless, negative
// or fractional loops, or more than any count reaches).
int64_t stopCount(float loops);

// The block loop for any reader. When the last loop ends, the rest of the block is silent.
template <class Read>
void oscilBlock(const Read& read, const OscilBlock& b, OscilPhase& phase) {
  const float* table = b.table;
  const float* frequency = b.frequency;
  float* out = b.out;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const double scale = b.scale * kFixedOne;
  const int64_t stopAt = stopCount(phase.loops);
  int64_t p = phase.position;
  int64_t count = phase.loopCount;
  for (int i = 0; i < samples; ++i) {
    if (stepCounting(p, double(frequency[i]) * scale, length) && ++count == stopAt) {
      for (; i < samples; ++i)
        out[i] = 0;
      break;
    }
    out[i] = read(table, n, fixedPoint(p, n));
  }
  phase.position = p;
  phase.loopCount = count;
}

// The linear block loop, in the form selected for this machine.
void oscilLinearBlock(const OscilBlock& b, OscilPhase& phase);

enum class OscilKernel { scalar, sse2, avx2 };

// The form oscilLinearBlock uses: at start the widest the machine runs.
OscilKernel oscilKernel();
// Chooses the form; false (and no change) when the machine cannot run it.
bool selectOscilKernel(OscilKernel kernel);
const char* oscilKernelName(OscilKernel kernel);

}  // namespace vek
