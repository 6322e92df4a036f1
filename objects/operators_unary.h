/*
 * Computes a one-operand function at control rate, per audio sample or over a table, with one
 * class template driven by a constexpr UnaryOp. At control rate a value at input 1 is checked,
 * computed and marked pending in a single kin call, and kout then delivers it once. Audio blocks
 * and table calculations share the sample function, which replaces invalid operands by 0 where
 * control rate refuses them. Random draws bypass both function pointers and advance one generator
 * that the three variants have in common, so its state carries over from one to the next.
 */
#pragma once
// The one-operand operators and functions (`!`, abs, the trigonometric, logarithmic and
// rounding functions, rand, and the constants E and PI): one template over a constexpr table
// of operations.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "objects/interpolated_read.h"
#include "objects/math_functions.h"
#include "objects/operator_loops.h"
#include "objects/operators.h"
#include "tables/table_input.h"

namespace vek::operators {

// How the operand becomes the result.
enum class Source {
  // The choice is made with if constexpr in kin, process and calculateTable, so a new enumerator
  // has to be considered in each of them.
  operand,   // f(x)
  periodic,  // f(x) after range reduction; at control rate the reduced x is kept
  random,    // the next draw of the generator; x is ignored
};

// One operation. A non-empty refusal makes kin call refuses, so the two must be set together. The
// function pointers may be null only for Source::random, whose branches never use them.
struct UnaryOp {
  std::string_view name;
  std::string_view formula;  // for the help text
  float (*control)(float x);
  float (*sample)(float x);  // audio and table variants
  // Control rate: an x that input 1 refuses, with its report.
  bool (*refuses)(float x) = nullptr;
  std::string_view refusal = {};
  Source source = Source::operand;
};

namespace unary {

// Const and not constexpr, because std::atan need not be usable in a constant expression.
inline const float kPi = float(4.0 * std::atan(1.0));
inline constexpr float kE = 2.7182817f;

// For the sample functions only. At control rate kin reduces x with a limit of its own before
// calling control, so the periodic control functions receive an operand that is already reduced.
inline double blockReduced(float x) {
  return double(math::reduceRange(x, math::kBlockReductionLimit));
}
// A NaN fails both comparisons and so counts as inside; acos and asin then return NaN.
inline bool outsideUnit(float x) {
  return x < -1 || x > 1;
}

inline constexpr auto kNot = [](float x) { return x == 0 ? 1.0f : 0.0f; };
inline constexpr auto kAbs = [](float x) { return x >= 0 ? x : -x; };
inline constexpr auto kAtan = [](float x) { return float(std::atan(double(x))); };
// An amplitude of 1 gives 90, 10 gives 110 and 0.1 gives 70. Zero, negative and NaN inputs fail
// the test and give 0, which avoids the logarithm's infinity or NaN.
inline constexpr auto kAmpDb = [](float x) {
  return x > 0 ? float(90.0 + 20.0 * std::log10(double(x))) : 0.0f;
};
inline constexpr auto kCeil = [](float x) { return std::ceil(x); };
inline constexpr auto kFloor = [](float x) { return std::floor(x); };
inline constexpr auto kExp = [](float x) { return float(std::exp(double(x))); };
// x - trunc(x), where floats beyond the 32-bit range have no fraction.
inline constexpr auto kFrac = [](float x) { return std::isinf(x) ? 0.0f : x - std::trunc(x); };
inline constexpr auto kInt = [](float x) { return float(math::trunc32(x)); };
// A NaN fails both comparisons and gives 0.
inline constexpr auto kSgn = [](float x) { return x < 0 ? -1.0f : x > 0 ? 1.0f : 0.0f; };

inline constexpr UnaryOp kLogicalNot{"!", "1 when x = 0, else 0", kNot, kNot};
inline constexpr UnaryOp kAbsolute{"abs", "the absolute value of x", kAbs, kAbs};
// The control function has no range test because kin refuses such an x before calling it. The
// sample function must test for itself: 1.5 gives 0, the same value as the valid operand 1.
inline constexpr UnaryOp kArcCosine{
    .name = "acos",
    .formula = "the arc cosine of x",
    .control = [](float x) { return float(std::acos(double(x))); },
    .sample = [](float x) { return outsideUnit(x) ? 0.0f : float(std::acos(double(x))); },
    .refuses = outsideUnit,
    .refusal = "acos:: 1st controlinput: the input is higher than 1 or lower than -1.",
};
inline constexpr UnaryOp kArcSine{
    .name = "asin",
    .formula = "the arc sine of x",
    .control = [](float x) { return float(std::asin(double(x))); },
    .sample = [](float x) { return outsideUnit(x) ? 0.0f : float(std::asin(double(x))); },
    .refuses = outsideUnit,
    .refusal = "asin:: 1st controlinput: the input is higher than 1 or lower than -1.",
};
inline constexpr UnaryOp kArcTangent{"atan", "the arc tangent of x", kAtan, kAtan};
inline constexpr UnaryOp kAmpToDb{"ampdb", "90 + 20 log10(x), 0 for x <= 0", kAmpDb, kAmpDb};
inline constexpr UnaryOp kCeiling{"ceil", "the smallest integer not below x", kCeil, kCeil};
inline constexpr UnaryOp kCosine{
    .name = "cos",
    .formula = "the cosine of x",
    .control = [](float x) { return float(std::cos(double(x))); },
    .sample = [](float x) { return float(std::cos(blockReduced(x))); },
    .source = Source::periodic,
};
// Undoes ampdb for positive levels: 90 gives 1 and 110 gives 10. The formula is defined at zero
// and below too, but such levels count as silence: at 0 the audio function returns 0, not 10^-4.5,
// and control rate refuses the value.
inline constexpr UnaryOp kDbToAmp{
    .name = "dbamp",
    .formula = "10 raised to ((x - 90) * 0.05)",
    .control = [](float x) { return float(std::pow(10.0, (double(x) - 90.0) * 0.05)); },
    .sample =
        [](float x) { return x <= 0 ? 0.0f : float(std::pow(10.0, (double(x) - 90.0) * 0.05)); },
    .refuses = [](float x) { return x <= 0; },
    .refusal = "dbamp: the amplitude can't be negative or zero.",
};
inline constexpr UnaryOp kExponential{"exp", "e raised to x", kExp, kExp};
inline constexpr UnaryOp kFloorOf{"floor", "the largest integer not above x", kFloor, kFloor};
inline constexpr UnaryOp kFraction{"frac", "x - trunc(x)", kFrac, kFrac};
inline constexpr UnaryOp kInteger{"int", "trunc(x)", kInt, kInt};
// Zero is excluded along with the negatives, as its logarithm is minus infinity.
inline constexpr UnaryOp kNaturalLog{
    .name = "log",
    .formula = "the natural logarithm of x",
    .control = [](float x) { return float(std::log(double(x))); },
    .sample = [](float x) { return x <= 0 ? 0.0f : float(std::log(double(x))); },
    .refuses = [](float x) { return x <= 0; },
    .refusal = "log:: 1st controlinput: the input is lower than or equal to zero.",
};
inline constexpr UnaryOp kDecimalLog{
    .name = "log10",
    .formula = "the decimal logarithm of x",
    .control = [](float x) { return float(std::log10(double(x))); },
    .sample = [](float x) { return x <= 0 ? 0.0f : float(std::log10(double(x))); },
    .refuses = [](float x) { return x <= 0; },
    .refusal = "log10:: 1st controlinput: the input is lower than or equal to zero.",
};
// Without function pointers; the class draws from its generator wherever it would otherwise call
// one.
inline constexpr UnaryOp kRandom{
    .name = "rand",
    .formula = "a new random value in [0, 1) (x is ignored)",
    .control = nullptr,
    .sample = nullptr,
    .source = Source::random,
};
inline constexpr UnaryOp kSign{"sgn", "-1, 0 or 1 by the sign of x", kSgn, kSgn};
// Unlike the logarithms, zero is a valid operand here, so only negative values are refused or
// replaced.
inline constexpr UnaryOp kSquareRoot{
    .name = "sqrt",
    .formula = "the square root of x",
    .control = [](float x) { return float(std::sqrt(double(x))); },
    .sample = [](float x) { return x < 0 ? 0.0f : float(std::sqrt(double(x))); },
    .refuses = [](float x) { return x < 0; },
    .refusal = "sqrt:: 1st controlinput: the input can't be negative.",
};
inline constexpr UnaryOp kSine{
    .name = "sin",
    .formula = "the sine of x",
    .control = [](float x) { return float(std::sin(double(x))); },
    .sample = [](float x) { return float(std::sin(blockReduced(x))); },
    .source = Source::periodic,
};
inline constexpr UnaryOp kTangent{
    .name = "tan",
    .formula = "the tangent of x",
    .control = [](float x) { return float(std::tan(double(x))); },
    .sample = [](float x) { return float(std::tan(blockReduced(x))); },
    .source = Source::periodic,
};
inline constexpr auto kEuler = [](float) { return kE; };
// Reads kPi when called, which lets the row below be constexpr although kPi is not.
inline constexpr auto kPiValue = [](float) { return kPi; };
inline constexpr UnaryOp kEConstant{"E", "the constant e (x is ignored)", kEuler, kEuler};
inline constexpr UnaryOp kPiConstant{"PI", "the constant pi (x is ignored)", kPiValue, kPiValue};

}  // namespace unary

// One class per operation, holding the control state, the generator and the table inputs side by
// side; variantIndex() decides which of them a call uses.
template <const UnaryOp& Op>
class UnaryOperator final : public TableCalculation {
 public:
  // Operators that refuse operands at control rate also have their own table texts and ignore
  // a table trigger without all tables.
  static constexpr bool kChecked = !Op.refusal.empty();

  UnaryOperator() : TableCalculation(kUnaryVariants, 0, StepRule::downElseUp) {}

  // Control thread (or the command thread for "_kin=").
  bool kin(float value, int port) override {
    if (variantIndex() == kTable) tableInput(value, port);
    // Also ends the call for the table variant, which never reports a new control result.
    if (variantIndex() != kControl || port != 0) return false;
    // A refused x returns before anything is stored, so the previous operand and any result still
    // pending stay as they were.
    if constexpr (kChecked)
      if (Op.refuses(value)) return refusef("%.*s", int(Op.refusal.size()), Op.refusal.data());
    if constexpr (Op.source == Source::random) {
      // x does not influence the draw and is kept only for operand().
      x_ = value;
      result_ = random_.next();
    } else if constexpr (Op.source == Source::periodic) {
      // Reducing before the call means operand() reports the reduced x, not the value received.
      x_ = math::reduceRange(value, math::kControlReductionLimit);
      result_ = Op.control(x_);
    } else {
      x_ = value;
      result_ = Op.control(x_);
    }
    pending_ = true;
    return true;
  }

  bool kout(float* value, int port) override {
    // Once a result has been taken, further calls return false and leave *value untouched until
    // kin computes again.
    if (variantIndex() != kControl || port != 0 || !pending_) return false;
    pending_ = false;
    *value = result_;
    return true;
  }

  // Audio thread.
  bool computesAlone() const override { return true; }
  void process(float** in, float** out) override {
    if (variantIndex() != kAudio) return;
    // A constexpr test keeps mapEach from being instantiated with the null sample pointer of rand.
    // In that branch the input buffer is not read.
    if constexpr (Op.source == Source::random)
      drawInto(out[0], blockSize);
    else
      mapEach<Op.sample>(in[0], out[0], blockSize);
  }

  // out[i] = f(in[i]) over the shorter of the two tables, both locked in input order for the
  // whole pass.
  bool calculateTable() override {
    if (!input_ || !output_) {
      if constexpr (kChecked) return true;  // the checked functions ignore an incomplete trigger
      return refuse(kOneTableNeeded);
    }
    TableGuard in(*input_.get()), out(*output_.get());
    // With 100 source and 64 output elements, 64 are computed. For rand the source table still has
    // to be present, and its length limits the count although its contents are ignored.
    count_ = std::min(in.size(), out.size());
    if (count_ == 0) return true;
    if constexpr (Op.source == Source::random)
      drawInto(out.data(), count_);
    else
      mapEach<Op.sample>(in.data(), out.data(), count_);
    // Reached only when elements were written, and while both guards are still held.
    out->touch();
    return true;
  }

  int elementCount() const { return count_; }

  float operand() const { return x_; }

 protected:
  void describe(TextOut& out) override {
    out.printf(
        "%.*s: %.*s. Control rate: a value at input 1 sends the result at once. "
        "\"_UP\"/\"_DWN\" step to audio rate and to the table variant.",
        int(Op.name.size()), Op.name.data(), int(Op.formula.size()), Op.formula.data());
  }

 private:
  // The checked functions name the port "controlinput" in their refusals; the others use the
  // generic wording.
  static constexpr TableTexts tableTexts(int input) {
    return kChecked ? checkedTable(Op.name, input) : genericTable(input);
  }

  // The output table comes before the trigger here, unlike in the binary operators, where the
  // trigger is port 2 and the output port 3.
  void tableInput(float value, int port) {
    if (port == 0)
      acceptTable(input_, value, tableTexts(1));
    else if (port == 1)
      acceptTable(output_, value, tableTexts(2));
    else if (port == 2)
      calculateTable();
  }

  // Draws from a local copy, whose state writes through out cannot touch, so the loop need not
  // reload it for each sample. The copy must be stored back, or the next block would repeat the
  // same values.
  void drawInto(float* out, int n) {
    math::UnitRandom random = random_;
    for (int i = 0; i < n; ++i)
      out[i] = random.next();
    random_ = random;
  }

  // The generator is left alone, so changing variants does not restart the random sequence.
  // Entering the table variant drops earlier tables, which then have to be given again before a
  // trigger can compute.
  void variantEntered(int variant) override {
    if (variant == kControl) x_ = 0, pending_ = false;
    if (variant == kTable) input_.clear(), output_.clear(), count_ = 0;
  }

  float x_ = 0;
  float result_ = 0;
  bool pending_ = false;
  math::UnitRandom random_;
  TableInput input_, output_;
  int count_ = 0;  // elements computed by the last table calculation
};

}  // namespace vek::operators
