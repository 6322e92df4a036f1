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

float wrapIntoTable(float p, float length) {
  float q = p - std::floor(p / length) * length;
  if (q >= 0 && q <= length) return q;
  if (!std::isfinite(p)) return 0;
  double r = std::fmod(double(p), double(length));
  if (r < 0) r += length;
  q = float(r);
  return q < length ? q : 0;
}

void scalarLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  oscilBlock(LinearRead(), b, phase);
}

#if defined(__x86_64__)

void avx2LinearBlock(const OscilBlock& b, OscilPhase& phase);  // oscil_kernels_avx2.cpp

namespace {

// Four samples at a time with the base instruction set of x86-64.
struct Sse2Lanes {
  static constexpr int kWidth = 4;

  static StepRange scan(const float* frequency, int samples, float scale) {
    const __m128i first = _mm_set1_epi32(bitsOf(frequency[0]));
    __m128i differ = _mm_setzero_si128();
    int i = 0;
    for (; i + kWidth <= samples; i += kWidth)
      differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128(at(frequency, i)), first));
    bool constant = _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) == 0xffff;
    for (; i < samples; ++i)
      constant = constant && bitsOf(frequency[i]) == bitsOf(frequency[0]);
    if (constant) return StepRange::of(frequency[0] * scale, frequency[0] * scale);
    __m128 low = _mm_set1_ps(frequency[0]), high = low, unordered = _mm_setzero_ps();
    for (i = 0; i + kWidth <= samples; i += kWidth) {
      const __m128 f = _mm_loadu_ps(frequency + i);
      low = _mm_min_ps(low, f);
      high = _mm_max_ps(high, f);
      unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(f, f));
    }
    float lows[kWidth], highs[kWidth];
    _mm_storeu_ps(lows, low);
    _mm_storeu_ps(highs, high);
    return finishScan(frequency, i, samples, scale, lows, highs, _mm_movemask_ps(unordered) != 0);
  }

  // Multiples 1..kWidth of a binade's exact step, and 0..kWidth-1 for the positions before.
  struct Ramp {
    __m128 ahead, behind;
  };
  static Ramp ramp(float exact) {
    const __m128 r = _mm_set1_ps(exact);
    return {_mm_mul_ps(_mm_setr_ps(1, 2, 3, 4), r), _mm_mul_ps(_mm_setr_ps(0, 1, 2, 3), r)};
  }
  // Stores the ramp's next kWidth positions from p; true when each is the previous one plus
  // `step` as the scalar loop rounds it.
  static bool rampSteps(float p, const Ramp& ramp, float step, float* group) {
    const __m128 from = _mm_set1_ps(p);
    const __m128 ahead = _mm_add_ps(from, ramp.ahead);
    const __m128 rounded = _mm_add_ps(_mm_add_ps(from, ramp.behind), _mm_set1_ps(step));
    _mm_store_ps(group, ahead);
    const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(ahead), _mm_castps_si128(rounded));
    return _mm_movemask_epi8(same) == 0xffff;
  }

  // Linear reads of kWidth positions in [0, length]: the two samples of each come in one
  // 64-bit load, the table's last sample taking its pair from one before and index 0 after it.
  class Reader {
   public:
    Reader(const float* table, int32_t n)
        : table_(table),
          size_(_mm_set1_epi32(n)),
          last_(_mm_set1_epi32(n - 1)),
          first_(_mm_set1_ps(table[0])) {}

    void operator()(const float* positions, float* out) const {
      const __m128 p = _mm_load_ps(positions);
      __m128i i = _mm_cvttps_epi32(p);
      const __m128 frac = _mm_sub_ps(p, _mm_cvtepi32_ps(i));
      i = _mm_sub_epi32(i, _mm_and_si128(_mm_cmpgt_epi32(i, last_), size_));
      const __m128i atLast = _mm_cmpeq_epi32(i, last_);
      const __m128i pair = _mm_add_epi32(i, atLast);
      // The indices come over in 64-bit pieces, two at a time.
      const uint64_t i01 = uint64_t(_mm_cvtsi128_si64(pair));
      const uint64_t i23 = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pair, pair)));
      const __m128i q0 = pairAt(i01), q1 = pairAt(i01 >> 32), q2 = pairAt(i23),
                    q3 = pairAt(i23 >> 32);
      const __m128 lo = _mm_castsi128_ps(_mm_unpacklo_epi64(q0, q1));
      const __m128 hi = _mm_castsi128_ps(_mm_unpacklo_epi64(q2, q3));
      __m128 here = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
      __m128 next = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 last = _mm_castsi128_ps(atLast);
      here = select(last, next, here);
      next = select(last, first_, next);
      const __m128 mixed =
          _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1), frac), here), _mm_mul_ps(frac, next));
      _mm_storeu_ps(out, select(_mm_cmpeq_ps(frac, _mm_setzero_ps()), here, mixed));
    }

   private:
    // The samples at i and i + 1; i sits in the low 32 bits.
    __m128i pairAt(uint64_t i) const { return _mm_loadl_epi64(at(table_, int32_t(uint32_t(i)))); }
    static __m128 select(__m128 mask, __m128 yes, __m128 no) {
      return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
    }

    const float* table_;
    __m128i size_, last_;
    __m128 first_;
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

void sse2LinearBlock(const OscilBlock& b, OscilPhase& phase) {
  fastLinearBlock<Sse2Lanes>(b, phase);
}

}  // namespace

#endif

namespace {

using Kernel = void (*)(const OscilBlock&, OscilPhase&);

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
      return scalarLinearBlock;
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

void oscilLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  active.load(std::memory_order_relaxed)(b, phase);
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
