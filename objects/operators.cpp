/*
 * Binds the text of the operators and functions of three families to the classes that run them. A
 * row names one class template, BinaryOperator, ComparisonOperator or UnaryOperator, instantiated
 * on a constexpr operation, so the functions an object calls are fixed at compile time and
 * inlining into the block loops is possible. The finished table is exported as one ObjectFamily,
 * which is constant-initialised and therefore ready before any dynamic initialiser runs.
 */
#include "objects/operators.h"

#include "engine/object_registry.h"
#include "objects/operators_binary.h"
#include "objects/operators_compare.h"
#include "objects/operators_unary.h"

namespace vek {

namespace {
using namespace operators;
using namespace operators::binary;
using namespace operators::comparison;
using namespace operators::unary;

// The text in a row and the name inside its operation are separate copies: the help prints the
// operation's, so a rename has to change both. The operations are found through the using
// directives above, so their names must stay unique across the three nested namespaces, or the use
// here becomes ambiguous. Only `+` fills the last two columns.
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
