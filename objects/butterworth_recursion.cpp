#include "objects/butterworth_recursion.h"

#include "objects/filters.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "objects/butterworth_recursion.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vek::HWY_NAMESPACE {

// Two samples a turn, so that the history moves once per pair instead of being shuffled
// through registers every sample; the arithmetic is the same, sample for sample.
void RunRecursion(const Recursion& c, History& h, const float* in, float* out, int samples) {
  double x1 = h.x1, x2 = h.x2, y1 = h.y1, y2 = h.y2;
  int i = 0;
  for (; i + 2 <= samples; i += 2) {
    const double xa = double(in[i] + kAntiDenormal);
    const double xb = double(in[i + 1] + kAntiDenormal);
    const double ya = recursionStep(c, xa, x1, x2, y1, y2);
    const double yb = recursionStep(c, xb, xa, x1, ya, y1);
    out[i] = float(ya);
    out[i + 1] = float(yb);
    x2 = xa;
    x1 = xb;
    y2 = ya;
    y1 = yb;
  }
  for (; i < samples; ++i) {
    const double x = double(in[i] + kAntiDenormal);
    const double y = recursionStep(c, x, x1, x2, y1, y2);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    out[i] = float(y);
  }
  h = {x1, x2, y1, y2};
}

}  // namespace vek::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vek {
HWY_EXPORT(RunRecursion);

void runRecursion(const Recursion& c, History& h, const float* in, float* out, int samples) {
  HWY_DYNAMIC_DISPATCH(RunRecursion)(c, h, in, out, samples);
}
}  // namespace vek
#endif
