// The shared transforms against the direct sums they stand for, over generated inputs.
#include "objects/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace vek::test {
namespace {

// Returns n repeatable values in [-1, 1] in steps of 0.001. The unsigned seed wraps at each step,
// and its upper bits choose the value: 2500 % 2001 - 1000 = -501 gives -0.501.
std::vector<float> generated(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = float(int(seed >> 16) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

TEST(Fft, ComplexTransformIsTheScaledSumForEitherSign) {
  for (int n = 1; n <= 512; n *= 2) {
    for (int sign : {+1, -1}) {
      // Interleaved real and imaginary parts, hence 2n floats; x stays untouched for the direct
      // sum because the transform overwrites y.
      const std::vector<float> x = generated(std::size_t(2 * n), unsigned(n * 7 + sign + 2));
      std::vector<float> y = x;
      const float scale = sign > 0 ? 1.0f / float(2 * n) : 4.0f;
      ComplexFft(n).transform(y.data(), sign, scale);
      for (int k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (int j = 0; j < n; ++j)
          sum += std::complex<double>(x[std::size_t(2 * j)], x[std::size_t(2 * j + 1)]) *
                 std::polar(1.0, sign * 2 * M_PI * j * k / n);
        sum *= scale;
        // With scale 1/(2n) the factor scale * n is 1/2, so only sqrt(n) widens the bound; with
        // scale 4 it also grows with n.
        const double tolerance = 1e-5 * std::sqrt(double(n)) * scale * n;
        ASSERT_NEAR(y[std::size_t(2 * k)], sum.real(), tolerance) << n << " " << sign << " " << k;
        ASSERT_NEAR(y[std::size_t(2 * k + 1)], sum.imag(), tolerance) << n << " " << sign;
      }
    }
  }
}

TEST(Fft, RealTransformPacksTheSpectrumAndInvertsIt) {
  for (int n = 2; n <= 1024; n *= 2) {
    const std::vector<float> x = generated(std::size_t(n), unsigned(n));
    std::vector<float> y = x;
    RealFft fft(n);
    fft.forward(y.data());
    const double tolerance = 2e-6 * n;
    // Real input makes bin n - k the conjugate of bin k, so bins 0 to n/2 are enough.
    for (int k = 0; k <= n / 2; ++k) {
      std::complex<double> sum = 0;
      for (int j = 0; j < n; ++j)
        sum += double(x[std::size_t(j)]) * std::polar(1.0, -2 * M_PI * j * k / n);
      if (k == 0) {
        ASSERT_NEAR(y[0], sum.real(), tolerance) << n;
      } else if (k == n / 2) {
        // Bins 0 and n/2 are purely real, so they share the first pair. For n = 8, y[1] holds bin
        // 4 and y[2] to y[7] hold bins 1 to 3.
        ASSERT_NEAR(y[1], sum.real(), tolerance) << n;
      } else {
        ASSERT_NEAR(y[std::size_t(2 * k)], sum.real(), tolerance) << n << " " << k;
        ASSERT_NEAR(y[std::size_t(2 * k + 1)], sum.imag(), tolerance) << n << " " << k;
      }
    }
    // Takes the packed spectrum forward left in y; a factor other than 1 shows that it is applied,
    // with no leftover n.
    fft.inverse(y.data(), 3);
    for (int j = 0; j < n; ++j)
      ASSERT_NEAR(y[std::size_t(j)], 3 * x[std::size_t(j)], 1e-5) << n << " " << j;
  }
}

}  // namespace
}  // namespace vek::test
