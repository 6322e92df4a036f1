#pragma once
// What the operator families share: the port counts of each variant, the variant step of
// "_UP"/"_DWN", and the block loops the audio variants run.
#include <array>
#include <cstdint>
#include <string_view>

#include "engine/object_base.h"
#include "tables/table_registry.h"

namespace vek::operators {

struct Ports {
  int8_t audioIns, audioOuts, controlIns, controlOuts;
};

// Variant indexes, in "_UP" order. `+` and `*` go on past the table variant to the glide
// variant (one audio input plus a gliding operand) and then to 3 ... 9 audio inputs.
enum Variant : int { kControl = 0, kAudio = 1, kTable = 2, kGlide = 3, kThreeInputs = 4 };
inline constexpr int kLastFoldVariant = kThreeInputs + 6;  // 9 audio inputs

inline constexpr std::array<Ports, kLastFoldVariant + 1> kBinaryPorts{{
    {0, 0, 3, 1},  // control: a, b, trigger; result
    {2, 1, 0, 0},  // audio
    {0, 0, 4, 0},  // table: 1st source, 2nd source, trigger, output table
    {1, 1, 1, 0},  // glide: one audio input, the gliding operand's target
    {3, 1, 0, 0},
    {4, 1, 0, 0},
    {5, 1, 0, 0},
    {6, 1, 0, 0},
    {7, 1, 0, 0},
    {8, 1, 0, 0},
    {9, 1, 0, 0},
}};
inline constexpr std::array<Ports, 2> kComparisonPorts{{
    {0, 0, 3, 2},  // control: a, b, trigger; b when true, b when false
    {2, 1, 0, 0},  // audio: 1.0 or 0.0 per sample
}};
inline constexpr std::array<Ports, 3> kUnaryPorts{{
    {0, 0, 1, 1},  // control: x (hot); result
    {1, 1, 0, 0},  // audio
    {0, 0, 3, 0},  // table: source, output table, trigger
}};

// The step a variant command makes, from `variant` within [0, last]; -1 at either end.
inline int steppedVariant(int variant, bool up, int last) {
  int next = up ? variant + 1 : variant - 1;
  return next >= 0 && next <= last ? next : -1;
}

// Arithmetic objects step down on "_DWN" and up on any other text; comparisons step up on
// "_UP" and down on any other text.
inline bool arithmeticStepsUp(std::string_view text) { return text != "_DWN"; }
inline bool comparisonStepsUp(std::string_view text) { return text == "_UP"; }

// The table calculation every operator with a table variant offers: fills the output table
// from the source table(s). Control thread.
class TableCalculation : public ObjectBase {
 public:
  virtual void calculateTable() = 0;
};

// "1st", "2nd", ... for the inputs named in messages (counted from 1).
std::string_view ordinal(int inputFromOne);

// Which texts an operator's table inputs raise.
enum class TableTexts {
  generic,       // "Error:: 1st input: ..."
  quotedName,    // "'/':: 1st input: ..."
  checkedInput,  // "acos:: 1st controlinput: ..." (its warning says "input")
};

// The standard table input step for table input `inputFromOne` of the object `name`: takes
// the table or clears the input, and raises the object's not-a-table or warning text.
// Control thread.
void acceptTable(TableInput& input, float value, TableTexts texts, std::string_view name,
                 int inputFromOne);

inline constexpr const char* kTwoTablesNeeded =
    "error: two input tables and an output table are needed to do the calculation.";
inline constexpr const char* kOneTableNeeded =
    "error: an input and an output table are needed to do the calculation.";

}  // namespace vek::operators
