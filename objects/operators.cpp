#include "objects/operators.h"

#include <cstdio>

#include "engine/object_registry.h"
#include "objects/operators_binary.h"
#include "objects/operators_compare.h"
#include "objects/operators_unary.h"

namespace vek {

namespace operators {

std::string_view ordinal(int inputFromOne) {
  static constexpr std::string_view kOrdinals[] = {"1st", "2nd", "3rd", "4th", "5th",
                                                   "6th", "7th", "8th", "9th"};
  return inputFromOne >= 1 && inputFromOne <= 9 ? kOrdinals[inputFromOne - 1] : "";
}

void acceptTable(TableInput& input, float value, TableTexts texts, std::string_view name,
                 int inputFromOne) {
  TableInput::Outcome outcome = input.take(value);
  if (outcome != TableInput::Outcome::refused && outcome != TableInput::Outcome::replaced) return;
  char prefix[64];
  if (texts == TableTexts::generic)
    std::snprintf(prefix, sizeof prefix, "Error::");
  else if (texts == TableTexts::quotedName)
    std::snprintf(prefix, sizeof prefix, "'%.*s'::", int(name.size()), name.data());
  else
    std::snprintf(prefix, sizeof prefix, "%.*s::", int(name.size()), name.data());
  std::string_view number = ordinal(inputFromOne);
  if (outcome == TableInput::Outcome::refused)
    failf("%s %.*s %s: this signal is not a table. Please remove this input-wire.", prefix,
          int(number.size()), number.data(),
          texts == TableTexts::checkedInput ? "controlinput" : "input");
  failf(
      "%s %.*s input: WARNING: you have connected 2 or more tables to here. The last table is "
      "used; after a disconnect, none is used.",
      prefix, int(number.size()), number.data());
}

}  // namespace operators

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
extern const ObjectFamily kOperatorObjects{kRows};

}  // namespace vek
