#include "tables/table_generators.h"

#include "engine/failure.h"

namespace vek {

namespace {
constexpr std::string_view kNames[kGeneratorCount] = {
    "sample", "data",       "random",   "step",     "lineseg", "expseg",
    "cubicseg", "spline",   "polynomial", "window", "harm",    "harm_phase",
    "periodic", "buzz",     "concat",   "empty",    "hrtf"};
}  // namespace

std::string_view generatorName(int index) {
  return index >= 0 && index < kGeneratorCount ? kNames[index] : std::string_view{};
}

TableContents generate(int index, std::span<const GeneratorParam> params, int32_t sampleRate) {
  fail("table: unknown table generator name.");
}

void regenerate(Table& table, int generatorIndex, std::vector<GeneratorParam> params) {
  int32_t rate;
  {
    std::lock_guard hold(table.lock);
    rate = table.sampleRate;
  }
  TableContents fresh = generate(generatorIndex, params, rate);
  table.install(std::move(fresh), std::move(params), generatorIndex);
}

}  // namespace vek
