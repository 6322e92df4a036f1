/*
 * Checks the arithmetic, comparison and one-operand objects through the calls a host makes: kin
 * delivers a control value, kout collects a result, conversate switches the variant and process
 * runs a block. Most tests walk a table of cases whose factory builds a new object per row, so no
 * operand or variant carries over. At control rate a result is computed by the triggering kin and
 * can be fetched once; at audio rate the object must be stepped up and given a buffer size before
 * process. The same operand may be refused with a Failure at control rate yet yield a plain 0 at
 * audio rate, so both are covered. The last test builds each listed name through the registry and
 * checks its port counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/object_registry.h"
#include "host/object_library.h"
#include "objects/operators_binary.h"
#include "objects/operators_compare.h"
#include "objects/operators_unary.h"

namespace vek::operators {
namespace {

using namespace binary;
using namespace comparison;
using namespace unary;

using Factory = std::unique_ptr<PatchObject> (*)();
// Its address fits Factory, which lets a case row name an object type as plain data and build it
// only when the row runs.
template <class T>
std::unique_ptr<PatchObject> fresh() {
  return std::make_unique<T>();
}

// NaN compares unequal even to itself, so expected results that may be NaN go through expectSame.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sends one variant command and checks that it is consumed: conversate returns false and leaves
// the text empty. It needs a writable buffer, hence the copy, and the command must fit
// kObjectTextCapacity.
void step(PatchObject& o, const char* command) {
  char text[kObjectTextCapacity];
  std::strcpy(text, command);
  EXPECT_FALSE(o.conversate(text));
  EXPECT_EQ(text[0], 0);
}

// The error text a kin call raises, or "" when it raised none.
std::string refusalOf(PatchObject& o, float value, int port) {
  // What kin returns is dropped, so "" means only that nothing was thrown, not whether a result is
  // waiting.
  try {
    o.kin(value, port);
  } catch (const Failure& f) {
    return f.text();
  }
  return "";
}

// What a trigger at input 3 of a two-operand object sends after a and b arrived.
float triggered(PatchObject& o, float a, float b) {
  // The operands must go in before the trigger, because storing them computes nothing. Ports count
  // from 0, so input 3 is port 2.
  o.kin(a, 0);
  o.kin(b, 1);
  EXPECT_TRUE(o.kin(0, 2));
  // An unlikely value, so that a kout which reports success without writing shows up in the
  // comparison.
  float r = -12345;
  EXPECT_TRUE(o.kout(&r, 0));
  return r;
}

// Compares exactly, apart from NaN, for which any NaN will do. Zeros of either sign count as
// equal, so the sign of a zero result isn't checked.
void expectSame(float got, float want, const std::string& what) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << " gave " << got;
  else
    EXPECT_EQ(got, want) << what;
}

struct BinaryCase {
  const char* name;
  Factory make;
  float a, b, result;
};

// Each row runs at control rate on a new object. The integer operators cut their operands toward
// zero and hold them within the int range: 7.9 % 3.9 is 7 % 3 = 1, and 1e20 becomes 2147483647,
// whose remainder by 10 is 7. NaN counts as 0. The remainder takes the sign of the first operand,
// so -7 % 3 is -1.
TEST(OperatorsControl, TwoOperandResults) {
  // Shift counts use their low five bits: 33 shifts by 1, 32 by 0 and -1 by 31. A count of 1e10 is
  // first held at 2147483647 and so also shifts by 31. Bits may run into the sign, as 3 << 30
  // gives -1073741824, and >> keeps the sign. Results of pow are passed on even when they are NaN
  // or infinite, and a divisor of 1e-8 is still divided by here, unlike at audio rate.
  const BinaryCase cases[] = {
      {"+", fresh<BinaryOperator<kPlus>>, 1.5f, 2.25f, 3.75f},
      {"-", fresh<BinaryOperator<kMinus>>, 1.5f, 2.25f, -0.75f},
      {"*", fresh<BinaryOperator<kTimes>>, 1.5f, -2, -3},
      {"/", fresh<BinaryOperator<kDivide>>, 1, 4, 0.25f},
      {"/ tiny", fresh<BinaryOperator<kDivide>>, 1, 1e-8f, 1e8f},
      {"%", fresh<BinaryOperator<kModulo>>, -7, 3, -1},
      {"% fractions", fresh<BinaryOperator<kModulo>>, 7.9f, 3.9f, 1},
      {"% huge", fresh<BinaryOperator<kModulo>>, 1e20f, 10, 7},
      {"&", fresh<BinaryOperator<kBitAnd>>, 12.7f, 10, 8},
      {"& huge", fresh<BinaryOperator<kBitAnd>>, 1e20f, 3, 3},
      {"& NaN", fresh<BinaryOperator<kBitAnd>>, kNaN, 3, 0},
      {"^", fresh<BinaryOperator<kBitXor>>, 12, 10, 6},
      {"|", fresh<BinaryOperator<kBitOr>>, -12.5f, 3, -9},
      {"<<", fresh<BinaryOperator<kLeftShift>>, 1, 33, 2},
      {"<< negative count", fresh<BinaryOperator<kLeftShift>>, 1, -1, -2147483648.0f},
      {"<< huge count", fresh<BinaryOperator<kLeftShift>>, 1, 1e10f, -2147483648.0f},
      {"<< into the sign", fresh<BinaryOperator<kLeftShift>>, 3, 30, -1073741824.0f},
      {">>", fresh<BinaryOperator<kRightShift>>, -8, 1, -4},
      {">> by 32", fresh<BinaryOperator<kRightShift>>, -8, 32, -8},
      {"->", fresh<BinaryOperator<kImplication>>, 0, 2, 1},
      {"-> a set", fresh<BinaryOperator<kImplication>>, 1, 2, 0},
      {"-> b zero", fresh<BinaryOperator<kImplication>>, 0, 0, 0},
      {"atan2", fresh<BinaryOperator<kArcTangent2>>, 1, 0, float(std::atan2(1.0, 0.0))},
      {"atan2 b negative", fresh<BinaryOperator<kArcTangent2>>, 0, -1,
       float(std::atan2(0.0, -1.0))},
      {"max", fresh<BinaryOperator<kMaximum>>, -1, 2, 2},
      {"min", fresh<BinaryOperator<kMinimum>>, -1, 2, -1},
      {"pow", fresh<BinaryOperator<kPower>>, 2, 10, 1024},
      {"pow negative base", fresh<BinaryOperator<kPower>>, -8, 1.0f / 3, kNaN},
      {"pow overflow", fresh<BinaryOperator<kPower>>, 10, 50, kInf},
  };
  for (const BinaryCase& c : cases) {
    auto o = c.make();
    expectSame(triggered(*o, c.a, c.b), c.result, c.name);
  }
}

TEST(OperatorsControl, OperandsAreColdAndATriggerSendsOnce) {
  BinaryOperator<kMinus> minus;
  // A false return means nothing is waiting, which the first kout confirms.
  EXPECT_FALSE(minus.kin(5, 0));
  EXPECT_FALSE(minus.kin(2, 1));
  float r;
  EXPECT_FALSE(minus.kout(&r, 0));
  // The trigger's own value is ignored: 5 - 2 = 3 is sent, not anything made from 123. The last
  // kout fails because the result was already taken.
  EXPECT_TRUE(minus.kin(123, 2));
  EXPECT_TRUE(minus.kout(&r, 0));
  EXPECT_EQ(r, 3);
  EXPECT_FALSE(minus.kout(&r, 0));
}

TEST(OperatorsControl, DivisionStartsWithAThousandth) {
  BinaryOperator<kDivide> divide;
  divide.kin(5, 0);
  // No second operand was sent, so the initial 0.001 is used and 5 / 0.001 gives 5000. That
  // fraction has no exact float, hence the tolerant comparison.
  divide.kin(0, 2);
  float r = 0;
  ASSERT_TRUE(divide.kout(&r, 0));
  EXPECT_FLOAT_EQ(r, 5000);
}

// One operand that kin must reject, with the exact text of the Failure. The one-operand tests use
// it too.
struct Refusal {
  const char* name;
  Factory make;
  int port;
  float value;
  const char* text;
};

TEST(OperatorsControl, RefusedOperandsReportAndKeepTheOldValue) {
  const char* kZero = "'/':: 2nd argument is zero.";
  const char* kModZero = "'%':: 2nd argument is (rounded) zero, or negative.";
  // Minus zero equals zero and is refused like it. For the remainder the divisor is judged after
  // the cut to an integer: 0.5 becomes 0, NaN also becomes 0, and -3 is negative.
  const Refusal cases[] = {
      {"/", fresh<BinaryOperator<kDivide>>, 1, 0, kZero},
      {"/ minus zero", fresh<BinaryOperator<kDivide>>, 1, -0.0f, kZero},
      {"% half", fresh<BinaryOperator<kModulo>>, 1, 0.5f, kModZero},
      {"% negative", fresh<BinaryOperator<kModulo>>, 1, -3, kModZero},
      {"% NaN", fresh<BinaryOperator<kModulo>>, 1, kNaN, kModZero},
  };
  for (const Refusal& c : cases) {
    auto o = c.make();
    o->kin(8, 0);
    // This accepted 3 must outlast the refusal, so the later trigger gives 8 / 3 or 8 % 3 = 2. The
    // first character of the row's name tells which of the two to expect.
    o->kin(3, 1);
    EXPECT_EQ(refusalOf(*o, c.value, c.port), c.text) << c.name;
    EXPECT_TRUE(o->kin(0, 2));
    float r = 0;
    o->kout(&r, 0);
    EXPECT_FLOAT_EQ(r, std::string(c.name)[0] == '/' ? 8.0f / 3 : 2) << c.name;
  }
}

TEST(OperatorsControl, EnteringControlRateRestoresTheCreationOperands) {
  BinaryOperator<kModulo> modulo;
  modulo.kin(7, 0);
  modulo.kin(4, 1);
  step(modulo, "_UP");
  step(modulo, "_DWN");
  // Operands sent after the return work as usual: 7 % 4 = 3. The second round sends none after it,
  // and the old 7 and 4 must then be forgotten.
  EXPECT_EQ(triggered(modulo, 7, 4), 3);
  modulo.kin(7, 0);
  modulo.kin(4, 1);
  step(modulo, "_UP");
  step(modulo, "_DWN");
  modulo.kin(0, 2);
  float r = -1;
  ASSERT_TRUE(modulo.kout(&r, 0));
  EXPECT_EQ(r, 0);  // a = 0, b = 1

  BinaryOperator<kDivide> divide;
  // The 4 is lost on the way up and down, so the divisor is 0.001 again and 1 / 0.001 gives 1000.
  // If it were kept, the result would be 0.25.
  divide.kin(4, 1);
  step(divide, "_UP");
  step(divide, "_DWN");
  divide.kin(1, 0);
  divide.kin(0, 2);
  ASSERT_TRUE(divide.kout(&r, 0));
  EXPECT_FLOAT_EQ(r, 1000);
}

// Output 0 sends b when the relation holds and output 1 sends it when it doesn't; the other stays
// silent. 1 < 5 sends 5 from output 0, while 5 < 1 sends 1 from output 1.
TEST(OperatorsCompare, TheRelationChoosesTheOutputThatSendsB) {
  ComparisonOperator<kLess> less;
  less.kin(1, 0);
  less.kin(5, 1);
  EXPECT_TRUE(less.kin(0, 2));
  float r = 0;
  EXPECT_TRUE(less.kout(&r, 0));
  EXPECT_EQ(r, 5);
  EXPECT_FALSE(less.kout(&r, 1));
  less.kin(5, 0);
  less.kin(1, 1);
  less.kin(0, 2);
  EXPECT_FALSE(less.kout(&r, 0));
  EXPECT_TRUE(less.kout(&r, 1));
  EXPECT_EQ(r, 1);
}

struct ComparisonCase {
  const char* name;
  Factory make;
  float a, b;
  bool holds;
};

TEST(OperatorsCompare, RelationsAtControlAndAudioRate) {
  // The relations follow float comparison: -0 equals 0, and NaN doesn't equal itself. For the two
  // logical operators any nonzero operand is true, including -1 and 0.5, while both zeros are
  // false.
  const ComparisonCase cases[] = {
      {"<", fresh<ComparisonOperator<kLess>>, 1, 1, false},
      {"<=", fresh<ComparisonOperator<kLessEqual>>, 1, 1, true},
      {">", fresh<ComparisonOperator<kGreater>>, 2, 1, true},
      {">=", fresh<ComparisonOperator<kGreaterEqual>>, 0, 1, false},
      {"==", fresh<ComparisonOperator<kEqual>>, -0.0f, 0, true},
      {"== NaN", fresh<ComparisonOperator<kEqual>>, kNaN, kNaN, false},
      {"!=", fresh<ComparisonOperator<kNotEqual>>, 1, 2, true},
      {"&&", fresh<ComparisonOperator<kBothTrue>>, 1, 0, false},
      {"&& both", fresh<ComparisonOperator<kBothTrue>>, -1, 0.5f, true},
      {"||", fresh<ComparisonOperator<kEitherTrue>>, 0, 0.5f, true},
      {"|| neither", fresh<ComparisonOperator<kEitherTrue>>, 0, -0.0f, false},
  };
  for (const ComparisonCase& c : cases) {
    auto o = c.make();
    o->kin(c.a, 0);
    o->kin(c.b, 1);
    o->kin(0, 2);
    float r;
    EXPECT_EQ(o->kout(&r, 0), c.holds) << c.name;
    EXPECT_EQ(o->kout(&r, 1), !c.holds) << c.name;

    // The same object goes on to audio rate, where a single output carries 1 or 0 for the relation
    // instead of routing b.
    step(*o, "_UP");
    o->setbuffersize(3);
    // The first two samples repeat the case and must agree. The third pair only fills the block
    // and isn't checked.
    float a[3] = {c.a, c.a, 7}, b[3] = {c.b, c.b, 7}, out[3] = {-1, -1, -1};
    float* ins[2] = {a, b};
    float* outs[1] = {out};
    o->process(ins, outs);
    EXPECT_EQ(out[0], c.holds ? 1.0f : 0.0f) << c.name;
    EXPECT_EQ(out[1], out[0]) << c.name;
  }
}

// Comparisons have just two variants, control and audio, with no table variant above them. Steps
// past either end change nothing.
TEST(OperatorsCompare, VariantSteps) {
  ComparisonOperator<kGreater> greater;
  auto ports = [&] {
    return std::vector<int>{greater.audioInCount, greater.audioOutCount, greater.controlInCount,
                            greater.controlOutCount};
  };
  EXPECT_EQ(ports(), (std::vector<int>{0, 0, 3, 2}));
  step(greater, "_UP");
  EXPECT_EQ(ports(), (std::vector<int>{2, 1, 0, 0}));
  step(greater, "_UP");
  EXPECT_EQ(ports(), (std::vector<int>{2, 1, 0, 0}));
  step(greater, "anything");  // any text but "_UP" steps down
  EXPECT_EQ(ports(), (std::vector<int>{0, 0, 3, 2}));
  step(greater, "_DWN");
  EXPECT_EQ(ports(), (std::vector<int>{0, 0, 3, 2}));
}

// Expected results are kept per rate because the cosine of 262.5 differs: the operand is reduced
// at control rate but used as it is at audio rate. In the other rows both values agree.
struct UnaryCase {
  const char* name;
  Factory make;
  float x, control, audio;
};

TEST(OperatorsUnary, ResultsAtControlAndAudioRate) {
  // 300 lies beyond the reduction limit of both rates, so one step is taken off and the cosine is
  // that of about 36.106. The same subtraction in float is repeated here so that the rounding
  // matches exactly.
  const float kCos36 = float(std::cos(double(300.0f - math::kReductionStep)));
  // Amplitude to decibels is 90 + 20 * log10(x), so 1 gives 90 and 0.1 gives 70, while zero and
  // negative input give 0. The opposite direction turns 70 into 10^-1. Conversion to an integer
  // cuts toward zero, holds 1e10 at the largest int and turns NaN into 0. The fraction keeps the
  // sign of its operand, and is 0 for infinity. Angles reduce symmetrically, so the sine of -300
  // is minus that of 300.
  const UnaryCase cases[] = {
      {"!", fresh<UnaryOperator<kLogicalNot>>, 0, 1, 1},
      {"! set", fresh<UnaryOperator<kLogicalNot>>, 0.1f, 0, 0},
      {"abs", fresh<UnaryOperator<kAbsolute>>, -2.5f, 2.5f, 2.5f},
      {"acos", fresh<UnaryOperator<kArcCosine>>, 0.5f, float(std::acos(0.5)),
       float(std::acos(0.5))},
      {"asin", fresh<UnaryOperator<kArcSine>>, -1, float(std::asin(-1.0)), float(std::asin(-1.0))},
      {"atan", fresh<UnaryOperator<kArcTangent>>, 1, float(std::atan(1.0)), float(std::atan(1.0))},
      {"ampdb", fresh<UnaryOperator<kAmpToDb>>, 1, 90, 90},
      {"ampdb 0.1", fresh<UnaryOperator<kAmpToDb>>, 0.1f, 70, 70},
      {"ampdb zero", fresh<UnaryOperator<kAmpToDb>>, 0, 0, 0},
      {"ampdb negative", fresh<UnaryOperator<kAmpToDb>>, -1, 0, 0},
      {"ceil", fresh<UnaryOperator<kCeiling>>, -1.5f, -1, -1},
      {"cos", fresh<UnaryOperator<kCosine>>, 0.5f, float(std::cos(0.5)), float(std::cos(0.5))},
      {"cos reduced at control only", fresh<UnaryOperator<kCosine>>, 262.5f,
       float(std::cos(double(262.5f - math::kReductionStep))), float(std::cos(262.5))},
      {"cos 300", fresh<UnaryOperator<kCosine>>, 300, kCos36, kCos36},
      {"cos infinite", fresh<UnaryOperator<kCosine>>, kInf, kNaN, kNaN},
      {"dbamp", fresh<UnaryOperator<kDbToAmp>>, 70, float(std::pow(10.0, -1.0)),
       float(std::pow(10.0, -1.0))},
      {"exp", fresh<UnaryOperator<kExponential>>, 1, float(std::exp(1.0)), float(std::exp(1.0))},
      {"floor", fresh<UnaryOperator<kFloorOf>>, -1.5f, -2, -2},
      {"frac", fresh<UnaryOperator<kFraction>>, -2.75f, -0.75f, -0.75f},
      {"frac huge", fresh<UnaryOperator<kFraction>>, 3e9f, 0, 0},
      {"frac infinite", fresh<UnaryOperator<kFraction>>, -kInf, 0, 0},
      {"int", fresh<UnaryOperator<kInteger>>, -2.75f, -2, -2},
      {"int huge", fresh<UnaryOperator<kInteger>>, 1e10f, 2147483647.0f, 2147483647.0f},
      {"int NaN", fresh<UnaryOperator<kInteger>>, kNaN, 0, 0},
      {"log", fresh<UnaryOperator<kNaturalLog>>, 2, float(std::log(2.0)), float(std::log(2.0))},
      {"log10", fresh<UnaryOperator<kDecimalLog>>, 1000, 3, 3},
      {"sgn", fresh<UnaryOperator<kSign>>, -0.1f, -1, -1},
      {"sgn minus zero", fresh<UnaryOperator<kSign>>, -0.0f, 0, 0},
      {"sgn positive", fresh<UnaryOperator<kSign>>, 3, 1, 1},
      {"sqrt", fresh<UnaryOperator<kSquareRoot>>, 2, float(std::sqrt(2.0)), float(std::sqrt(2.0))},
      {"sin", fresh<UnaryOperator<kSine>>, -300,
       -float(std::sin(double(300.0f - math::kReductionStep))),
       -float(std::sin(double(300.0f - math::kReductionStep)))},
      {"tan", fresh<UnaryOperator<kTangent>>, 1, float(std::tan(1.0)), float(std::tan(1.0))},
      {"E", fresh<UnaryOperator<kEConstant>>, 123, 2.7182817f, 2.7182817f},
      {"PI", fresh<UnaryOperator<kPiConstant>>, 123, 3.14159274f, 3.14159274f},
  };
  for (const UnaryCase& c : cases) {
    auto o = c.make();
    // The only input is also the trigger, so one kin computes the result, and the second kout
    // below must find nothing left.
    EXPECT_TRUE(o->kin(c.x, 0)) << c.name;
    float r = -12345;
    EXPECT_TRUE(o->kout(&r, 0)) << c.name;
    expectSame(r, c.control, std::string(c.name) + " at control rate");
    EXPECT_FALSE(o->kout(&r, 0)) << c.name;

    step(*o, "_UP");
    EXPECT_EQ(o->audioInCount, 1);
    EXPECT_EQ(o->audioOutCount, 1);
    EXPECT_EQ(o->controlInCount, 0);
    o->setbuffersize(2);
    // Both samples carry the operand, so a result that reached only the first would be noticed.
    float in[2] = {c.x, c.x}, out[2] = {-1, -1};
    float* ins[1] = {in};
    float* outs[1] = {out};
    o->process(ins, outs);
    expectSame(out[0], c.audio, std::string(c.name) + " at audio rate");
    expectSame(out[1], c.audio, std::string(c.name) + " at audio rate");
  }
}

// At control rate such an operand throws and leaves nothing to send. The same value in an audio
// block can't be reported that way and comes out as 0.
TEST(OperatorsUnary, RefusedOperandsAtControlRateAndTheirAudioFallbacks) {
  const Refusal cases[] = {
      {"acos", fresh<UnaryOperator<kArcCosine>>, 0, 1.5f,
       "acos:: 1st controlinput: the input is higher than 1 or lower than -1."},
      {"asin", fresh<UnaryOperator<kArcSine>>, 0, -1.01f,
       "asin:: 1st controlinput: the input is higher than 1 or lower than -1."},
      {"log", fresh<UnaryOperator<kNaturalLog>>, 0, 0,
       "log:: 1st controlinput: the input is lower than or equal to zero."},
      {"log10", fresh<UnaryOperator<kDecimalLog>>, 0, -2,
       "log10:: 1st controlinput: the input is lower than or equal to zero."},
      {"dbamp", fresh<UnaryOperator<kDbToAmp>>, 0, 0,
       "dbamp: the amplitude can't be negative or zero."},
      {"sqrt", fresh<UnaryOperator<kSquareRoot>>, 0, -1,
       "sqrt:: 1st controlinput: the input can't be negative."},
  };
  for (const Refusal& c : cases) {
    auto o = c.make();
    EXPECT_EQ(refusalOf(*o, c.value, 0), c.text) << c.name;
    float r;
    EXPECT_FALSE(o->kout(&r, 0)) << c.name;
    step(*o, "_UP");
    o->setbuffersize(1);
    float in[1] = {c.value}, out[1] = {-1};
    float* ins[1] = {in};
    float* outs[1] = {out};
    o->process(ins, outs);
    EXPECT_EQ(out[0], 0) << c.name;
  }
}

TEST(OperatorsUnary, ControlRateKeepsTheReducedOperand) {
  UnaryOperator<kCosine> cosine;
  cosine.kin(300, 0);
  // One step is taken off: 300 becomes about 36.106, which puts the step near 263.894. A negative
  // angle moves up by the same amount.
  EXPECT_NEAR(cosine.operand(), 36.106, 1e-3);
  cosine.kin(-300, 0);
  EXPECT_NEAR(cosine.operand(), -36.106, 1e-3);
  // At 262 the operand is already reduced and lands near -1.894, while 261.9 is kept unchanged, so
  // the control limit lies between them.
  cosine.kin(262, 0);
  EXPECT_LT(cosine.operand(), 0);
  cosine.kin(261.9f, 0);
  EXPECT_EQ(cosine.operand(), 261.9f);
}

TEST(OperatorsUnary, HugeAndInfiniteAnglesNeitherHangNorLeaveTheRange) {
  for (float limit : {math::kControlReductionLimit, math::kBlockReductionLimit}) {
    // These operands would need up to about 1e36 single steps, and at that size subtracting one
    // step no longer changes a float, so a plain loop would never end.
    for (float x : {1e5f, 3e9f, 1e30f, 3.4e38f, -1e5f, -3e9f, -1e30f, -3.4e38f}) {
      float r = math::reduceRange(x, limit);
      EXPECT_TRUE(r >= -limit && r < limit) << x << " -> " << r;
      // The amount taken off must be a whole number of steps, or the angle would change. For 1e5
      // that is 378 steps, leaving about 248.15. Only the operands of that size are checked this
      // way.
      double turns = (double(x) - r) / math::kReductionStep;
      if (std::fabs(x) < 1e6) {
        EXPECT_NEAR(turns, std::round(turns), 1e-3) << x;
      }
    }
    // Infinities and NaN come back as they are. The sine of an infinity is then NaN, as the audio
    // block below expects.
    EXPECT_EQ(math::reduceRange(kInf, limit), kInf);
    EXPECT_EQ(math::reduceRange(-kInf, limit), -kInf);
    EXPECT_TRUE(std::isnan(math::reduceRange(kNaN, limit)));
  }
  // Within the stepped range the result is that of the step-by-step float loop.
  float x = 5000.5f, stepped = x;
  // 5000.5 takes 18 steps to fall to about 250.4. Each subtraction rounds in float, and the exact
  // comparison demands the same accumulated rounding from reduceRange.
  while (stepped >= 263.0f)
    stepped -= math::kReductionStep;
  EXPECT_EQ(math::reduceRange(x, 263.0f), stepped);

  UnaryOperator<kSine> sine;
  step(sine, "_UP");
  sine.setbuffersize(4);
  float in[4] = {1e30f, -kInf, 3.4e38f, 1e6f}, out[4];
  float* ins[1] = {in};
  float* outs[1] = {out};
  sine.process(ins, outs);
  EXPECT_LE(std::fabs(out[0]), 1);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_LE(std::fabs(out[2]), 1);
  // Past the stepped range whole steps are taken off exactly, without the loop's rounding.
  double step = math::kReductionStep, turns = std::ceil((1e6 - 263.0) / step);
  EXPECT_NEAR(out[3], std::sin(1e6 - turns * step), 1e-5);
}

TEST(OperatorsUnary, RandDrawsFromItsGeneratorInTheUnitRange) {
  // The state read as a fraction of 2^32 gives exactly 0.5 here. The value is taken from the state
  // before it advances, which the next check confirms.
  math::UnitRandom r(0x80000000u);
  EXPECT_EQ(r.next(), 0.5f);
  EXPECT_EQ(r.state(), 0x80000000u * math::UnitRandom::kMultiplier + math::UnitRandom::kIncrement);
  // The largest state is the critical one: converted to float directly it would round up to 2^32
  // and give 1, which lies outside the range.
  math::UnitRandom top(0xffffffffu);
  EXPECT_LT(top.next(), 1.0f);

  UnaryOperator<kRandom> random;
  float first = 0, second = 0;
  random.kin(0, 0);
  random.kout(&first, 0);
  random.kin(0, 0);
  random.kout(&second, 0);
  EXPECT_NE(first, second);
  step(random, "_UP");
  random.setbuffersize(256);
  std::vector<float> in(256, 5.0f), out(256, -1);
  float* ins[1] = {in.data()};
  float* outs[1] = {out.data()};
  random.process(ins, outs);
  double sum = 0;
  for (float v : out) {
    EXPECT_TRUE(v >= 0 && v < 1) << v;
    sum += v;
  }
  // The mean of 256 uniform draws has a standard deviation of about 0.018, so a tolerance of 0.1
  // leaves more than five of them.
  EXPECT_NEAR(sum / 256, 0.5, 0.1);
}

TEST(OperatorsAudio, TwoOperandRulesPerSample) {
  struct Case {
    const char* name;
    Factory make;
    std::vector<float> a, b, out;
  };
  // Operands that control rate refuses give 0 here: a zero divisor, or a remainder by -3 or 0.5.
  // Division also gives 0 for the tiny divisor 5e-8, but still divides by -1e-7. Shift counts wrap
  // as at control rate, so 32 shifts by 0 and -31 by 1. NaN and infinity from pow are not
  // replaced.
  const Case cases[] = {
      {"/",
       fresh<BinaryOperator<kDivide>>,
       {1, 1, 1, 1},
       {4, 5e-8f, -1e-7f, 0},
       {0.25f, 0, -1e7f, 0}},
      {"%", fresh<BinaryOperator<kModulo>>, {-7, 7, 7, 7}, {3, -3, 0.5f, 2.5f}, {-1, 0, 0, 1}},
      {"<<", fresh<BinaryOperator<kLeftShift>>, {1, 1, -1, 1}, {3, 32, 1, -31}, {8, 1, -2, 2}},
      {"pow",
       fresh<BinaryOperator<kPower>>,
       {2, 4, -1, 0},
       {3, 0.5f, 0.5f, -1},
       {8, 2, kNaN, kInf}},
      {"max", fresh<BinaryOperator<kMaximum>>, {1, -1, 0, 3}, {2, -2, -0.0f, 3}, {2, -1, 0, 3}},
  };
  for (const Case& c : cases) {
    auto o = c.make();
    step(*o, "_UP");
    o->setbuffersize(4);
    // The case is const while process takes pointers to non-const floats, so the operands are
    // copied first.
    std::vector<float> a = c.a, b = c.b, out(4, -99);
    float* ins[2] = {a.data(), b.data()};
    float* outs[1] = {out.data()};
    o->process(ins, outs);
    for (int i = 0; i < 4; ++i)
      expectSame(out[i], c.out[i], std::string(c.name) + " #" + std::to_string(i));
  }
}

TEST(OperatorsVariants, OneAndTwoOperandStepsStopAtBothEnds) {
  std::unique_ptr<PatchObject> objects[] = {fresh<BinaryOperator<kMinus>>(),
                                            fresh<UnaryOperator<kSine>>()};
  // Indexed like the objects, with the two-operand one first. Its table variant has 4 control
  // inputs and its control variant 3; the one-operand object has 3 and 1.
  const int kTableControlIns[] = {4, 3}, kControlIns[] = {3, 1};
  for (int k = 0; k < 2; ++k) {
    PatchObject& o = *objects[k];
    step(o, "_DWN");
    EXPECT_EQ(o.controlOutCount, 1);
    step(o, "_UP");
    EXPECT_EQ(o.audioOutCount, 1);
    EXPECT_EQ(o.controlInCount, 0);
    // Unknown text moves these objects up from audio to tables, the opposite of the comparisons,
    // where it moves down.
    step(o, "whatever");  // any text but "_DWN" steps up
    EXPECT_EQ(o.audioOutCount, 0);
    EXPECT_EQ(o.controlInCount, kTableControlIns[k]);
    step(o, "_UP");
    EXPECT_EQ(o.controlInCount, kTableControlIns[k]);
    EXPECT_EQ(o.controlOutCount, 0);
    step(o, "_DWN");
    step(o, "_DWN");
    EXPECT_EQ(o.controlOutCount, 1);
    EXPECT_EQ(o.controlInCount, kControlIns[k]);
  }
}

}  // namespace
}  // namespace vek::operators

namespace vek::operators {
namespace {

TEST(OperatorsRegistry, EveryNameIsBuiltInItsControlVariant) {
  struct Family {
    std::vector<const char*> names;
    // Audio inputs, audio outputs, control inputs and control outputs, in the order the check
    // below gathers them.
    std::array<int, 4> ports;
  };
  const Family families[] = {
      {{"+", "-", "*", "/", "%", "&", "^", "|", "<<", ">>", "->", "atan2", "max", "min", "pow"},
       {0, 0, 3, 1}},
      {{"<", "<=", ">", ">=", "==", "!=", "&&", "||"}, {0, 0, 3, 2}},
      {{"!",    "abs", "acos", "asin",  "atan", "ampdb", "ceil", "cos", "dbamp", "exp", "floor",
        "frac", "int", "log",  "log10", "rand", "sgn",   "sqrt", "sin", "tan",   "E",   "PI"},
       {0, 0, 1, 1}},
  };
  // The context handed to each object refers to this engine, so it is created before the objects
  // and outlives them.
  Engine engine{builtInObjects()};
  for (const Family& f : families)
    for (const char* name : f.names) {
      const ObjectRow* row = builtInObjects().find(name);
      // Stops the test at an unregistered name, since the row is dereferenced next.
      ASSERT_TRUE(row) << name;
      auto o = row->make(ObjectContext{engine, 1, name});
      // The extra parentheses keep the commas inside the braces from being read as separate macro
      // arguments.
      EXPECT_EQ(
          (std::array{o->audioInCount, o->audioOutCount, o->controlInCount, o->controlOutCount}),
          f.ports)
          << name;
    }
}

}  // namespace
}  // namespace vek::operators
