// Clearing an output block with vector stores, written once over Google Highway and compiled
// by it for each instruction set it targets; the widest the machine runs is called.
#include "engine/block_clear.h"

#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/block_clear.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vek::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void ClearSamples(float* out, std::size_t count) {
  const hn::ScalableTag<float> d;
  const auto zero = hn::Zero(d);
  const std::size_t lanes = hn::Lanes(d);
  std::size_t k = 0;
  for (; k + 4 * lanes <= count; k += 4 * lanes) {
    hn::StoreU(zero, d, out + k);
    hn::StoreU(zero, d, out + k + lanes);
    hn::StoreU(zero, d, out + k + 2 * lanes);
    hn::StoreU(zero, d, out + k + 3 * lanes);
  }
  for (; k + lanes <= count; k += lanes)
    hn::StoreU(zero, d, out + k);
  for (; k < count; ++k)
    out[k] = 0;
}

}  // namespace vek::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vek {
HWY_EXPORT(ClearSamples);

void clearSamples(float* out, std::size_t count) {
  constexpr std::size_t kVectorStoresFrom = 2048 / sizeof(float);
  if (count >= kVectorStoresFrom) return HWY_DYNAMIC_DISPATCH(ClearSamples)(out, count);
  // The empty asm hides that the size is small, so that the compiler calls glibc's memset
  // instead of expanding one of its own as `rep stosq`.
  std::size_t bytes = count * sizeof(float);
  asm("" : "+r"(bytes));
  std::memset(out, 0, bytes);
}
}  // namespace vek
#endif
