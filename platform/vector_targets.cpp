#include "platform/vector_targets.h"

#include <algorithm>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "platform/vector_targets.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/targets.h>

HWY_BEFORE_NAMESPACE();
namespace vek::HWY_NAMESPACE {
int FloatLanes() {
  return int(hwy::HWY_NAMESPACE::Lanes(hwy::HWY_NAMESPACE::ScalableTag<float>()));
}
}  // namespace vek::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vek {

namespace {
// Taken before any choice, which Highway applies by narrowing what the machine runs.
const std::vector<int64_t>& compiledAndRun() {
  static const std::vector<int64_t> all = [] {
    std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    // Highway's targets are bits, the widest the lowest.
    std::sort(targets.begin(), targets.end());
    return targets;
  }();
  return all;
}
}  // namespace

std::vector<int64_t> vectorTargets() {
  return compiledAndRun();
}

const char* vectorTargetName(int64_t target) {
  return hwy::TargetName(target);
}

int64_t vectorTarget() {
  const int64_t targets = hwy::SupportedTargets() & HWY_TARGETS;
  return targets & -targets;
}

HWY_EXPORT(FloatLanes);

int vectorFloatLanes() {
  return HWY_DYNAMIC_DISPATCH(FloatLanes)();
}

bool useVectorTarget(int64_t target) {
  const std::vector<int64_t>& all = compiledAndRun();
  if (target != 0 && std::find(all.begin(), all.end(), target) == all.end()) return false;
  hwy::SetSupportedTargetsForTest(target);
  return true;
}

}  // namespace vek
#endif
