#pragma once
// Blocks handed to foreign effects (VST 2, LV2). The engine may give an input and an output one
// buffer; an effect may write an output before it has read the input that shares it, so such
// an input is read from a copy.
#include <algorithm>
#include <cstddef>

namespace vek {

// `source`, or `copy` holding its block when one of the `outputs` buffers of `out` is `source`.
inline float* inputApartFromOutputs(float* source, float* const* out, int outputs, float* copy,
                                    std::size_t block) {
  for (int o = 0; o < outputs; ++o)
    if (out[o] == source) {
      std::copy_n(source, block, copy);
      return copy;
    }
  return source;
}

}  // namespace vek
