#include "objects/operators.h"

#include "engine/object_families.h"
#include "objects/operators_binary.h"

namespace vek {

namespace operators {

std::string_view ordinal(int inputFromOne) {
  static constexpr std::string_view kOrdinals[] = {"1st", "2nd", "3rd", "4th", "5th",
                                                   "6th", "7th", "8th", "9th"};
  return inputFromOne >= 1 && inputFromOne <= 9 ? kOrdinals[inputFromOne - 1] : "";
}

}  // namespace operators

namespace {
using namespace operators;
using namespace operators::binary;

constexpr ObjectRow kRows[] = {
    {"+", make<BinaryOperator<kPlus>>},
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
};
}  // namespace

const ObjectFamily kOperatorObjects{kRows};

}  // namespace vek
