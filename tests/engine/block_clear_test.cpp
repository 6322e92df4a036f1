// The stream block's clear: every float of the block becomes +0 and none beyond it changes, at
// every vector target, over block lengths on both sides of where the vector stores take over
// and at every alignment of a float.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/block_clear.h"
#include "tests/support/vector_targets.h"

namespace vek::test {
namespace {

TEST(BlockClear, ZeroesEveryFloatOfTheBlockAndNoOther) {
  atEveryVectorTarget([] {
    std::vector<std::size_t> counts = {0, 1, 7, 8, 31, 33, 128, 511, 512, 513, 1024, 4096, 4099};
    for (std::size_t c = 0; c < 40; ++c)
      counts.push_back(490 + c * 3);
    for (std::size_t count : counts)
      for (std::size_t offset = 0; offset < 4; ++offset) {
        constexpr float kMark = -1.5f;
        std::vector<float> buffer(count + 12, kMark);
        clearSamples(buffer.data() + 4 + offset, count);
        for (std::size_t k = 0; k < buffer.size(); ++k) {
          const bool inside = k >= 4 + offset && k < 4 + offset + count;
          uint32_t bits;
          std::memcpy(&bits, &buffer[k], sizeof bits);
          ASSERT_EQ(bits, inside ? 0u : 0xbfc00000u) << count << " " << offset << " " << k;
        }
      }
  });
}

}  // namespace
}  // namespace vek::test
