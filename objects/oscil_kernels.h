#pragma once
// oscil's audio block loop: the position steps by frequency * length / rate per sample, wraps
// into [0, length] counting loops, and reads the table there.
//
// The position is 32.32 fixed point (interpolated_read.h), so a float's rounding never
// quantises the pitch of a long table, and a run of equal steps has the exact closed form
// p0 + k * step. The linear read (quality 0) of a block at one constant frequency uses that:
// its vector forms, chosen at run time by the machine's instruction sets, compute a group
// of positions at once, find the one wrap a group can hold from a count of the steps left
// before it, and read the group's samples together; between wraps the lanes carry their
// positions from one group to the next. Their output is
// bit-identical to the scalar loop's (the same operations in the same order, no fused
// multiply-add). A block whose frequency changes steps its positions one after the other, as
// the scalar loop does, and reads them in groups.
//
// Threads: everything here runs on the audio thread, except the choice of a form (tests,
// benchmarks, before audio starts).
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "objects/interpolated_read.h"

namespace vek {

// What the loop carries from block to block.
struct OscilPhase {
  int64_t position = 0;  // 32.32 fixed point, in [0, length << 32]
  int64_t loopCount = 0;
  float loops = -1;  // the loop count at which the oscillator falls silent; -1: never
};

// What the vector loops keep from a block marked constant for the next one at the same
// frequency, table length and step per Hz: which loop the step allows and the group's offsets
// of that step, found once instead of every block (oscil_vector_loops.cpp fills and reads it;
// it holds for the instruction set that filled it).
struct OscilSteady {
  static constexpr int kMaxLanes = 16;
  int64_t target = 0;  // the instruction set that filled it; 0: empty
  uint32_t frequencyBits = 0;
  int32_t size = 0;
  double scale = 0;
  int64_t fixed = 0;  // the step in fixed-point units
  int loop = 0;  // 0: none at one step; 1: lanes that wrap (when no loop count runs out); 2: the run
  int32_t offsetLow[kMaxLanes] = {};
  int32_t offsetHigh[kMaxLanes] = {};
};

// One block: the table (`size` > 0 samples), the step per Hz (length / rate, in table samples)
// and the signals. A block marked `constant` has one frequency throughout, frequency[0], and
// no further frequency sample may be read; `steady`, when given, keeps what such a block's
// step decides for the next.
struct OscilBlock {
  const float* table;
  int32_t size;
  double scale;
  const float* frequency;
  float* out;
  int samples;
  bool constant = false;
  OscilSteady* steady = nullptr;
};

// Steps below this many fixed-point units (2^19 table samples) are added as integers; the sum
// stays far inside 64 bits.
inline constexpr double kFixedStepLimit = 0x1p51;

// A step in table samples as fixed point (|step| below the limit), rounded to the nearest unit
// (ties to even) by the adder: 1.5 * 2^52 + step lies in [2^52, 2^53), where doubles are the
// whole numbers, and its bits less those of 1.5 * 2^52 are the rounded step. Vector lanes do
// the same with the same result.
inline constexpr double kRoundingShift = 0x1.8p52;
inline constexpr int64_t kRoundingShiftBits = std::bit_cast<int64_t>(kRoundingShift);

inline int64_t fixedStep(double step) {
  return std::bit_cast<int64_t>(step + kRoundingShift) - kRoundingShiftBits;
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
    if (uint64_t(p) <= uint64_t(length)) return false;  // in [0, length]
    p = wrapFixed(p, length);
    return true;
  }
  if (!(step == step)) {
    p = 0;
    return false;
  }
  // The remainder of a finite step is exact and smaller than the length; its fraction of a
  // unit, if any, is dropped.
  const double r = std::fmod(step, double(length));
  p = std::isfinite(r) ? wrapFixed(p + int64_t(r), length) : 0;
  return true;
}

// The loop count that ends the sound, as a whole number; -1 when none can (endless, negative
// or fractional loops, or more than any count reaches).
inline int64_t stopCount(float loops) {
  if (!(loops >= 1 && loops < 0x1p62f) || loops != std::floor(loops)) return -1;
  return int64_t(loops);
}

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

// The scalar loop of the linear read.
void scalarLinearBlock(const OscilBlock& b, OscilPhase& phase);

// The vector forms of the linear block loop (oscil_vector_loops.cpp), at the widest
// instruction set the machine runs, or the one platform/vector_targets.h selects. False,
// with nothing done, for a block marked constant that only the sample-by-sample loop computes:
// that needs the frequency samples.
bool vectorLinearBlock(const OscilBlock& b, OscilPhase& phase);

// The linear block loop in the form in use: the vector forms, or the scalar loop where tests
// and benchmarks ask for it. False as vectorLinearBlock.
bool oscilLinearBlock(const OscilBlock& b, OscilPhase& phase);

// The forms of the linear loop, for tests and benchmarks (before audio starts): the scalar
// loop, or the vector loops at one of the vector targets (platform/vector_targets.h).
using OscilForm = int64_t;
inline constexpr OscilForm kScalarOscilForm = 0;
// Every form this machine runs: the vector targets, widest first, then the scalar loop.
std::vector<OscilForm> oscilForms();
// False, and no change, for a form the machine cannot run.
bool useOscilForm(OscilForm form);
OscilForm oscilForm();
const char* oscilFormName(OscilForm form);

}  // namespace vek
