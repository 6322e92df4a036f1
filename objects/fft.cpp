/*
 * Builds sine tables and twiddle increments once per plan, so that the const transforms read only
 * the plan and rewrite the caller's buffer. The complex transform reorders its input, then merges
 * ever larger sub-transforms. The real one treats N samples as N/2 complex values and runs the
 * complex transform on them, before separating the bins (forward) or after recombining them
 * (inverse).
 */
#include "objects/fft.h"

#include <cmath>
#include <utility>

namespace vek {

ComplexFft::ComplexFft(int points) : points_(points) {
  for (int m = 2; m <= points; m *= 2) {
    const double theta = 2 * M_PI / m;
    const double half = std::sin(0.5 * theta);
    steps_.push_back({-2 * half * half, std::sin(theta)});
  }
}

void ComplexFft::transform(float* data, int points, int sign, float scale) const {
  const int n = points;
  // j counts in bit-reversed order: for n = 8 it runs 0, 4, 2, 6, 1, 5, 3, 7. Swapping only when j
  // > i exchanges each pair once; otherwise the second visit would undo the first.
  for (int i = 0, j = 0; i < n; ++i) {
    if (j > i) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
    int bit = n >> 1;
    while (bit >= 1 && (j & bit)) {
      j ^= bit;
      bit >>= 1;
    }
    j |= bit;
  }
  int pass = 0;
  for (int m = 2; m <= n; m *= 2, ++pass) {
    const double wpr = steps_[std::size_t(pass)].wpr, wpi = sign * steps_[std::size_t(pass)].wpi;
    double wr = 1, wi = 0;
    const int half = m / 2;
    for (int k = 0; k < half; ++k) {
      const auto fr = float(wr), fi = float(wi);
      for (int i = k; i < n; i += m) {
        float* a = data + 2 * i;
        float* b = data + 2 * (i + half);
        const float tr = fr * b[0] - fi * b[1];
        const float ti = fr * b[1] + fi * b[0];
        b[0] = a[0] - tr;
        b[1] = a[1] - ti;
        a[0] += tr;
        a[1] += ti;
      }
      // wi needs the wr from before this step, which the next line overwrites.
      const double t = wr;
      wr += wr * wpr - wi * wpi;
      wi += wi * wpr + t * wpi;
    }
  }
  if (scale != 1)
    for (int i = 0; i < 2 * n; ++i)
      data[i] *= scale;
}

RealFft::RealFft(int points) : points_(points), half_(points / 2) {
  for (int k = 0; k <= points / 4; ++k) {
    cos_.push_back(std::cos(2 * M_PI * k / points));
    sin_.push_back(-std::sin(2 * M_PI * k / points));
  }
}

void RealFft::forward(float* data) const {
  const int n = points_, h = n / 2;
  half_.transform(data, -1, 1);
  // Z = FFT of z[m] = x[2m] + i x[2m+1]; with E = (Z[k] + conj Z[h-k]) / 2 and
  // O = -i (Z[k] - conj Z[h-k]) / 2: X[k] = E + W^k O and X[h-k] = conj(E - W^k O).
  const float z0r = data[0], z0i = data[1];
  data[0] = z0r + z0i;
  data[1] = z0r - z0i;
  // At k = h / 2 both pointers meet on one bin. The inputs are read before any write and both
  // writes agree up to rounding, so the overlap is harmless.
  for (int k = 1; k <= h / 2; ++k) {
    float* a = data + 2 * k;
    float* b = data + 2 * (h - k);
    const double er = 0.5 * (a[0] + b[0]), ei = 0.5 * (a[1] - b[1]);
    const double orr = 0.5 * (a[1] + b[1]), oi = -0.5 * (a[0] - b[0]);
    const double wr = cos_[std::size_t(k)], wi = sin_[std::size_t(k)];
    const double tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
    a[0] = float(er + tr);
    a[1] = float(ei + ti);
    b[0] = float(er - tr);
    b[1] = float(-(ei - ti));
  }
}

void RealFft::inverse(float* data, float gain) const {
  const int n = points_, h = n / 2;
  // E = (X[k] + conj X[h-k]) / 2, W^k O = (X[k] - conj X[h-k]) / 2, Z[k] = E + i O.
  const float x0 = data[0], xh = data[1];
  data[0] = 0.5f * (x0 + xh);
  data[1] = 0.5f * (x0 - xh);
  for (int k = 1; k <= h / 2; ++k) {
    float* a = data + 2 * k;
    float* b = data + 2 * (h - k);
    const double er = 0.5 * (a[0] + b[0]), ei = 0.5 * (a[1] - b[1]);
    const double dr = 0.5 * (a[0] - b[0]), di = 0.5 * (a[1] + b[1]);
    // O = (W^k O) W^-k, W^-k = conj W^k.
    const double wr = cos_[std::size_t(k)], wi = -sin_[std::size_t(k)];
    const double orr = dr * wr - di * wi, oi = dr * wi + di * wr;
    // Z[k] = E + i O; Z[h-k] = conj(E) + i conj(O).
    a[0] = float(er - oi);
    a[1] = float(ei + orr);
    b[0] = float(er + oi);
    b[1] = float(-ei + orr);
  }
  // The half-size transform sums N / 2 terms without dividing, hence 2 / N rather than 1 / N.
  half_.transform(data, +1, 2 * gain / float(n));
}

}  // namespace vek
