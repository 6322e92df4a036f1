// The AVX2 form of oscil's linear block loop. Only this file is compiled for AVX2 (never with
// FMA: the products and sums must round as the scalar loop's do), and it is only called where
// the machine runs AVX2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "objects/oscil_kernels.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif

#include "objects/oscil_kernel_loop.h"

namespace vek {
namespace {

struct Avx2Lanes {
  static constexpr int kWidth = 8;

  static bool constant(const float* frequency, int samples) {
    int32_t firstBits;
    std::memcpy(&firstBits, frequency, sizeof firstBits);
    const __m256i first = _mm256_set1_epi32(firstBits);
    __m256i differ = _mm256_setzero_si256();
    auto differs = [&](int at) { return _mm256_xor_si256(load(frequency + at), first); };
    int i = 0;
    for (; i + 4 * kWidth <= samples; i += 4 * kWidth)  // four loads to a test of the loop
      differ = _mm256_or_si256(
          differ,
          _mm256_or_si256(_mm256_or_si256(differs(i), differs(i + kWidth)),
                          _mm256_or_si256(differs(i + 2 * kWidth), differs(i + 3 * kWidth))));
    for (; i + kWidth <= samples; i += kWidth)
      differ = _mm256_or_si256(differ, differs(i));
    bool same = _mm256_testz_si256(differ, differ);
    for (; i < samples; ++i)
      same = same && std::memcmp(frequency + i, frequency, sizeof(float)) == 0;
    return same;
  }

  // As Sse2Lanes::steps, four at a time.
  static bool steps(const float* frequency, int count, double scale, int64_t* steps) {
    const __m256d factor = _mm256_set1_pd(scale), shift = _mm256_set1_pd(kRoundingShift);
    const __m256d limit = _mm256_set1_pd(kFixedStepLimit), magnitude = _mm256_set1_pd(-0.0);
    const __m256i shiftBits = _mm256_set1_epi64x(kRoundingShiftBits);
    __m256d inside = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
    int k = 0;
    for (; k + 4 <= count; k += 4) {
      const __m256d step = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(frequency + k)), factor);
      inside = _mm256_and_pd(inside,
                             _mm256_cmp_pd(_mm256_andnot_pd(magnitude, step), limit, _CMP_LT_OQ));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(steps + k),
          _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(step, shift)), shiftBits));
    }
    bool all = _mm256_movemask_pd(inside) == 15;
    for (; k < count; ++k) {
      const double step = double(frequency[k]) * scale;
      all = all && std::fabs(step) < kFixedStepLimit;
      steps[k] = fixedStep(step);
    }
    return all;
  }

  // As Sse2Lanes::Group, eight at a time.
  class Group {
   public:
    Group(const float* table, int32_t n, int64_t step = 0, int64_t wrapBy = 0)
        : table_(table),
          size_(_mm256_set1_epi32(n)),
          last_(_mm256_set1_epi32(n - 1)),
          beforeLast_(_mm256_set1_epi32(n - 2)),
          first_(_mm256_set1_ps(table[0])),
          wrapBy_(_mm256_set1_epi32(int32_t(wrapBy >> kFixedFractionBits))) {
      alignas(32) int32_t low[kWidth], high[kWidth];
      for (int j = 0; j < kWidth; ++j) {
        const int64_t offset = (j + 1) * step;
        low[j] = int32_t(uint32_t(offset));
        high[j] = int32_t(offset >> kFixedFractionBits);
      }
      offsetLow_ = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
      offsetHigh_ = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
      const int64_t groupStep = kWidth * step;
      groupLow_ = _mm256_set1_epi32(int32_t(uint32_t(groupStep)));
      groupHighAndCarry_ = _mm256_set1_epi32(int32_t(groupStep >> kFixedFractionBits) + 1);
    }

    // The positions of a group's lanes, low and high words.
    struct Positions {
      __m256i low, i;
    };
    // The positions p + (j + 1) step of a group from its start p.
    Positions lanesAt(int64_t p) const {
      Positions lanes;
      const __m256i startLow = _mm256_set1_epi32(int32_t(uint32_t(p)));
      lanes.low = _mm256_add_epi32(startLow, offsetLow_);
      // A carry out of the low words: low < startLow unsigned, that is max(low, start) != low.
      const __m256i carry =
          _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(lanes.low, startLow), lanes.low),
                           _mm256_set1_epi32(-1));
      lanes.i = _mm256_sub_epi32(
          _mm256_add_epi32(_mm256_set1_epi32(int32_t(p >> kFixedFractionBits)), offsetHigh_),
          carry);
      return lanes;
    }
    // On to the next group: kWidth steps further, the carry out of the low words added to
    // the high ones.
    void advance(Positions& lanes) const {
      const __m256i low = _mm256_add_epi32(lanes.low, groupLow_);
      // No carry where max(low, old low) is low: -1 there, which takes back the carry added
      // in groupHighAndCarry_.
      const __m256i noCarry = _mm256_cmpeq_epi32(_mm256_max_epu32(low, lanes.low), low);
      lanes.i = _mm256_add_epi32(_mm256_add_epi32(lanes.i, groupHighAndCarry_), noCarry);
      lanes.low = low;
    }

    void operator()(int64_t p, int wrapLane, float* out) const {
      const auto [low, at] = lanesAt(p);
      const __m256i wrapped = _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                 _mm256_set1_epi32(wrapLane - 1));
      const __m256i i = _mm256_sub_epi32(at, _mm256_and_si256(wrapped, wrapBy_));
      // Most groups across a wrap reach neither the last sample nor the end: only those that
      // do need the careful read.
      const __m256i atEnd = _mm256_cmpgt_epi32(i, beforeLast_);
      if (_mm256_testz_si256(atEnd, atEnd))
        read<false>(low, i, out);
      else
        read<true>(low, i, out);
    }

    // A group without a wrap whose every index lies below the table's last.
    void inside(const Positions& lanes, float* out) const { read<false>(lanes.low, lanes.i, out); }

    // Reads at the lanes' positions after moving those that a positive step took past the
    // end a length back. A lane at the end itself moves to 0, where it reads the same sample,
    // and goes on from there to the same positions, so that every index lies below n. Only a
    // group that reads the last sample, whose pair has the first for its second, is read
    // carefully, so rarely that the branch costs nothing.
    void readUp(Positions& lanes, float* out) const {
      lanes.i =
          _mm256_sub_epi32(lanes.i, _mm256_and_si256(_mm256_cmpgt_epi32(lanes.i, last_), size_));
      readAtLanes(lanes, out);
    }
    // The same for a negative step, which takes lanes below 0: those a length on.
    void readDown(Positions& lanes, float* out) const {
      const __m256i below = _mm256_cmpgt_epi32(_mm256_setzero_si256(), lanes.i);
      lanes.i = _mm256_add_epi32(lanes.i, _mm256_and_si256(below, size_));
      readAtLanes(lanes, out);
    }

    void stored(const int64_t* positions, float* out) const {
      const __m256 a = _mm256_load_ps(reinterpret_cast<const float*>(positions));
      const __m256 b = _mm256_load_ps(reinterpret_cast<const float*>(positions + 4));
      read<true>(inOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                 inOrder(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), out);
    }

   private:
    void readAtLanes(const Positions& lanes, float* out) const {
      const __m256i atLast = _mm256_cmpeq_epi32(lanes.i, last_);
      if (_mm256_testz_si256(atLast, atLast))
        read<false>(lanes.low, lanes.i, out);
      else
        read<true>(lanes.low, lanes.i, out);
    }

    // Reads at the positions whose low words are `low` and high words `i`. A careful read
    // takes the index of the table's end as 0, and the last sample's pair from one before.
    template <bool Careful>
    void read(__m256i low, __m256i i, float* out) const {
      const __m256 frac =
          _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(low, 8)), _mm256_set1_ps(0x1p-24f));
      __m256i atLast = _mm256_setzero_si256(), pair = i;
      if constexpr (Careful) {
        i = _mm256_sub_epi32(i, _mm256_and_si256(_mm256_cmpgt_epi32(i, last_), size_));
        atLast = _mm256_cmpeq_epi32(i, last_);
        pair = _mm256_add_epi32(i, atLast);
      }
      // The indices come over through memory, and each pair comes in as a broadcast load,
      // which takes no shuffle: the shuffle unit, the loop's narrowest, is left for the two
      // shuffles below. The empty asm tells the compiler that the indices must go through
      // memory, so that it does not take each out of the vector by an extract instead. Pairs
      // 0, 1 | 4, 5 are blended into `a`, 2, 3 | 6, 7 into `b`, so that the shuffles give the
      // samples in order.
      alignas(32) int32_t at[kWidth];
      _mm256_store_si256(reinterpret_cast<__m256i*>(at), pair);
      asm("" : "+m"(at));
      const __m256 a = pairsAt(at[0], at[1], at[4], at[5]);
      const __m256 b = pairsAt(at[2], at[3], at[6], at[7]);
      __m256 here = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      __m256 next = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      if constexpr (Careful) {
        const __m256 last = _mm256_castsi256_ps(atLast);
        here = _mm256_blendv_ps(here, next, last);
        next = _mm256_blendv_ps(next, first_, last);
      }
      const __m256 mixed = _mm256_add_ps(
          _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1), frac), here), _mm256_mul_ps(frac, next));
      const __m256 exact = _mm256_cmp_ps(frac, _mm256_setzero_ps(), _CMP_EQ_OQ);
      _mm256_storeu_ps(out, _mm256_blendv_ps(mixed, here, exact));
    }

    // Words shuffled out of stored positions come as those of positions 0, 1, 4, 5 | 2, 3, 6, 7
    // in the two halves: in order again.
    static __m256i inOrder(__m256 words) {
      return _mm256_permute4x64_epi64(_mm256_castps_si256(words), _MM_SHUFFLE(3, 1, 2, 0));
    }

    // The samples at i, i + 1, j, j + 1 | k, k + 1, l, l + 1.
    __m256 pairsAt(int32_t i, int32_t j, int32_t k, int32_t l) const {
      const __m256 low = _mm256_blend_ps(pairAt(i), pairAt(j), 0x0c);
      const __m256 high = _mm256_blend_ps(pairAt(k), pairAt(l), 0xc0);
      return _mm256_blend_ps(low, high, 0xf0);
    }
    // The samples at i and i + 1 in every 64-bit lane.
    __m256 pairAt(int32_t i) const {
      double pair;
      std::memcpy(&pair, table_ + i, sizeof pair);
      return _mm256_castpd_ps(_mm256_set1_pd(pair));
    }

    const float* table_;
    __m256i size_, last_, beforeLast_;
    __m256 first_;
    __m256i wrapBy_;
    __m256i offsetLow_, offsetHigh_;
    __m256i groupLow_, groupHighAndCarry_;
  };

 private:
  static __m256i load(const float* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
};

}  // namespace

bool avx2LinearBlock(const OscilBlock& b, OscilPhase& phase) {
  return fastLinearBlock<Avx2Lanes>(b, phase);
}

}  // namespace vek

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
