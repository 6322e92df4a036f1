#include "objects/operators.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/object_registry.h"
#include "objects/operators_binary.h"
#include "objects/operators_compare.h"
#include "objects/operators_unary.h"
#include "platform/instruction_sets.h"

namespace vek {

namespace {

// Eight lanes; a cast between the two keeps the bits.
using Bits = uint32_t __attribute__((vector_size(32)));
using Floats = float __attribute__((vector_size(32)));
constexpr int kLanes = 8;

// Combines the first `count` samples (a multiple of kLanes) with the operands of the closed
// form from `first` by `delta`.
template <operators::Fold Kind>
[[gnu::always_inline]] inline void combineClosed(const float* in, float* out, int count,
                                                 uint32_t first, uint32_t delta) {
  Bits bits = first + Bits{0, 1, 2, 3, 4, 5, 6, 7} * delta;
  for (int k = 0; k < count; k += kLanes, bits += kLanes * delta) {
    Floats x;
    std::memcpy(&x, in + k, sizeof x);
    const Floats operand = Floats(bits);
    const Floats y = Kind == operators::Fold::sum ? x + operand : x * operand;
    std::memcpy(out + k, &y, sizeof y);
  }
}

// A whole part whose operands all follow the closed form from `first` by `delta`: true, and
// the part combined; false, and nothing written, when one of them does not.
template <operators::Fold Kind, int kPart>
[[gnu::always_inline]] inline bool closedPart(const float* in, float* out, uint32_t first,
                                              uint32_t delta, float step) {
  const Floats steps = Floats{} + step;
  Bits wrong = {};
  Bits bits = first + Bits{0, 1, 2, 3, 4, 5, 6, 7} * delta;
  for (int k = 0; k < kPart; k += kLanes, bits += kLanes * delta)
    wrong |= Bits(Floats(bits) + steps) ^ (bits + delta);
  uint32_t any = 0;
  for (int j = 0; j < kLanes; ++j)
    any |= wrong[j];
  if (any != 0) return false;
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
[[gnu::always_inline]] inline void glideRun(const float* in, float* out, int n, float g,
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

// Cloned for AVX2; without FMA, every sum and product rounds as in the plain form.
VEK_CLONED_FOR_AVX2 float operators::glideBlock(Fold kind, const float* in, float* out, int n,
                                                float current, float target) {
  if (n < 1) return target;
  if (current == target) {
    if (kind == Fold::sum)
      for (int i = 0; i < n; ++i)
        out[i] = in[i] + current;
    else
      for (int i = 0; i < n; ++i)
        out[i] = in[i] * current;
    return target;
  }
  const float step = (target - current) / float(n);
  if (kind == Fold::sum)
    glideRun<Fold::sum>(in, out, n, current, step);
  else
    glideRun<Fold::product>(in, out, n, current, step);
  return target;
}

namespace {
using namespace operators;
using namespace operators::binary;
using namespace operators::comparison;
using namespace operators::unary;

constexpr ObjectRow kRows[] = {
    {"+", make<BinaryOperator<kPlus>>, kOrdinaryNode, kSummingRole},
    {"-", make<BinaryOperator<kMinus>>},
    {"*", make<BinaryOperator<kTimes>>},
    {"/", make<BinaryOperator<kDivide>>},
    {"%", make<BinaryOperator<kModulo>>},
    {"&", make<BinaryOperator<kBitAnd>>},
    {"^", make<BinaryOperator<kBitXor>>},
    {"|", make<BinaryOperator<kBitOr>>},
    {"<<", make<BinaryOperator<kLeftShift>>},
    {">>", make<BinaryOperator<kRightShift>>},
    {"->", make<BinaryOperator<kImplication>>},
    {"atan2", make<BinaryOperator<kArcTangent2>>},
    {"max", make<BinaryOperator<kMaximum>>},
    {"min", make<BinaryOperator<kMinimum>>},
    {"pow", make<BinaryOperator<kPower>>},
    {"<", make<ComparisonOperator<kLess>>},
    {"<=", make<ComparisonOperator<kLessEqual>>},
    {">", make<ComparisonOperator<kGreater>>},
    {">=", make<ComparisonOperator<kGreaterEqual>>},
    {"==", make<ComparisonOperator<kEqual>>},
    {"!=", make<ComparisonOperator<kNotEqual>>},
    {"&&", make<ComparisonOperator<kBothTrue>>},
    {"||", make<ComparisonOperator<kEitherTrue>>},
    {"!", make<UnaryOperator<kLogicalNot>>},
    {"abs", make<UnaryOperator<kAbsolute>>},
    {"acos", make<UnaryOperator<kArcCosine>>},
    {"asin", make<UnaryOperator<kArcSine>>},
    {"atan", make<UnaryOperator<kArcTangent>>},
    {"ampdb", make<UnaryOperator<kAmpToDb>>},
    {"ceil", make<UnaryOperator<kCeiling>>},
    {"cos", make<UnaryOperator<kCosine>>},
    {"dbamp", make<UnaryOperator<kDbToAmp>>},
    {"exp", make<UnaryOperator<kExponential>>},
    {"floor", make<UnaryOperator<kFloorOf>>},
    {"frac", make<UnaryOperator<kFraction>>},
    {"int", make<UnaryOperator<kInteger>>},
    {"log", make<UnaryOperator<kNaturalLog>>},
    {"log10", make<UnaryOperator<kDecimalLog>>},
    {"rand", make<UnaryOperator<kRandom>>},
    {"sgn", make<UnaryOperator<kSign>>},
    {"sqrt", make<UnaryOperator<kSquareRoot>>},
    {"sin", make<UnaryOperator<kSine>>},
    {"tan", make<UnaryOperator<kTangent>>},
    {"E", make<UnaryOperator<kEConstant>>},
    {"PI", make<UnaryOperator<kPiConstant>>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kOperatorObjects{kRows, __FILE__};

}  // namespace vek
