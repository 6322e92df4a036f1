/*
 * Splits positions outside the table into an index and a fraction, prepares the sinc reader's
 * per-tap tables, and sets which reader an object uses.
 */
#include "objects/interpolated_read.h"

#include <algorithm>

namespace vek {

ReadPoint wrappedReadPoint(float position, int32_t length) {
  if (!std::isfinite(position)) return {0, 0};
  const float whole = std::floor(position);
  const double index = std::fmod(double(whole), double(length));  // exact
  return {int32_t(index < 0 ? index + length : index), position - whole};
}

ReadPoint wrappedReadPoint(double position, int32_t length) {
  if (!std::isfinite(position)) return {0, 0};
  const double whole = std::floor(position);
  // A negative remainder gains one length: position -0.25 with length 8 gives -1, hence index 7
  // and fraction 0.75.
  const double index = std::fmod(whole, double(length));  // exact
  return {int32_t(index < 0 ? index + length : index), fractionBelowOne(position - whole)};
}

SincRead::SincRead(int quality) : quality_(std::clamp(quality, 1, kMaxQuality)) {
  const int taps = 2 * quality_ + 1;
  const double theta = double(kTwoPi) / taps;
  theta_ = float(theta);
  for (int t = 0; t < taps; ++t) {
    const int j = t - quality_;
    // j is negative before the centre tap, where an odd j leaves a remainder of -1, so the test
    // compares with 0.
    const double sign = j % 2 == 0 ? 1.0 : -1.0;
    const double angle = theta * (quality_ + j);
    windowConst_[t] = float(sign * 0.54);
    windowCos_[t] = float(sign * -0.46 * std::cos(angle));
    windowSin_[t] = float(sign * -0.46 * std::sin(angle));
    offset_[t] = float(j);
  }
}

void InterpolatedRead::setQuality(int quality) {
  quality_ = std::clamp(quality, 0, SincRead::kMaxQuality);
  // At quality 0 the previous sinc stays as it was, since with() then picks the linear reader.
  if (quality_ > 0) sinc_ = SincRead(quality_);
}

}  // namespace vek
