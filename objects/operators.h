#pragma once
// What the operator families share: the variant tables stepped by "_UP"/"_DWN" (port counts and
// port names of each variant) and the table calculation of the arithmetic families.
#include <array>
#include <cstdint>
#include <string_view>

#include "kit/object_kit.h"
#include "tables/table_input.h"

namespace vek::operators {

// Variant indexes, in "_UP" order. `+` and `*` go on past the table variant to the glide
// variant (one audio input plus a gliding operand) and then to 3 ... 9 audio inputs.
enum VariantIndex : int { kControl = 0, kAudio = 1, kTable = 2, kGlide = 3, kThreeInputs = 4 };
inline constexpr int kLastFoldVariant = kThreeInputs + 6;  // 9 audio inputs

namespace names {
inline constexpr std::string_view kResult[] = {"result"};
inline constexpr std::string_view kPair[] = {"a", "b"};
inline constexpr std::string_view kSignals[] = {"1st signal", "2nd signal", "3rd signal",
                                                "4th signal", "5th signal", "6th signal",
                                                "7th signal", "8th signal", "9th signal"};
inline constexpr std::string_view kBinaryControl[] = {"a (cold)", "b (cold)",
                                                      "trigger: compute and send"};
inline constexpr std::string_view kBinaryTable[] = {
    "1st source table", "2nd source table", "trigger: compute the output table", "output table"};
inline constexpr std::string_view kGlideOperand[] = {"operand, reached gliding over one block"};
inline constexpr std::string_view kCompareControl[] = {"a (cold)", "b (cold)",
                                                       "trigger: compare and send b"};
inline constexpr std::string_view kCompareOutputs[] = {"b, when the relation holds",
                                                       "b, when it does not"};
inline constexpr std::string_view kCompareSample[] = {"1 when the relation holds, else 0"};
inline constexpr std::string_view kX[] = {"x"};
inline constexpr std::string_view kXHot[] = {"x (hot)"};
inline constexpr std::string_view kUnaryTable[] = {"source table", "output table",
                                                   "trigger: compute the output table"};
}  // namespace names

constexpr Variant foldVariant(int inputs) {
  return {{int8_t(inputs), 1, 0, 0}, {{{names::kSignals, std::size_t(inputs)}, names::kResult}}};
}

inline constexpr Variant kBinaryVariants[] = {
    {{0, 0, 3, 1}, {{{}, {}, names::kBinaryControl, names::kResult}}},
    {{2, 1, 0, 0}, {{names::kPair, names::kResult}}},
    {{0, 0, 4, 0}, {{{}, {}, names::kBinaryTable}}},
    {{1, 1, 1, 0}, {{{names::kSignals, 1}, names::kResult, names::kGlideOperand}}},
    foldVariant(3),
    foldVariant(4),
    foldVariant(5),
    foldVariant(6),
    foldVariant(7),
    foldVariant(8),
    foldVariant(9),
};
inline constexpr Variant kComparisonVariants[] = {
    {{0, 0, 3, 2}, {{{}, {}, names::kCompareControl, names::kCompareOutputs}}},
    {{2, 1, 0, 0}, {{names::kPair, names::kCompareSample}}},
};
inline constexpr Variant kUnaryVariants[] = {
    {{0, 0, 1, 1}, {{{}, {}, names::kXHot, names::kResult}}},
    {{1, 1, 0, 0}, {{names::kX, names::kResult}}},
    {{0, 0, 3, 0}, {{{}, {}, names::kUnaryTable}}},
};

// The table calculation every operator with a table variant offers: fills the output table
// from the source table(s). Any thread that runs kin; false: refused on the audio thread.
class TableCalculation : public KitObject {
 public:
  virtual bool calculateTable() = 0;

 protected:
  using KitObject::KitObject;
};

// Which texts an operator's table inputs raise: "Error:: 1st input: ...", "'/':: 1st input:
// ..." (operators that check their operands) or "acos:: 1st controlinput: ..." (functions that
// check theirs; the warning says "input").
inline constexpr TableTexts genericTable(int input) {
  return {.name = "Error", .input = input};
}
inline constexpr TableTexts quotedTable(std::string_view name, int input) {
  return {.name = name, .input = input, .quoted = true};
}
inline constexpr TableTexts checkedTable(std::string_view name, int input) {
  return {.name = name, .input = input, .refusedPort = "controlinput"};
}

inline constexpr const char* kTwoTablesNeeded =
    "error: two input tables and an output table are needed to do the calculation.";
inline constexpr const char* kOneTableNeeded =
    "error: an input and an output table are needed to do the calculation.";

}  // namespace vek::operators
