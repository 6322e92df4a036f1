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

  static StepRange scan(const float* frequency, int samples, float scale) {
    int32_t firstBits;
    std::memcpy(&firstBits, frequency, sizeof firstBits);
    const __m256i first = _mm256_set1_epi32(firstBits);
    __m256i differ = _mm256_setzero_si256();
    int i = 0;
    for (; i + kWidth <= samples; i += kWidth)
      differ = _mm256_or_si256(differ, _mm256_xor_si256(load(frequency + i), first));
    bool constant = _mm256_testz_si256(differ, differ);
    for (; i < samples; ++i)
      constant = constant && std::memcmp(frequency + i, frequency, sizeof(float)) == 0;
    if (constant) return StepRange::of(frequency[0] * scale, frequency[0] * scale);
    __m256 low = _mm256_set1_ps(frequency[0]), high = low, unordered = _mm256_setzero_ps();
    for (i = 0; i + kWidth <= samples; i += kWidth) {
      const __m256 f = _mm256_loadu_ps(frequency + i);
      low = _mm256_min_ps(low, f);
      high = _mm256_max_ps(high, f);
      unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(f, f, _CMP_UNORD_Q));
    }
    float lows[kWidth], highs[kWidth];
    _mm256_storeu_ps(lows, low);
    _mm256_storeu_ps(highs, high);
    return finishScan(frequency, i, samples, scale, lows, highs,
                      _mm256_movemask_ps(unordered) != 0);
  }

  // As Sse2Lanes::Ramp and rampSteps, eight at a time.
  struct Ramp {
    __m256 ahead, behind;
  };
  static Ramp ramp(float exact) {
    const __m256 r = _mm256_set1_ps(exact);
    return {_mm256_mul_ps(_mm256_setr_ps(1, 2, 3, 4, 5, 6, 7, 8), r),
            _mm256_mul_ps(_mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7), r)};
  }
  static bool rampSteps(float p, const Ramp& ramp, float step, float* group) {
    const __m256 from = _mm256_set1_ps(p);
    const __m256 ahead = _mm256_add_ps(from, ramp.ahead);
    const __m256 rounded = _mm256_add_ps(_mm256_add_ps(from, ramp.behind), _mm256_set1_ps(step));
    _mm256_store_ps(group, ahead);
    const __m256i same =
        _mm256_cmpeq_epi32(_mm256_castps_si256(ahead), _mm256_castps_si256(rounded));
    return _mm256_movemask_epi8(same) == -1;
  }

  // As Sse2Lanes::Reader, eight at a time.
  class Reader {
   public:
    Reader(const float* table, int32_t n)
        : table_(table),
          size_(_mm256_set1_epi32(n)),
          last_(_mm256_set1_epi32(n - 1)),
          first_(_mm256_set1_ps(table[0])) {}

    void operator()(const float* positions, float* out) const {
      const __m256 p = _mm256_load_ps(positions);
      __m256i i = _mm256_cvttps_epi32(p);
      const __m256 frac = _mm256_sub_ps(p, _mm256_cvtepi32_ps(i));
      i = _mm256_sub_epi32(i, _mm256_and_si256(_mm256_cmpgt_epi32(i, last_), size_));
      const __m256i atLast = _mm256_cmpeq_epi32(i, last_);
      const __m256i pair = _mm256_add_epi32(i, atLast);
      // The indices come over in 64-bit pieces, two at a time. Pairs 0, 1 | 4, 5 go to `a`,
      // 2, 3 | 6, 7 to `b`, so that the shuffles below give the samples in order.
      const __m128i low = _mm256_castsi256_si128(pair), high = _mm256_extracti128_si256(pair, 1);
      const uint64_t i01 = uint64_t(_mm_cvtsi128_si64(low)),
                     i23 = uint64_t(_mm_extract_epi64(low, 1));
      const uint64_t i45 = uint64_t(_mm_cvtsi128_si64(high)),
                     i67 = uint64_t(_mm_extract_epi64(high, 1));
      const __m256 a =
          _mm256_castsi256_ps(_mm256_set_m128i(_mm_unpacklo_epi64(pairAt(i45), pairAt(i45 >> 32)),
                                               _mm_unpacklo_epi64(pairAt(i01), pairAt(i01 >> 32))));
      const __m256 b =
          _mm256_castsi256_ps(_mm256_set_m128i(_mm_unpacklo_epi64(pairAt(i67), pairAt(i67 >> 32)),
                                               _mm_unpacklo_epi64(pairAt(i23), pairAt(i23 >> 32))));
      __m256 here = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      __m256 next = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      const __m256 last = _mm256_castsi256_ps(atLast);
      here = _mm256_blendv_ps(here, next, last);
      next = _mm256_blendv_ps(next, first_, last);
      const __m256 mixed = _mm256_add_ps(
          _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1), frac), here), _mm256_mul_ps(frac, next));
      const __m256 exact = _mm256_cmp_ps(frac, _mm256_setzero_ps(), _CMP_EQ_OQ);
      _mm256_storeu_ps(out, _mm256_blendv_ps(mixed, here, exact));
    }

   private:
    // The samples at i and i + 1; i sits in the low 32 bits.
    __m128i pairAt(uint64_t i) const {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table_ + uint32_t(i)));
    }

    const float* table_;
    __m256i size_, last_;
    __m256 first_;
  };

 private:
  static __m256i load(const float* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
};

}  // namespace

void avx2LinearBlock(const OscilBlock& b, OscilPhase& phase) {
  fastLinearBlock<Avx2Lanes>(b, phase);
}

}  // namespace vek

#if defined(__clang__)
#pragma clang attribute pop
#endif

#endif
