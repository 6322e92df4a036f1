#pragma once
// The comparison and logic operators (`<`, `<=`, `>`, `>=`, `==`, `!=`, `&&`, `||`): a control
// variant that routes b to one of two outputs by the relation, and an audio variant of 1.0/0.0
// samples.
#include <string_view>

#include "objects/operator_loops.h"
#include "objects/operators.h"

namespace vek::operators {

struct ComparisonOp {
  std::string_view name;
  // Fixed at compile time for each operator, which lets process pass it to compareEach as a
  // template argument.
  bool (*relation)(float a, float b);
};

namespace comparison {
inline constexpr ComparisonOp kLess{"<", [](float a, float b) { return a < b; }};
inline constexpr ComparisonOp kLessEqual{"<=", [](float a, float b) { return a <= b; }};
inline constexpr ComparisonOp kGreater{">", [](float a, float b) { return a > b; }};
inline constexpr ComparisonOp kGreaterEqual{">=", [](float a, float b) { return a >= b; }};
inline constexpr ComparisonOp kEqual{"==", [](float a, float b) { return a == b; }};
inline constexpr ComparisonOp kNotEqual{"!=", [](float a, float b) { return a != b; }};
// Any nonzero operand counts as true: a = 0.5 and b = -2 hold, a = 0 and b = 3 do not.
inline constexpr ComparisonOp kBothTrue{"&&", [](float a, float b) { return a != 0 && b != 0; }};
inline constexpr ComparisonOp kEitherTrue{"||", [](float a, float b) { return a != 0 || b != 0; }};
}  // namespace comparison

template <const ComparisonOp& Op>
class ComparisonOperator final : public KitObject {
 public:
  ComparisonOperator() : KitObject(kComparisonVariants, 0, StepRule::upElseDown) {}

  // Control thread (or the command thread for "_kin=").
  bool kin(float value, int port) override {
    if (variantIndex() != kControl) return false;
    switch (port) {
      case 0:
        a_ = value;
        return false;
      case 1:
        b_ = value;
        return false;
      case 2:
        // The value arriving here is ignored; it only triggers. With a = 2 and b = 5, "<" stores
        // true, so b leaves on output 1.
        result_ = Op.relation(a_, b_);
        pending_ = true;
        return true;
      default:
        return false;
    }
  }

  // Output 1 sends b when the relation holds, output 2 when it does not.
  bool kout(float* value, int port) override {
    // Asking the wrong output leaves pending_ set, so the outputs may be asked in either order.
    if (!pending_ || port != (result_ ? 0 : 1)) return false;
    // Clearing the flag lets each trigger send b once.
    pending_ = false;
    *value = b_;
    return true;
  }

  bool computesAlone() const override { return true; }
  // Audio thread.
  void process(float** in, float** out) override {
    if (variantIndex() == kAudio) compareEach<Op.relation>(in[0], in[1], out[0], blockSize);
  }

 protected:
  void describe(TextOut& out) override {
    out.printf(
        "%.*s: compares a with b. Control rate: inputs 1 and 2 store a and b, input 3 "
        "sends b on output 1 when a %.*s b holds, else on output 2. \"_UP\" steps to "
        "audio rate (1 or 0 per sample), \"_DWN\" back.",
        int(Op.name.size()), Op.name.data(), int(Op.name.size()), Op.name.data());
  }

 private:
  void variantEntered(int variant) override {
    // Both operands restart at 0, and a result not yet sent is dropped.
    if (variant == kControl) a_ = b_ = 0, pending_ = false;
  }

  float a_ = 0;
  float b_ = 0;
  bool result_ = false;
  bool pending_ = false;
};

}  // namespace vek::operators
