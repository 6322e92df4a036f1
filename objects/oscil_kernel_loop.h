#pragma once
// The vector forms of oscil's linear block loop, over a lane type that computes and reads
// Lanes::kWidth samples at once (see oscil_kernels.h for the idea). One file
// per instruction set includes this, each compiled for its own target. Everything here
// therefore lives in an unnamed namespace and uses nothing but intrinsics and the headers
// below: include it only after those, so that no inline function of theirs is compiled for a
// wider target than its callers expect.
#include <cmath>
#include <cstdint>

#include "objects/oscil_kernels.h"

namespace vek {

// The scalar loop (oscil_kernels.cpp): blocks the vector loops do not take.
void scalarLinearBlock(const OscilBlock& b, OscilPhase& phase);

namespace {

// How many steps of `step` from p in [0, length] stay in it, at most `most`.
inline int64_t stepsInside(int64_t p, int64_t step, int64_t length, int64_t most) {
  if (step == 0) return most;
  const int64_t steps = step > 0 ? (length - p) / step : p / -step;
  return steps < most ? steps : most;
}

// Where `steps` steps of `step` take p in [0, length], wrapped as the scalar loop wraps (into
// (0, length] going up, [0, length) going down), and the wraps on the way: the closed form of
// that loop, in 128 bits, so that no table length or block size overflows it.
struct Advance {
  int64_t position;
  int64_t wraps;
};
inline Advance advanced(int64_t p, int64_t step, int32_t n, int64_t steps) {
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const __int128 end = __int128(p) + __int128(step) * steps;
  // Whole lengths in x >= 0: its whole samples divided by n, in 32 bits where they fit.
  auto lengthsIn = [n](__int128 x) {
    const uint64_t whole = uint64_t(x >> kFixedFractionBits);
    return int64_t(whole <= UINT32_MAX ? uint32_t(whole) / uint32_t(n) : whole / uint64_t(n));
  };
  if (end > length) {
    const int64_t wraps = lengthsIn(end - 1);
    return {int64_t(end - __int128(wraps) * length), wraps};
  }
  if (end < 0) {
    const int64_t wraps = lengthsIn(length - 1 - end);
    return {int64_t(end + __int128(wraps) * length), wraps};
  }
  return {int64_t(end), 0};
}

// The largest table whose lanes' whole samples, from -n to 2n on the way, fit in 32 bits.
constexpr int32_t kLargestLaneTable = (1 << 30) - 1;

// A block at the one fixed-point `step`, with kWidth |step| <= length, that wraps often and in
// which no loop count runs out. Each lane carries the position of every kWidth-th sample and
// wraps it on its own, so that every group is alike and the loop has no branch to mispredict
// at the wraps: the lanes start at p + (j + 1) step and move on by kWidth steps a group (see
// Lanes::Group::readUp). The samples of a last partial group step one by one; the end position
// and the loops counted are those of the closed form.
template <class Lanes>
void wrappingLanesRun(const OscilBlock& b, OscilPhase& phase, int64_t step, Advance end) {
  constexpr int kWidth = Lanes::kWidth;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int whole = samples - samples % kWidth;
  const typename Lanes::Group group(b.table, n, step);
  float* const out = b.out;
  // Lanes start at most kWidth steps from p: at most a length past the end, which one wrap
  // takes back, once p at the end itself starts as 0, which reads the same.
  const int64_t length = int64_t(n) << kFixedFractionBits;
  typename Lanes::Group::Positions lanes =
      group.lanesAt(phase.position == length ? 0 : phase.position);
  if (step >= 0) {
    for (int i = 0; i < whole; i += kWidth) {
      group.readUp(lanes, out + i);
      group.advance(lanes);
    }
  } else {
    for (int i = 0; i < whole; i += kWidth) {
      group.readDown(lanes, out + i);
      group.advance(lanes);
    }
  }
  if (whole < samples) {
    int64_t p = advanced(phase.position, step, n, whole).position;
    const LinearRead read;
    for (int i = whole; i < samples; ++i) {
      p += step;
      if (!(p >= 0 && p <= length)) p -= step > 0 ? length : -length;
      out[i] = read(b.table, n, fixedPoint(p, n));
    }
  }
  phase.position = end.position;
  phase.loopCount += end.wraps;
}

// A block whose every step is the fixed-point `step`, with kWidth |step| <= length, so that a
// group of kWidth samples holds at most one wrap. Lanes::Group computes the group's positions
// p + (j + 1) step from its start p, moves those from the wrapping sample on by one length, and
// reads them; the scalar tail does the same one sample at a time.
template <class Lanes>
void constantLinearRun(const OscilBlock& b, OscilPhase& phase, int64_t step) {
  constexpr int kWidth = Lanes::kWidth;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const int64_t wrapBy = step > 0 ? length : -length;  // what a wrap subtracts
  const int64_t stopAt = stopCount(phase.loops);
  const typename Lanes::Group group(b.table, n, step, wrapBy);
  float* const out = b.out;
  int64_t p = phase.position;
  int64_t count = phase.loopCount;
  // The first sample whose step leaves the table.
  int64_t wrapAt = stepsInside(p, step, length, samples);
  // From a wrapped position the next wrap comes after `perLength` whole steps in a length, or
  // one fewer: told by a product, as a division per wrap would cost more than the samples.
  const int64_t magnitude = step > 0 ? step : -step;
  const int64_t perLength = magnitude > 0 ? length / magnitude : 0;
  const int64_t lengthSteps = perLength * magnitude;
  auto stepsAfterWrap = [&](int64_t at) {
    const bool whole = step > 0 ? at + lengthSteps <= length : at >= lengthSteps;
    return whole ? perLength : perLength - 1;
  };
  // A group's highest position, from its start p; positions below belowLast index samples
  // before the last.
  const int64_t highestOffset = step > 0 ? kWidth * step : step;
  const int64_t belowLast = int64_t(n - 1) << kFixedFractionBits;
  auto stop = [&](int64_t from, int64_t at) {
    for (int64_t k = from; k < samples; ++k)
      out[k] = 0;
    phase.position = at;
    phase.loopCount = count;
  };
  int i = 0;
  while (i + kWidth <= samples) {
    // The groups before the next wrap, in a loop of their own that knows of no wrap. A
    // stretch of those whose indices all lie below the last needs no care for the table's end
    // either, and keeps its positions in the lanes from one group to the next.
    const int64_t clearEnd = wrapAt < samples ? wrapAt : samples;
    while (i + kWidth <= clearEnd) {
      if (p + highestOffset >= belowLast) {
        group(p, kWidth, out + i);
        i += kWidth;
        p += kWidth * step;
        continue;
      }
      typename Lanes::Group::Positions lanes = group.lanesAt(p);
      do {
        group.inside(lanes, out + i);
        group.advance(lanes);
        i += kWidth;
        p += kWidth * step;
      } while (i + kWidth <= clearEnd && p + highestOffset < belowLast);
    }
    if (i + kWidth > samples) break;
    const int wrapLane = int(wrapAt - i);
    group(p, wrapLane, out + i);
    i += kWidth;
    p += kWidth * step - wrapBy;
    const int64_t atWrap = p - (kWidth - 1 - wrapLane) * step;
    if (++count == stopAt) return stop(wrapAt, atWrap);
    wrapAt += 1 + stepsAfterWrap(atWrap);
  }
  const LinearRead read;
  for (; i < samples; ++i) {
    p += step;
    if (!(p >= 0 && p <= length)) {
      p -= wrapBy;
      if (++count == stopAt) return stop(i, p);
    }
    out[i] = read(b.table, n, fixedPoint(p, n));
  }
  phase.position = p;
  phase.loopCount = count;
}

// Any other block: the steps are rounded several at a time, the positions follow one another
// through them, a chain no vector can shorten, into a short store, and the reads take them
// kWidth at a time. The
// frequencies of a part are all read before its samples are written, so that the output may be
// the frequency buffer itself.
template <class Lanes>
void changingLinearRun(const OscilBlock& b, OscilPhase& phase) {
  constexpr int kWidth = Lanes::kWidth, kPart = 64;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const double scale = b.scale * kFixedOne;
  const int64_t stopAt = stopCount(phase.loops);
  const typename Lanes::Group group(b.table, n);
  const float* const frequency = b.frequency;
  float* const out = b.out;
  alignas(32) int64_t steps[kPart], positions[kPart];
  int64_t p = phase.position;
  int64_t count = phase.loopCount;
  int end = samples;  // silence from here on
  for (int i = 0; i < end; i += kPart) {
    const int part = samples - i < kPart ? samples - i : kPart;
    int k = 0;
    if (Lanes::steps(frequency + i, part, scale, steps)) {
      // Steps inside the limit: a wrap is all stepCounting would do.
      for (; k < part; ++k) {
        p += steps[k];
        if (uint64_t(p) > uint64_t(length)) {
          p = wrapFixed(p, length);
          if (++count == stopAt) {
            end = i + k;
            break;
          }
        }
        positions[k] = p;
      }
    } else {
      for (; k < part; ++k) {
        if (stepCounting(p, double(frequency[i + k]) * scale, length) && ++count == stopAt) {
          end = i + k;
          break;
        }
        positions[k] = p;
      }
    }
    int g = 0;
    for (; g + kWidth <= k; g += kWidth)
      group.stored(positions + g, out + i + g);
    if (g < k) {  // a last part group, padded with position 0
      alignas(32) int64_t last[kWidth] = {};
      float values[kWidth];
      for (int j = 0; j < k - g; ++j)
        last[j] = positions[g + j];
      group.stored(last, values);
      for (int j = 0; j < k - g; ++j)
        out[i + g + j] = values[j];
    }
  }
  for (int k = end; k < samples; ++k)
    out[k] = 0;
  phase.position = p;
  phase.loopCount = count;
}

// A step that wraps every this many samples or more often makes a block one for
// wrappingLanesRun: there the branches of constantLinearRun, taken at every wrap, cost more
// than wrapping every group.
constexpr int kWrapsOftenEvery = 64;

// The linear block loop over Lanes: blocks at one frequency whose groups hold at most one wrap,
// from a position inside the table, go to wrappingLanesRun when they wrap often (and the lanes
// can carry the table and no loop count runs out), else to constantLinearRun; all others to
// changingLinearRun; tables of one sample (the reads load pairs) to the scalar loop. A block
// marked constant skips the test of its frequencies, and is left undone (false) where it
// would need them.
template <class Lanes>
bool fastLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  if (b.samples < 1) return true;
  const int64_t length = int64_t(b.size) << kFixedFractionBits;
  const double step = double(b.frequency[0]) * (b.scale * kFixedOne);
  if (b.size >= 2 && std::fabs(step) * Lanes::kWidth <= double(length) && phase.position >= 0 &&
      phase.position <= length && (b.constant || Lanes::constant(b.frequency, b.samples))) {
    const int64_t fixed = fixedStep(step);
    if (fixed <= length / Lanes::kWidth && -fixed <= length / Lanes::kWidth) {
      const int64_t magnitude = fixed < 0 ? -fixed : fixed;
      if (magnitude >= length / kWrapsOftenEvery && b.size <= kLargestLaneTable) {
        const Advance end = advanced(phase.position, fixed, b.size, b.samples);
        const int64_t stopAt = stopCount(phase.loops);
        if (!(stopAt > phase.loopCount && stopAt - phase.loopCount <= end.wraps)) {
          wrappingLanesRun<Lanes>(b, phase, fixed, end);
          return true;
        }
      }
      constantLinearRun<Lanes>(b, phase, fixed);
      return true;
    }
  }
  if (b.constant) return false;
  if (b.size < 2)
    scalarLinearBlock(b, phase);
  else
    changingLinearRun<Lanes>(b, phase);
  return true;
}

}  // namespace
}  // namespace vek
