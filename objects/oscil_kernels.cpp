#include "objects/oscil_kernels.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>

#include "objects/oscil_kernel_loop.h"
#endif

namespace vek {

int64_t stopCount(float loops) {
  if (!(loops >= 1 && loops < 0x1p62f) || loops != std::floor(loops)) return -1;
  return int64_t(loops);
}

void scalarLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  oscilBlock(LinearRead(), b, phase);
}

#if defined(__x86_64__)

bool avx2LinearBlock(const OscilBlock& b, OscilPhase& phase);  // oscil_kernels_avx2.cpp

namespace {

// Four samples at a time with the base instruction set of x86-64.
struct Sse2Lanes {
  static constexpr int kWidth = 4;

  // Whether every frequency has the bits of the first.
  static bool constant(const float* frequency, int samples) {
    const __m128i first = _mm_set1_epi32(bitsOf(frequency[0]));
    __m128i differ = _mm_setzero_si128();
    int i = 0;
    for (; i + kWidth <= samples; i += kWidth)
      differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(at(frequency, i)), first));
    bool same = _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xffff;
    for (; i < samples; ++i)
      same = same && bitsOf(frequency[i]) == bitsOf(frequency[0]);
    return same;
  }

  // steps[k] = fixedStep(frequency[k] * scale) for k < count, as the scalar steps round them;
  // false when one of them is not below the limit (or not a number).
  static bool steps(const float* frequency, int count, double scale, int64_t* steps) {
    const __m128d factor = _mm_set1_pd(scale), shift = _mm_set1_pd(kRoundingShift);
    const __m128d limit = _mm_set1_pd(kFixedStepLimit), magnitude = _mm_set1_pd(-0.0);
    const __m128i shiftBits = _mm_set1_epi64x(kRoundingShiftBits);
    __m128d inside = _mm_castsi128_pd(_mm_set1_epi32(-1));
    int k = 0;
    for (; k + 2 <= count; k += 2) {
      const __m128 two = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(frequency + k)));
      const __m128d step = _mm_mul_pd(_mm_cvtps_pd(two), factor);
      inside = _mm_and_pd(inside, _mm_cmplt_pd(_mm_andnot_pd(magnitude, step), limit));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(steps + k),
                       _mm_sub_epi64(_mm_castpd_si128(_mm_add_pd(step, shift)), shiftBits));
    }
    bool all = _mm_movemask_pd(inside) == 3;
    for (; k < count; ++k) {
      const double step = double(frequency[k]) * scale;
      all = all && std::fabs(step) < kFixedStepLimit;
      steps[k] = fixedStep(step);
    }
    return all;
  }

  // Linear reads of kWidth fixed positions: those of a group p + (j + 1) step (the step and
  // what a wrap subtracts are given for these), or positions stored one after the other.
  class Group {
   public:
    Group(const float* table, int32_t n, int64_t step = 0, int64_t wrapBy = 0)
        : table_(table),
          size_(_mm_set1_epi32(n)),
          last_(_mm_set1_epi32(n - 1)),
          beforeLast_(_mm_set1_epi32(n - 2)),
          first_(_mm_set1_ps(table[0])),
          wrapBy_(_mm_set1_epi32(int32_t(wrapBy >> kFixedFractionBits))) {
      alignas(16) int32_t low[kWidth], high[kWidth];
      for (int j = 0; j < kWidth; ++j) {
        const int64_t offset = (j + 1) * step;
        low[j] = int32_t(uint32_t(offset));
        high[j] = int32_t(offset >> kFixedFractionBits);
      }
      offsetLow_ = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
      offsetHigh_ = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
      const int64_t groupStep = kWidth * step;
      groupLow_ = _mm_set1_epi32(int32_t(uint32_t(groupStep)));
      groupHigh_ = _mm_set1_epi32(int32_t(groupStep >> kFixedFractionBits));
    }

    // The lanes from wrapLane on lie past the wrap.
    void operator()(int64_t p, int wrapLane, float* out) const {
      const auto [low, at] = lanesAt(p);
      const __m128i wrapped =
          _mm_cmpgt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(wrapLane - 1));
      const __m128i i = _mm_sub_epi32(at, _mm_and_si128(wrapped, wrapBy_));
      // Most groups across a wrap reach neither the last sample nor the end: only those that
      // do need the careful read.
      const __m128i atEnd = _mm_cmpgt_epi32(i, beforeLast_);
      if (_mm_movemask_epi8(atEnd) == 0)
        read<false>(low, i, out);
      else
        read<true>(low, i, out);
    }

    // The positions of a group's lanes, low and high words.
    struct Positions {
      __m128i low, i;
    };
    // The positions p + (j + 1) step of a group from its start p.
    Positions lanesAt(int64_t p) const {
      Positions lanes;
      const __m128i startLow = _mm_set1_epi32(int32_t(uint32_t(p)));
      lanes.low = _mm_add_epi32(startLow, offsetLow_);
      lanes.i = _mm_sub_epi32(
          _mm_add_epi32(_mm_set1_epi32(int32_t(p >> kFixedFractionBits)), offsetHigh_),
          carry(startLow, lanes.low));
      return lanes;
    }
    // On to the next group: kWidth steps further, the carry out of the low words added to
    // the high ones.
    void advance(Positions& lanes) const {
      const __m128i low = _mm_add_epi32(lanes.low, groupLow_);
      lanes.i = _mm_sub_epi32(_mm_add_epi32(lanes.i, groupHigh_), carry(lanes.low, low));
      lanes.low = low;
    }

    // A group without a wrap whose every index lies below the table's last.
    void inside(const Positions& lanes, float* out) const { read<false>(lanes.low, lanes.i, out); }

    // Reads at the lanes' positions after moving those that a positive step took past the
    // end a length back. A lane at the end itself moves to 0, where it reads the same sample,
    // and goes on from there to the same positions, so that every index lies below n. Only a
    // group that reads the last sample, whose pair has the first for its second, is read
    // carefully, so rarely that the branch costs nothing.
    void readUp(Positions& lanes, float* out) const {
      lanes.i = _mm_sub_epi32(lanes.i, _mm_and_si128(_mm_cmpgt_epi32(lanes.i, last_), size_));
      readAtLanes(lanes, out);
    }
    // The same for a negative step, which takes lanes below 0: those a length on.
    void readDown(Positions& lanes, float* out) const {
      const __m128i below = _mm_cmpgt_epi32(_mm_setzero_si128(), lanes.i);
      lanes.i = _mm_add_epi32(lanes.i, _mm_and_si128(below, size_));
      readAtLanes(lanes, out);
    }

    void stored(const int64_t* positions, float* out) const {
      const __m128 a = _mm_load_ps(reinterpret_cast<const float*>(positions));
      const __m128 b = _mm_load_ps(reinterpret_cast<const float*>(positions + 2));
      read<true>(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                 _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), out);
    }

   private:
    void readAtLanes(const Positions& lanes, float* out) const {
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(lanes.i, last_)) == 0)
        read<false>(lanes.low, lanes.i, out);
      else
        read<true>(lanes.low, lanes.i, out);
    }

    // -1 where adding to `before` carried out of the low words, that is where the sum `after`
    // is below it, compared unsigned.
    static __m128i carry(__m128i before, __m128i after) {
      const __m128i sign = _mm_set1_epi32(INT32_MIN);
      return _mm_cmpgt_epi32(_mm_xor_si128(before, sign), _mm_xor_si128(after, sign));
    }

    // Reads at the positions whose low words are `low` and high words `i`: the high words are
    // whole samples, the low words' top 24 bits the fraction, as fixedPoint takes them. The
    // two samples of each come in one 64-bit load; a careful read takes the index of the
    // table's end as 0, and the last sample's pair from one before with index 0 after it.
    template <bool Careful>
    void read(__m128i low, __m128i i, float* out) const {
      const __m128 frac =
          _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(low, 8)), _mm_set1_ps(0x1p-24f));
      __m128i atLast = _mm_setzero_si128(), pair = i;
      if constexpr (Careful) {
        i = _mm_sub_epi32(i, _mm_and_si128(_mm_cmpgt_epi32(i, last_), size_));
        atLast = _mm_cmpeq_epi32(i, last_);
        pair = _mm_add_epi32(i, atLast);
      }
      // The indices come over in 64-bit pieces, two at a time.
      const uint64_t i01 = uint64_t(_mm_cvtsi128_si64(pair));
      const uint64_t i23 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pair, pair)));
      const __m128i q0 = pairAt(i01), q1 = pairAt(i01 >> 32), q2 = pairAt(i23),
                    q3 = pairAt(i23 >> 32);
      const __m128 lo = _mm_castsi128_ps(_mm_unpacklo_epi64(q0, q1));
      const __m128 hi = _mm_castsi128_ps(_mm_unpacklo_epi64(q2, q3));
      __m128 here = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
      __m128 next = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
      if constexpr (Careful) {
        const __m128 last = _mm_castsi128_ps(atLast);
        here = select(last, next, here);
        next = select(last, first_, next);
      }
      const __m128 mixed =
          _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1), frac), here), _mm_mul_ps(frac, next));
      _mm_storeu_ps(out, select(_mm_cmpeq_ps(frac, _mm_setzero_ps()), here, mixed));
    }

    // The samples at i and i + 1; i sits in the low 32 bits.
    __m128i pairAt(uint64_t i) const { return _mm_loadl_epi64(at(table_, int32_t(uint32_t(i)))); }
    static __m128 select(__m128 mask, __m128 yes, __m128 no) {
      return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
    }

    const float* table_;
    __m128i size_, last_, beforeLast_;
    __m128 first_;
    __m128i wrapBy_;
    __m128i offsetLow_, offsetHigh_;
    __m128i groupLow_, groupHigh_;
  };

 private:
  static int32_t bitsOf(float v) {
    int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  }
  static const __m128i* at(const float* p, int32_t i) {
    return reinterpret_cast<const __m128i*>(p + i);
  }
};

bool sse2LinearBlock(const OscilBlock& b, OscilPhase& phase) {
  return fastLinearBlock<Sse2Lanes>(b, phase);
}

}  // namespace

#endif

namespace {

using Kernel = bool (*)(const OscilBlock&, OscilPhase&);

// The scalar loop reads every frequency sample.
bool scalarKernel(const OscilBlock& b, OscilPhase& phase) {
  if (b.constant) return false;
  scalarLinearBlock(b, phase);
  return true;
}

bool machineRuns(OscilKernel kernel) {
  switch (kernel) {
    case OscilKernel::scalar:
      return true;
#if defined(__x86_64__)
    case OscilKernel::sse2:
      return true;
    case OscilKernel::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
    default:
      return false;
#endif
  }
  return false;
}

Kernel kernelOf(OscilKernel kernel) {
  switch (kernel) {
#if defined(__x86_64__)
    case OscilKernel::sse2:
      return sse2LinearBlock;
    case OscilKernel::avx2:
      return avx2LinearBlock;
#endif
    default:
      return scalarKernel;
  }
}

OscilKernel widest() {
  for (OscilKernel k : {OscilKernel::avx2, OscilKernel::sse2})
    if (machineRuns(k)) return k;
  return OscilKernel::scalar;
}

std::atomic<OscilKernel> selected{widest()};
std::atomic<Kernel> active{kernelOf(selected.load())};

}  // namespace

bool oscilLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  return active.load(std::memory_order_relaxed)(b, phase);
}

OscilKernel oscilKernel() {
  return selected.load();
}

bool selectOscilKernel(OscilKernel kernel) {
  if (!machineRuns(kernel)) return false;
  selected.store(kernel);
  active.store(kernelOf(kernel));
  return true;
}

const char* oscilKernelName(OscilKernel kernel) {
  switch (kernel) {
    case OscilKernel::sse2:
      return "sse2";
    case OscilKernel::avx2:
      return "avx2";
    default:
      return "scalar";
  }
}

}  // namespace vek
