#pragma once
// Blocks that hold one value throughout. A producer marks such an output, and a consumer that
// takes the mark skips the pass over the samples; when every reader of a signal takes it, the
// producer need not write the samples at all. Marks live in the schedule's calls, not in the
// buffers, so that a buffer reused, or written in place by the next object, never carries a
// stale one: each input looks at the call that produced its signal in this block, which ran
// before it and cleared its marks first.
#include <cstdint>

#include "engine/node_record.h"

namespace vek {

// The outputs of one call that hold one value each in this block.
struct ConstantOutputs {
  uint16_t mask = 0;
  float value[kMaxPorts] = {};
};

struct BlockMarks {
  ConstantOutputs out;
  // Outputs whose every reader takes a mark, so that a marked one may stay unwritten.
  uint16_t markOnly = 0;
  // For each input, the outputs of the call whose signal it reads, and which one of them;
  // null for a signal that is never marked (a sum of several).
  const ConstantOutputs* from[kMaxPorts] = {};
  uint8_t output[kMaxPorts] = {};
};

// The silent buffer's signal: zero throughout, and written.
inline constexpr ConstantOutputs kSilentOutputs{uint16_t(~0u), {}};

}  // namespace vek
