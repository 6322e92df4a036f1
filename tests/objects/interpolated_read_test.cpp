#include "objects/interpolated_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vek::test {
namespace {

// The read as written out: i = trunc(p), f = p - i, i mod L; linear at N = 0, else the
// Hamming-windowed sinc with sin(pi x) / (pi x) evaluated directly, all in double.
double reference(const std::vector<float>& t, double p, int n) {
  const long L = long(t.size());
  long i = long(p);
  const double f = p - double(i);
  i %= L;
  if (f == 0) return t[std::size_t(i)];
  if (n == 0) return (1 - f) * t[std::size_t(i)] + f * t[std::size_t((i + 1) % L)];
  double acc = 0, sum = 0;
  for (int j = -n; j <= n; ++j) {
    const double x = j - f;
    const double w = 0.54 - 0.46 * std::cos(2 * M_PI * (n + x) / (2 * n + 1));
    const double s = w * std::sin(M_PI * x) / (M_PI * x);
    acc += t[std::size_t(((i + j) % L + L) % L)] * s;
    sum += s;
  }
  return acc / sum;
}

std::vector<float> testTable(int length) {
  std::vector<float> t(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i)
    t[std::size_t(i)] = float(std::sin(0.7 * i) + 0.3 * std::cos(2.9 * i));
  return t;
}

TEST(InterpolatedRead, MatchesTheFormulaAtEveryQuality) {
  // Within 2e-6 of values of about 1: float arithmetic against the double formula.
  for (int length : {1, 3, 7, 64}) {
    const std::vector<float> t = testTable(length);
    for (int quality : {0, 1, 2, 3, 8, 20}) {
      InterpolatedRead read;
      read.setQuality(quality);
      for (double p = 0; p < 2.0 * length; p += 0.0371) {
        const float position = float(p);
        EXPECT_NEAR(read(t.data(), length, position), reference(t, position, quality), 2e-6)
            << "length " << length << " quality " << quality << " position " << position;
      }
    }
  }
}

TEST(InterpolatedRead, QualityTwoAtThreePointTwoFiveUsesSamplesOneToFiveWeightedToSumOne) {
  InterpolatedRead read;
  read.setQuality(2);
  const int length = 10;
  double total = 0;
  for (int k = 0; k < length; ++k) {
    std::vector<float> delta(length, 0.0f);
    delta[std::size_t(k)] = 1;
    const float weight = read(delta.data(), length, 3.25f);
    if (k < 1 || k > 5)
      EXPECT_EQ(weight, 0.0f) << k;
    else
      EXPECT_NE(weight, 0.0f) << k;
    total += weight;
  }
  EXPECT_NEAR(total, 1.0, 1e-6);
  const std::vector<float> constant(length, 0.75f);
  EXPECT_NEAR(read(constant.data(), length, 3.25f), 0.75f, 1e-6);
}

TEST(InterpolatedRead, WholePositionsGiveTheSampleItselfAtEveryQuality) {
  const std::vector<float> t = testTable(16);
  for (int quality : {0, 2, 64}) {
    InterpolatedRead read;
    read.setQuality(quality);
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(read(t.data(), 16, float(i)), t[std::size_t(i % 16)]) << quality << " " << i;
  }
}

TEST(InterpolatedRead, AnyPositionStaysInsideTheTable) {
  const std::vector<float> t = testTable(8);
  for (int quality : {0, 3}) {
    InterpolatedRead read;
    read.setQuality(quality);
    // NaN and infinities read position 0.
    for (float p : {NAN, INFINITY, -INFINITY})
      EXPECT_EQ(read(t.data(), 8, p), t[0]) << p;
    // Negative positions wrap by whole lengths: -0.75 is 7.25.
    EXPECT_FLOAT_EQ(read(t.data(), 8, -0.75f), read(t.data(), 8, 7.25f));
    EXPECT_FLOAT_EQ(read(t.data(), 8, -8.5f), read(t.data(), 8, 7.5f));
    // Huge positions are whole numbers and wrap exactly: 2^40 is a multiple of 8.
    EXPECT_EQ(read(t.data(), 8, 1099511627776.0f), t[0]);
    EXPECT_EQ(read(t.data(), 8, 1e30f), t[std::size_t(std::fmod(1e30, 8.0))]);
    // A fraction too small for the sinc's own terms still gives the sample.
    const ReadPoint tiny{3, 1e-38f};
    EXPECT_NEAR(read(t.data(), 8, tiny), t[3], 1e-6);
  }
}

TEST(InterpolatedRead, QualityIsClampedToTheSupportedRange) {
  InterpolatedRead read;
  read.setQuality(-3);
  EXPECT_EQ(read.quality(), 0);
  read.setQuality(1 << 30);
  EXPECT_EQ(read.quality(), SincRead::kMaxQuality);
  const std::vector<float> t = testTable(64);
  EXPECT_NEAR(read(t.data(), 64, 10.4f), reference(t, 10.4f, SincRead::kMaxQuality), 2e-6);
}

}  // namespace
}  // namespace vek::test
