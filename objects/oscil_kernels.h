#pragma once
// oscil's audio block loop: the position steps by frequency * length / rate per sample, wraps
// into [0, length] counting loops, and reads the table there. The linear read (quality 0) has
// vector forms, chosen once at run time by the machine's instruction sets, whose output is
// bit-identical to the scalar loop's (NaN samples in a table give NaN in both, though not
// always with the same payload).
//
// Each position is the previous one plus a rounded step, a chain of float additions that no
// vector can shorten in general. The scalar loop also waits on each read and tests each
// position. The vector forms keep only the chain: a bound on the steps that cannot leave the
// table, computed once per run between two wraps, replaces the per-sample test; the positions
// go into a short ring, and the reads follow a few groups behind, several samples at a time,
// with the same operations in the same order (and no fused multiply-add). For slow tones, where
// a binade [2^e, 2^(e+1)) holds many steps, those steps all add the same exact amount and a
// group of positions is computed at once; each is checked against the scalar rounding.
//
// Threads: everything here runs on the audio thread, except selectOscilKernel (tests,
// benchmarks, before audio starts).
#include <cmath>
#include <cstdint>

#include "objects/interpolated_read.h"

namespace vek {

// What the loop carries from block to block.
struct OscilPhase {
  float position = 0;
  int64_t loopCount = 0;
  float loops = -1;  // the loop count at which the oscillator falls silent; -1: never
};

// One block: the table (`size` > 0 samples), the step per Hz (length / rate) and the signals.
struct OscilBlock {
  const float* table;
  int32_t size;
  float scale;
  const float* frequency;
  float* out;
  int samples;
};

// Puts a position that left [0, length] back by whole lengths, as p - floor(p / L) L; where
// that formula cannot (huge values) the exact remainder, and 0 for NaN and infinities.
float wrapIntoTable(float p, float length);

// oscil's wrap: true when it counts a loop (NaN restarts at 0 without counting one).
inline bool wrapCounting(float& p, float length) {
  const bool counts = p == p;
  p = wrapIntoTable(p, length);
  return counts;
}

// The block loop for any reader. The position stays in a register while it stays in the table;
// the wrap, which calls out, is taken out of the sample loop. When the last loop ends, the rest
// of the block is silent.
template <class Read>
void oscilBlock(const Read& read, const OscilBlock& b, OscilPhase& phase) {
  const float* table = b.table;
  const float* frequency = b.frequency;
  float* out = b.out;
  const int32_t n = b.size;
  const int samples = b.samples;
  const float length = float(n);
  const float scale = b.scale;
  float p = phase.position;
  int i = 0;
  while (i < samples) {
    for (; i < samples; ++i) {
      p += frequency[i] * scale;
      if (!(p >= 0 && p <= length)) break;
      out[i] = read(table, n, tablePoint(p, n));
    }
    if (i == samples) break;
    if (wrapCounting(p, length) && double(++phase.loopCount) == double(phase.loops)) {
      for (; i < samples; ++i)
        out[i] = 0;
      break;
    }
    out[i] = read(table, n, tablePoint(p, n));
    ++i;
  }
  phase.position = p;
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
