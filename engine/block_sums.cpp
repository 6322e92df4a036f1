// The sums of the block schedule, written once over Google Highway and compiled by it for
// each instruction set it targets; the widest the machine runs is called. Each lane adds its
// samples in the order a scalar loop adds them, so that every target gives the same bits.
#include "engine/block_schedule.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "engine/block_sums.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vek::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Vectors of running sums per pass: they stay in registers while every input adds in.
constexpr int kSumChunk = 4;

void SumBlocks(const float* const* in, int count, float* out, int n) {
  const hn::ScalableTag<float> d;
  using V = hn::Vec<decltype(d)>;
  const int lanes = int(hn::Lanes(d));
  const int step = kSumChunk * lanes;
  int k0 = 0;
  for (; k0 + step <= n; k0 += step) {
    V acc[kSumChunk];
    for (int c = 0; c < kSumChunk; ++c)
      acc[c] = hn::LoadU(d, in[0] + k0 + c * lanes);
    for (int j = 1; j < count; ++j)
      for (int c = 0; c < kSumChunk; ++c)
        acc[c] = hn::Add(acc[c], hn::LoadU(d, in[j] + k0 + c * lanes));
    for (int c = 0; c < kSumChunk; ++c)
      hn::StoreU(acc[c], d, out + k0 + c * lanes);
  }
  for (; k0 < n; ++k0) {
    float acc = in[0][k0];
    for (int j = 1; j < count; ++j)
      acc += in[j][k0];
    out[k0] = acc;
  }
}

}  // namespace vek::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vek {
HWY_EXPORT(SumBlocks);

void sumBlocks(const float* const* in, int count, float* out, int n) {
  HWY_DYNAMIC_DISPATCH(SumBlocks)(in, count, out, n);
}
}  // namespace vek
#endif
