/*
 * Computes a two-operand function at control rate, per audio sample or over whole tables, with one
 * class template whose behaviour comes from a constexpr BinaryOp. At control rate kin stores the
 * operands, a trigger computes the result and marks it pending, and kout hands it over once. In
 * the table variant kin collects two sources and an output before the trigger runs the
 * calculation. Audio goes through process, which picks a loop by the variant; for sum and product
 * this includes a gliding operand, whose target kin sets and whose current value process advances.
 */
#pragma once
// The two-operand operators (`+`, `-`, `*`, `/`, `%`, bit operators, `->`, atan2, max, min,
// pow): one template over a constexpr table of operations. `+` and `*` have extra audio
// variants: one input plus a gliding operand, and 3 to 9 inputs summed or multiplied.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "objects/math_functions.h"
#include "objects/operator_loops.h"
#include "objects/operators.h"
#include "tables/table_input.h"

namespace vek::operators {

// One operation. The control function may rely on refuses having screened b, while sample has no
// way to refuse and must return a value for any pair. Set refuses and refusal together: a
// non-empty refusal is what makes controlInput call refuses.
struct BinaryOp {
  std::string_view name;
  std::string_view formula;  // for the help text
  float (*control)(float a, float b);
  float (*sample)(float a, float b);  // audio and table variants
  // Anything but none opens the variants after the table one and selects the arithmetic used
  // there.
  Fold fold = Fold::none;
  // Control rate: a b that input 2 refuses, with its report.
  bool (*refuses)(float b) = nullptr;
  std::string_view refusal = {};
  // The b in force until input 2 receives one. The operators with a refusal start from a value
  // that passes it, so an early trigger has a valid operand.
  float initialB = 0;
};

namespace binary {

// Truncates both operands first, and the result takes the sign of a: 7.9 and 3.2 give 7 % 3 = 1,
// while -7 and 3 give -1. A divisor that truncates to zero or below gives 0 instead of dividing.
inline int64_t modulo(float a, float b) {
  int32_t d = math::trunc32(b);
  return d > 0 ? int64_t(math::trunc32(a)) % d : 0;
}
// A float holds integers exactly only up to 2^24, so larger results are rounded: 16777217 becomes
// 16777216.
inline float bits(int32_t v) {
  return float(v);
}
// Shifting a 32-bit value by 32 or more, or by a negative count, is undefined in C++, hence the
// reduction: 33 becomes 1.
inline uint32_t shiftCount(float b) {
  return uint32_t(nonNegativeMod(math::trunc32(b), 32));
}

inline constexpr BinaryOp kPlus{
    .name = "+",
    .formula = "a + b",
    .control = [](float a, float b) { return a + b; },
    .sample = [](float a, float b) { return a + b; },
    .fold = Fold::sum,
};
inline constexpr BinaryOp kTimes{
    .name = "*",
    .formula = "a * b",
    .control = [](float a, float b) { return a * b; },
    .sample = [](float a, float b) { return a * b; },
    .fold = Fold::product,
};
inline constexpr BinaryOp kMinus{
    .name = "-",
    .formula = "a - b",
    .control = [](float a, float b) { return a - b; },
    .sample = [](float a, float b) { return a - b; },
};
// The rates differ near zero. With b = 1e-8 control rate accepts the operand and divides, since
// only an exact zero is refused; audio and tables give 0 for any |b| below 1e-7, and also for a
// NaN b, which fails the comparison.
inline constexpr BinaryOp kDivide{
    .name = "/",
    .formula = "a / b",
    .control = [](float a, float b) { return a / b; },
    .sample = [](float a, float b) { return std::fabs(b) >= 1e-7f ? a / b : 0.0f; },
    .refuses = [](float b) { return b == 0; },
    .refusal = "'/':: 2nd argument is zero.",
    .initialB = 0.001f,
};
// The refusal tests the truncated divisor, so 0.9 is refused just like 0.
inline constexpr BinaryOp kModulo{
    .name = "%",
    .formula = "trunc(a) mod trunc(b)",
    .control = [](float a, float b) { return float(modulo(a, b)); },
    .sample = [](float a, float b) { return b < 0 ? 0.0f : float(modulo(a, b)); },
    .refuses = [](float b) { return b < 0 || math::trunc32(b) == 0; },
    .refusal = "'%':: 2nd argument is (rounded) zero, or negative.",
    .initialB = 1,
};
inline constexpr auto kAnd = [](float a, float b) {
  return bits(math::trunc32(a) & math::trunc32(b));
};
inline constexpr auto kXor = [](float a, float b) {
  return bits(math::trunc32(a) ^ math::trunc32(b));
};
inline constexpr auto kOr = [](float a, float b) {
  return bits(math::trunc32(a) | math::trunc32(b));
};
// Shifts the unsigned pattern, so bits leaving the top are dropped and bit 31 becomes the sign: 1
// shifted by 31 gives -2147483648.
inline constexpr auto kShiftLeft = [](float a, float b) {
  return bits(int32_t(uint32_t(math::trunc32(a)) << shiftCount(b)));
};
// The left operand stays signed, so the sign is kept: -8 shifted by 1 gives -4.
inline constexpr auto kShiftRight = [](float a, float b) {
  return bits(math::trunc32(a) >> shiftCount(b));
};
inline constexpr auto kImplies = [](float a, float b) { return a == 0 && b != 0 ? 1.0f : 0.0f; };
inline constexpr auto kAtan2 = [](float a, float b) {
  return float(std::atan2(double(a), double(b)));
};
// With a NaN on either side the comparison fails and b is returned, here and in kMin.
inline constexpr auto kMax = [](float a, float b) { return a > b ? a : b; };
inline constexpr auto kMin = [](float a, float b) { return a < b ? a : b; };
inline constexpr auto kPow = [](float a, float b) { return float(std::pow(double(a), double(b))); };

// The positional rows give name, formula, control and sample; the remaining fields keep their
// defaults, meaning no fold, no refusal and b starting at 0.
inline constexpr BinaryOp kBitAnd{"&", "trunc(a) AND trunc(b)", kAnd, kAnd};
inline constexpr BinaryOp kBitXor{"^", "trunc(a) XOR trunc(b)", kXor, kXor};
inline constexpr BinaryOp kBitOr{"|", "trunc(a) OR trunc(b)", kOr, kOr};
inline constexpr BinaryOp kLeftShift{"<<", "trunc(a) shifted left by trunc(b) mod 32 bits",
                                     kShiftLeft, kShiftLeft};
inline constexpr BinaryOp kRightShift{">>", "trunc(a) shifted right by trunc(b) mod 32 bits",
                                      kShiftRight, kShiftRight};
inline constexpr BinaryOp kImplication{"->", "1 when a = 0 and b != 0, else 0", kImplies, kImplies};
inline constexpr BinaryOp kArcTangent2{"atan2", "the angle of the point (b, a)", kAtan2, kAtan2};
inline constexpr BinaryOp kMaximum{"max", "the larger of a and b", kMax, kMax};
inline constexpr BinaryOp kMinimum{"min", "the smaller of a and b", kMin, kMin};
inline constexpr BinaryOp kPower{"pow", "a raised to b", kPow, kPow};

}  // namespace binary

template <const BinaryOp& Op>
class BinaryOperator final : public TableCalculation {
 public:
  // Operators that refuse operands at control rate also have their own table texts and ignore
  // a table trigger without all tables.
  static constexpr bool kChecked = !Op.refusal.empty();

  // The variant table is shared, and the span cuts it to length: three entries for ordinary
  // operators, all eleven for `+` and `*`.
  BinaryOperator()
      : TableCalculation(std::span<const Variant>(kBinaryVariants, std::size_t(kLast) + 1), 0,
                         StepRule::downElseUp) {}

  // Control thread (or the command thread for "_kin=").
  bool kin(float value, int port) override {
    if (variantIndex() == kControl) return controlInput(value, port);
    if (variantIndex() == kTable) tableInput(value, port);
    // Only the target changes here; process moves the operand there during its next block. Of
    // several values arriving between two blocks, the last one counts.
    if (variantIndex() == kGlide && port == 0) target_ = value;
    return false;
  }

  bool kout(float* value, int port) override {
    // Clearing pending_ makes each computed result go out once.
    if (variantIndex() != kControl || port != 0 || !pending_) return false;
    pending_ = false;
    *value = result_;
    return true;
  }

  // Only glide() asks for a constant mark; the other audio variants read the samples themselves.
  bool takesMarks(int input) const override {
    return Op.fold != Fold::none && variantIndex() == kGlide && input == 0;
  }
  bool computesAlone() const override { return true; }

  // Audio thread.
  void process(float** in, float** out) override {
    const int n = blockSize;
    switch (variantIndex()) {
      case kAudio:
        mapPairs<Op.sample>(in[0], in[1], out[0], n);
        break;
      case kControl:
      case kTable:
        break;
      default:
        // The test must be a constexpr one: foldInputs rejects Fold::none with a static_assert, so
        // ordinary operators may not instantiate this call.
        if constexpr (Op.fold != Fold::none) processFold(in, out[0], n);
        break;
    }
  }

  // out[i] = f(first[i], second[i]) over the shortest of the three tables, all three locked
  // in input order for the whole pass.
  bool calculateTable() override {
    if (!first_ || !second_ || !output_) {
      if constexpr (kChecked) return true;  // the checked operators ignore an incomplete trigger
      return refuse(kTwoTablesNeeded);
    }
    TableGuard a(*first_.get()), b(*second_.get()), out(*output_.get());
    // Tables of 512, 1000 and 256 elements give 256; anything beyond that in a longer output table
    // keeps its old contents.
    count_ = std::min({a.size(), b.size(), out.size()});
    if (count_ == 0) return true;
    // Uses the audio function, so a zero divisor in a table yields 0 for that element and no
    // report.
    mapPairs<Op.sample>(a.data(), b.data(), out.data(), count_);
    out->touch();
    return true;
  }

  // A trigger that finds a table missing leaves the previous count in place.
  int elementCount() const { return count_; }

 protected:
  void describe(TextOut& out) override {
    // Names and formulas are string_views, so their lengths are passed explicitly instead of
    // relying on a terminator.
    out.printf(
        "%.*s: %.*s. Control rate: inputs 1 and 2 store a and b, input 3 computes and "
        "sends. \"_UP\"/\"_DWN\" step to audio rate and to the table variant%s.",
        int(Op.name.size()), Op.name.data(), int(Op.formula.size()), Op.formula.data(),
        Op.fold == Fold::none ? ""
                              : ", then to one audio input with a gliding operand and "
                                "to 3 ... 9 audio inputs");
  }

 private:
  static constexpr int kLast = Op.fold == Fold::none ? kTable : kLastFoldVariant;
  static constexpr TableTexts tableTexts(int input) {
    return kChecked ? quotedTable(Op.name, input) : genericTable(input);
  }
  using FoldLoop = void (*)(float* const*, float*, int);

  bool controlInput(float value, int port) {
    switch (port) {
      case 0:
        a_ = value;
        return false;
      case 1:
        // A refused b leaves the stored one in force: after 6 and 2, a 0 at input 2 of `/` is
        // reported and the next trigger still gives 3.
        if constexpr (kChecked)
          if (Op.refuses(value)) return refusef("%.*s", int(Op.refusal.size()), Op.refusal.data());
        b_ = value;
        return false;
      case 2:
        // The result is fixed at the trigger; operands arriving before kout do not change it.
        result_ = Op.control(a_, b_);
        pending_ = true;
        return true;
      default:
        return false;
    }
  }

  void tableInput(float value, int port) {
    switch (port) {
      case 0:
        acceptTable(first_, value, tableTexts(1));
        break;
      case 1:
        acceptTable(second_, value, tableTexts(2));
        break;
      case 2:
        calculateTable();
        break;
      case 3:
        // The texts count inputs from 1, and the trigger sits between the sources and the output,
        // hence 4.
        acceptTable(output_, value, tableTexts(4));
        break;
    }
  }

  void processFold(float** in, float* out, int n) {
    if (variantIndex() == kGlide) return glide(in[0], out, n);
    // Ordered by input count to match the variants: variant 4 takes entry 0 with 3 inputs, variant
    // 10 takes entry 6 with 9.
    static constexpr FoldLoop kLoops[] = {
        foldInputs<Op.fold, 3>, foldInputs<Op.fold, 4>, foldInputs<Op.fold, 5>,
        foldInputs<Op.fold, 6>, foldInputs<Op.fold, 7>, foldInputs<Op.fold, 8>,
        foldInputs<Op.fold, 9>,
    };
    kLoops[variantIndex() - kThreeInputs](in, out, n);
  }

  // A signal marked constant is taken from its mark, without reading its samples; with the
  // operand settled, the result is one value too.
  void glide(const float* in, float* out, int n) {
    if (float value; constantInput(0, value)) {
      // Exact float equality is sound because glideBlock returns precisely the target once a block
      // is done.
      if (glide_ == target_) {
        const float y = combine<Op.fold>(value, glide_);
        // The samples are written only if the output could not be marked constant.
        if (!markConstant(0, y)) std::fill_n(out, n, y);
        return;
      }
      // The operand is still moving, so the constant is spread over the output and combined in
      // place; the input's own samples stay unread.
      std::fill_n(out, n, value);
      in = out;
    }
    glide_ = glideBlock(Op.fold, in, out, n, glide_, target_);
  }

  // Side effects of entering a variant.
  void variantEntered(int variant) override {
    if (variant == kControl) {
      // result_ needs no reset, since kout does not read it while pending_ is false.
      a_ = 0;
      b_ = Op.initialB;
      pending_ = false;
    } else if (variant == kTable) {
      first_.clear();
      second_.clear();
      output_.clear();
      count_ = 0;
    } else if (variant == kGlide) {
      // Until an operand arrives, `+` therefore passes its input through and `*` gives zero; the
      // first operand glides up from 0.
      glide_ = target_ = 0;
    }
  }

  float a_ = 0;
  float b_ = Op.initialB;
  float result_ = 0;
  bool pending_ = false;
  float glide_ = 0;   // the gliding operand's current value
  float target_ = 0;  // and where it goes
  TableInput first_, second_, output_;
  int count_ = 0;  // elements computed by the last table calculation
};

}  // namespace vek::operators
