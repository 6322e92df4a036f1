#pragma once
// Fast Fourier transforms shared by the spectral objects (fft, ifft) and the FFT convolution
// (firtFast). Plans allocate when they are made, off the audio thread; transforms never do.
//
// ComplexFft is the in-place radix-2 transform of the spectral objects: bit-reversal
// reordering, then butterfly passes over sub-transforms of M = 2, 4, ..., N points, the twiddle
// factor advanced within a pass by the recurrence w <- w + w ((-2 sin^2(theta/2)) + i s sin theta),
// theta = 2 pi / M, from w = 1; the pairs (-2 sin^2(theta/2), sin theta) are computed once per
// plan. Afterwards every real and imaginary part is multiplied by `scale`. Up to rounding:
//   X[k] = scale * sum over j of x[j] e^(+s 2 pi i j k / N).
// The spectral objects use s = +1 with scale 1 / (2N) for fft, and s = -1 with scale 4 for
// ifft, so that fft followed by ifft gives twice the input.
//
// RealFft transforms N real samples into the packed real layout: element 0 the DC value,
// element 1 the Nyquist value, then the real and imaginary parts of bins 1 .. N/2 - 1.
#include <cstdint>
#include <memory>
#include <vector>

namespace vek {

// True for 1, 2, 4, 8, ...
inline bool isPowerOfTwo(int64_t n) {
  return n > 0 && (n & (n - 1)) == 0;
}

class ComplexFft {
 public:
  // `points` a power of two (1 and up).
  explicit ComplexFft(int points);
  int points() const { return points_; }
  // `data` holds points() complex values interleaved (re, im). `sign` is +1 or -1.
  void transform(float* data, int sign, float scale) const {
    transform(data, points_, sign, scale);
  }
  // The same transform over the first `points` values, `points` a power of two up to points():
  // the passes' factors depend only on the sub-transform size, so one plan of the largest size
  // serves every smaller one, and an object that changes its size never makes a new plan.
  void transform(float* data, int points, int sign, float scale) const;

 private:
  struct Step {
    double wpr, wpi;  // -2 sin^2(theta / 2), sin theta, for sign +1
  };
  int points_;
  std::vector<Step> steps_;  // one per pass
};

class RealFft {
 public:
  // `points` a power of two, 2 and up.
  explicit RealFft(int points);
  int points() const { return points_; }
  // X[k] = sum over j of x[j] e^(-2 pi i j k / N), packed in place.
  void forward(float* data) const;
  // The inverse of forward times `gain`: x[j] = gain / N * sum over k of X[k] e^(+2 pi i j k / N).
  void inverse(float* data, float gain) const;

 private:
  int points_;
  ComplexFft half_;
  std::vector<double> cos_, sin_;  // e^(-2 pi i k / N) for k < N / 4 + 1
};

}  // namespace vek
