#pragma once
// The named wavetable generators. A generator fills a fresh TableContents from a parameter
// list, outside any table lock, and raises its message (throws Failure) on any error; nothing
// it built survives a failure. Command or control thread, never the audio thread.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tables/table.h"

namespace vek {

inline constexpr int kGeneratorCount = 17;
inline constexpr int kSampleGenerator = 0;
inline constexpr int kConcatGenerator = 14;
inline constexpr int kEmptyGenerator = 15;
inline constexpr int kHrtfGenerator = 16;

// The name of generator `index` (0 to 16), in the order that gives the stored indexes.
std::string_view generatorName(int index);
// The index of the generator called `name`, or -1.
int findGenerator(std::string_view name);

// Builds the contents of generator `index`. `sampleRate` is the table's current rate, carried
// through (only the sample generator changes it). `replacedBytes` are the counted samples that
// the new contents will replace: they count as free in the table memory budget.
TableContents generate(int index, std::span<const GeneratorParam> params, int32_t sampleRate,
                       uint64_t replacedBytes = 0);

// Builds `table` anew from a definition and swaps it in; on failure throws and leaves the
// table as it was. Used by the table object and by editors that regenerate a stored definition.
void regenerate(Table& table, int generatorIndex, std::vector<GeneratorParam> params);

}  // namespace vek
