// The glide of the one-input `+` and `*` (operator_loops.h), written once over Google Highway
// and compiled by it for each instruction set it targets; the widest the machine runs is
// called. The operands come from a closed form in bits, the same at any vector width, and
// products and sums are never contracted into fused multiply-adds (see CMakeLists.txt), so
// that every target gives the same bits.
#include <bit>
#include <cstdint>

#include "objects/operator_loops.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "objects/operator_glide.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vek::HWY_NAMESPACE {
namespace {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
constexpr int kLanes = int(hn::MaxLanes(DF()));

// The bits of the closed form's first kLanes operands: first + j * delta.
hn::Vec<DU> closedBits(uint32_t first, uint32_t delta) {
  HWY_ALIGN uint32_t bits[kLanes];
  for (int j = 0; j < kLanes; ++j)
    bits[j] = first + uint32_t(j) * delta;
  return hn::Load(DU(), bits);
}

// Combines the first `count` samples (a multiple of kLanes) with the operands of the closed
// form from `first` by `delta`.
template <operators::Fold Kind>
HWY_INLINE void combineClosed(const float* in, float* out, int count, uint32_t first,
                              uint32_t delta) {
  const DF df;
  const DU du;
  const auto groupDelta = hn::Set(du, uint32_t(kLanes) * delta);
  auto bits = closedBits(first, delta);
  for (int k = 0; k < count; k += kLanes, bits = hn::Add(bits, groupDelta)) {
    const auto x = hn::LoadU(df, in + k);
    const auto operand = hn::BitCast(df, bits);
    hn::StoreU(Kind == operators::Fold::sum ? hn::Add(x, operand) : hn::Mul(x, operand), df,
               out + k);
  }
}

// A whole part whose operands all follow the closed form from `first` by `delta`: true, and
// the part combined; false, and nothing written, when one of them does not.
template <operators::Fold Kind, int kPart>
HWY_INLINE bool closedPart(const float* in, float* out, uint32_t first, uint32_t delta,
                           float step) {
  static_assert(kPart % kLanes == 0);
  const DF df;
  const DU du;
  const auto steps = hn::Set(df, step);
  const auto deltas = hn::Set(du, delta), groupDelta = hn::Set(du, uint32_t(kLanes) * delta);
  auto wrong = hn::Zero(du);
  auto bits = closedBits(first, delta);
  for (int k = 0; k < kPart; k += kLanes, bits = hn::Add(bits, groupDelta))
    wrong = hn::Or(wrong, hn::Xor(hn::BitCast(du, hn::Add(hn::BitCast(df, bits), steps)),
                                  hn::Add(bits, deltas)));
  if (!hn::AllTrue(du, hn::Eq(wrong, hn::Zero(du)))) return false;
  combineClosed<Kind>(in, out, kPart, first, delta);
  return true;
}

// Whether the chain g, g + step, ... of `count` operands is the closed form from the bits of
// g by `delta`, known without adding: within one binade (one sign and exponent, finite) the
// floats are a grid of one spacing, so that each sum rounds to the grid point the same
// distance away, the increment in bits is the same at every operand, and only a tie between
// two grid points could make it depend on the operand: it then goes to the even one, so that
// from the second operand on every operand is even and every increment the second one. Two
// increments computed, equal, and the last operand in the first one's binade: the chain is
// the closed form. A sum that could round below the binade's lowest float, into the finer
// grid beneath, is ruled out by asking the second and last operands to lie above it, and
// subnormals, which a flush to zero would treat otherwise, are left to the checked parts.
inline bool closedRun(float g, float step, int count, uint32_t& delta) {
  constexpr uint32_t kMantissa = 0x7fffff;
  const float second = g + step;
  const uint32_t first = std::bit_cast<uint32_t>(g), next = std::bit_cast<uint32_t>(second);
  delta = next - first;
  if (std::bit_cast<uint32_t>(second + step) - next != delta) return false;
  const int64_t last = int64_t(first) + int64_t(count - 1) * int32_t(delta);
  const auto binade = [](int64_t bits) { return bits >> 23; };
  const uint32_t exponent = first >> 23 & 0xff;
  return last >= 0 && binade(last) == binade(first) && binade(next) == binade(first) &&
         exponent != 0 && exponent != 0xff && (next & kMantissa) != 0 && (last & kMantissa) != 0;
}

// While the sums stay in one binade and round the same way, the chain of additions adds one
// fixed increment, and the bit patterns of its values then step by one fixed whole number.
// A block whose chain stays so throughout is combined with the closed form in one pass.
// Otherwise, the operands of a part come from that closed form once each has been checked to
// be the float sum of the one before and `step`; from the first that is not (a power of two
// or zero crossed, a tie, NaN), the part goes on one addition at a time, and the next part
// starts a closed form of its own.
template <operators::Fold Kind>
HWY_INLINE void glideRun(const float* in, float* out, int n, float g,
                                            float step) {
  constexpr int kPart = 64;
  if (uint32_t delta; n >= kLanes && closedRun(g, step, n, delta)) {
    const uint32_t first = std::bit_cast<uint32_t>(g);
    const int whole = n - n % kLanes;
    combineClosed<Kind>(in, out, whole, first, delta);
    for (int k = whole; k < n; ++k)
      out[k] = operators::combine<Kind>(in[k], std::bit_cast<float>(first + uint32_t(k) * delta));
    return;
  }
  float value = g;  // the operand of the part's first sample
  for (int start = 0; start < n; start += kPart) {
    const int count = n - start < kPart ? n - start : kPart;
    const uint32_t first = std::bit_cast<uint32_t>(value);
    const uint32_t delta = std::bit_cast<uint32_t>(value + step) - first;
    if (count == kPart && closedPart<Kind, kPart>(in + start, out + start, first, delta, step)) {
      value = std::bit_cast<float>(first + uint32_t(kPart) * delta);
      continue;
    }
    auto closed = [&](int k) { return std::bit_cast<float>(first + uint32_t(k) * delta); };
    auto follows = [&](int k) {  // operand k + 1 is the sum after operand k
      return std::bit_cast<uint32_t>(closed(k) + step) == first + uint32_t(k + 1) * delta;
    };
    // A part shorter than a whole one, or one with an operand off the closed form.
    int end = 1;  // operands [0, end) are the closed form's
    while (end < count && follows(end - 1))
      ++end;
    const float* x = in + start;
    float* y = out + start;
    for (int k = 0; k < end; ++k)
      y[k] = operators::combine<Kind>(x[k], closed(k));
    value = closed(end - 1);
    for (int k = end; k < count; ++k) {
      value += step;
      y[k] = operators::combine<Kind>(x[k], value);
    }
    value += step;
  }
}

}  // namespace

float GlideBlock(operators::Fold kind, const float* in, float* out, int n, float current,
                 float target) {
  if (n < 1) return target;
  if (current == target) {
    if (kind == operators::Fold::sum)
      for (int i = 0; i < n; ++i)
        out[i] = in[i] + current;
    else
      for (int i = 0; i < n; ++i)
        out[i] = in[i] * current;
    return target;
  }
  const float step = (target - current) / float(n);
  if (kind == operators::Fold::sum)
    glideRun<operators::Fold::sum>(in, out, n, current, step);
  else
    glideRun<operators::Fold::product>(in, out, n, current, step);
  return target;
}

}  // namespace vek::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vek {
HWY_EXPORT(GlideBlock);

float operators::glideBlock(Fold kind, const float* in, float* out, int n, float current,
                            float target) {
  return HWY_DYNAMIC_DISPATCH(GlideBlock)(kind, in, out, n, current, target);
}
}  // namespace vek
#endif
