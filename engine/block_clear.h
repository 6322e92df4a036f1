#pragma once
// Clearing a stream's interleaved output block before the objects add to it.
#include <cstddef>

namespace vek {

// Sets `count` floats from `out` to +0. glibc's memset stores vectors below 2 KiB and takes
// `rep stosb` from there on, which costs no less than vector stores at a block's sizes and is
// counted byte by byte by instruction counters: from 2 KiB on the block takes vector stores at
// the widest instruction set the machine runs.
void clearSamples(float* out, std::size_t count);

}  // namespace vek
