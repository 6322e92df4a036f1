// The noise objects' values against their distributions (mean, variance, bounds and a coarse
// histogram over 10^5 draws from a fixed seed), their refusals, and the Poisson trains' counting.
#include "objects/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "control_test_support.h"
#include "engine/random15.h"
#include "oscillators_test_support.h"

namespace vek::test {
namespace {

constexpr int kDrawCount = 100000;

class Noise : public ::testing::Test {
 protected:
  void SetUp() override { sharedRandom().seed(987654321); }
};

// The value a control object sends after one trigger at `port`.
float trigger(PatchObject& o, int port, float value = 0) {
  EXPECT_TRUE(o.kin(value, port));
  float sent = NAN;
  EXPECT_TRUE(o.kout(&sent, 0));
  return sent;
}

// Mean, variance, bounds and a histogram over bins of `width` from `low`, checked against the
// distribution: each bin's share within 1 percentage point (about four standard errors at
// 10^5 draws), mean and variance within the stated tolerances.
struct Distribution {
  double mean, variance, low, high;
  double binLow, binWidth;
  std::function<double(double)> cdf;
};

void expectDistribution(const std::vector<float>& v, const Distribution& d, double meanTol,
                        double varianceTol) {
  double sum = 0, sq = 0;
  float lowest = INFINITY, highest = -INFINITY;
  constexpr int kBins = 10;
  int bins[kBins] = {};
  for (float x : v) {
    sum += x;
    sq += double(x) * x;
    lowest = std::min(lowest, x);
    highest = std::max(highest, x);
    const int b = int(std::floor((x - d.binLow) / d.binWidth));
    if (b >= 0 && b < kBins) ++bins[b];
  }
  const double n = double(v.size());
  const double mean = sum / n, variance = sq / n - mean * mean;
  EXPECT_NEAR(mean, d.mean, meanTol);
  EXPECT_NEAR(variance, d.variance, varianceTol);
  EXPECT_GE(lowest, d.low);
  EXPECT_LE(highest, d.high);
  for (int b = 0; b < kBins; ++b) {
    const double from = d.binLow + b * d.binWidth;
    const double expected = d.cdf(from + d.binWidth) - d.cdf(from);
    EXPECT_NEAR(bins[b] / n, expected, 0.01) << "bin " << b << " from " << from;
  }
}

std::vector<float> drawControl(PatchObject& o, int port, float value = 0) {
  std::vector<float> v;
  for (int i = 0; i < kDrawCount; ++i)
    v.push_back(trigger(o, port, value));
  return v;
}

std::vector<float> drawAudio(PatchObject& o, std::vector<float> first, std::vector<float> second) {
  o.setbuffersize(100);
  std::vector<float> all;
  float* ins[] = {first.data(), second.data()};
  std::vector<float> out(100);
  float* outs[] = {out.data()};
  for (int b = 0; b < kDrawCount / 100; ++b) {
    o.process(ins, outs);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

double normalCdf(double x, double mean, double sd) {
  return 0.5 * std::erfc(-(x - mean) / (sd * std::sqrt(2.0)));
}

TEST_F(Noise, UniformValuesSpreadEvenlyOverMinusToPlusAmplitude) {
  const Distribution d{0, 4.0 / 3, -2, 2, -2, 0.4, [](double x) { return (x + 2) / 4; }};
  KRand k(false);
  expectDistribution(drawControl(k, 0, 2), d, 0.02, 0.02);
  expectDistribution(drawAudio(*std::make_unique<ARand>(), std::vector<float>(100, 2), {}), d, 0.02,
                     0.02);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(trigger(k, 0, 0), 0);
  float sent;
  EXPECT_FALSE(k.kout(&sent, 0)) << "nothing new without a trigger";
}

TEST_F(Noise, LinearValuesFallLinearlyFromTheLowerBound) {
  // w = min(u1, u2): density 2 (1 - w) on [0, 1], mean 1/3, variance 1/18, scaled to [a, b].
  auto scaled = [](double a, double b) {
    return Distribution{
        a + (b - a) / 3, (b - a) * (b - a) / 18, a, b, a, (b - a) / 10, [a, b](double x) {
          const double w = std::clamp((x - a) / (b - a), 0.0, 1.0);
          return 2 * w - w * w;
        }};
  };
  KLinRand fresh(false);
  expectDistribution(drawControl(fresh, 2), scaled(-1, 1), 0.01, 0.005);
  KLinRand set(true);
  set.kin(3, 0);
  set.kin(8, 1);
  expectDistribution(drawControl(set, 2), scaled(3, 8), 0.03, 0.03);
  EXPECT_FALSE(set.kin(1, 0));  // the bounds are cold
  expectDistribution(drawAudio(*std::make_unique<ALinRand>(), std::vector<float>(100, 3),
                               std::vector<float>(100, 8)),
                     scaled(3, 8), 0.03, 0.03);
}

TEST_F(Noise, ExponentialValuesHaveTheGivenMeanAndNeverInfinity) {
  // A draw u = 0 reads as u = 1/32767: values stay below mean * ln 32767.
  const Distribution d{
      2, 4, 0, 2 * std::log(32767.0) + 1e-4, 0, 0.6, [](double x) { return 1 - std::exp(-x / 2); }};
  KExpRand k(false);
  expectDistribution(drawControl(k, 0, 2), d, 0.03, 0.12);
  expectDistribution(drawAudio(*std::make_unique<AExpRand>(), std::vector<float>(100, 2), {}), d,
                     0.03, 0.12);
  for (float bad : {0.0f, -1.0f, NAN})
    EXPECT_EQ(failureText([&] { k.kin(bad, 0); }),
              "kexprand:: the mean must be greater than zero.");
  KExpRand i(true);
  EXPECT_EQ(failureText([&] { i.kin(0, 0); }), "iexprand:: the mean must be greater than zero.");
  // aexprand: 0 where the mean is not above 0.
  AExpRand a;
  a.setbuffersize(4);
  float mean[] = {-1, 0, NAN, 1};
  float out[4];
  float* ins[] = {mean};
  float* outs[] = {out};
  a.process(ins, outs);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_GE(out[3], 0);
}

// A state whose next draw is 0.
uint32_t seedBeforeZeroDraw() {
  for (uint32_t s = 0;; ++s)
    if (Random15(s).next() == 0) return s;
}

TEST_F(Noise, ADrawOfZeroGivesTheLargestFiniteValueInsteadOfInfinity) {
  const float largest = std::log(32767.0f);
  sharedRandom().seed(seedBeforeZeroDraw());
  KExpRand e(false);
  EXPECT_NEAR(trigger(e, 0, 1), largest, 1e-4);
  sharedRandom().seed(seedBeforeZeroDraw());
  KGaussRand g(false);
  const float v = trigger(g, 2);
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_LE(std::fabs(v - 1), std::sqrt(2 * largest) + 1e-4);
  EXPECT_EQ(poissonCountdown(0, 0.01, 44100), int64_t(std::floor(1 + largest * 441.0)));
}

TEST_F(Noise, PoissonCountdownsSaturateAndNeverFallBelowOne) {
  EXPECT_EQ(poissonCountdown(0, 1e30, 44100), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(poissonCountdown(5, INFINITY, 44100), std::numeric_limits<int64_t>::max());
  for (double mean : {-1.0, -1e30, 0.0, double(NAN)})
    EXPECT_EQ(poissonCountdown(1, mean, 44100), 1) << mean;
  EXPECT_EQ(poissonCountdown(Random15::kMax, 5, 44100), 1);  // -ln u of the highest draw is 0
}

TEST_F(Noise, GaussianValuesHaveTheGivenMeanAndVariance) {
  KGaussRand k(false);
  expectDistribution(
      drawControl(k, 2),
      {1, 1, 1 - 4.6, 1 + 4.6, -1.5, 0.5, [](double x) { return normalCdf(x, 1, 1); }}, 0.02, 0.03);
  EXPECT_EQ(failureText([&] { k.kin(-1, 1); }),
            "kgaussrand:: 2nd input:: the variance must be positive.");
  EXPECT_EQ(failureText([&] { k.kin(0, 1); }),
            "kgaussrand:: 2nd input:: the variance must be positive.");
  EXPECT_FALSE(k.kin(4, 1));
  EXPECT_FALSE(k.kin(-3, 0));
  expectDistribution(
      drawControl(k, 2),
      {-3, 4, -3 - 9.2, -3 + 9.2, -8, 1, [](double x) { return normalCdf(x, -3, 2); }}, 0.04, 0.12);
  KGaussRand i(true);
  EXPECT_EQ(failureText([&] { i.kin(-1, 1); }),
            "igaussrand:: 2nd input:: the variance must be positive.");
  expectDistribution(
      drawAudio(*std::make_unique<AGaussRand>(), std::vector<float>(100, -3),
                std::vector<float>(100, 4)),
      {-3, 4, -3 - 9.2, -3 + 9.2, -8, 1, [](double x) { return normalCdf(x, -3, 2); }}, 0.04, 0.12);
  const std::vector<float> silent = drawAudio(
      *std::make_unique<AGaussRand>(), std::vector<float>(100, 5), std::vector<float>(100, 0));
  for (float x : silent)
    ASSERT_EQ(x, 0) << "a variance of 0 gives 0";
}

// The steps between events of a train at mean time m and rate r follow
// n = floor(1 + m r (-ln u)): mean about m r + 1/2.
TEST_F(Noise, APoissonTrainHasEventsOnAverageEveryMeanTime) {
  APoissonRand a;
  a.setbuffersize(441);
  std::vector<float> mean(441, 0.01f), out(441);
  float* ins[] = {mean.data()};
  float* outs[] = {out.data()};
  std::vector<int64_t> gaps;
  int64_t last = -1, adjacent = 0, t = 0;
  for (int b = 0; b < 45000; ++b) {
    a.process(ins, outs);
    for (float x : out) {
      ASSERT_TRUE(x == 0 || x == 1);
      if (x == 1) {
        if (last >= 0) gaps.push_back(t - last);
        if (t - last == 1) ++adjacent;
        last = t;
      }
      ++t;
    }
  }
  ASSERT_GT(gaps.size(), 40000u);
  double sum = 0;
  int longer[4] = {};
  for (int64_t g : gaps) {
    sum += double(g);
    for (int k = 0; k < 4; ++k)
      if (double(g) > 441.0 * (k + 1)) ++longer[k];
  }
  EXPECT_NEAR(sum / double(gaps.size()), 441.5, 441 * 0.015);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(double(longer[k]) / double(gaps.size()), std::exp(-(k + 1.0)), 0.01) << k;
  // Two events in a row need -ln u < 1/441: about one gap in 440.
  EXPECT_LT(double(adjacent) / double(gaps.size()), 0.006);
}

TEST_F(Noise, APoissonTrainWithANegativeOrZeroMeanFiresAtEverySample) {
  for (float m : {-1.0f, 0.0f}) {
    APoissonRand a;
    a.setbuffersize(64);
    std::vector<float> mean(64, m), out(64);
    float* ins[] = {mean.data()};
    float* outs[] = {out.data()};
    a.process(ins, outs);
    a.process(ins, outs);
    for (float x : out)
      ASSERT_EQ(x, 1) << "mean " << m;
  }
}

TEST_F(Noise, APoissonControlVariantStepsOncePerMeanTimeAndKeepsItsCountdown) {
  APoissonRand a;
  test::talk(a, "_DWN");
  EXPECT_EQ(test::portsOf(a), (test::Ports{0, 0, 1, 1}));
  float sent;
  EXPECT_FALSE(a.kin(-1, 0)) << "a negative mean time is ignored";
  EXPECT_FALSE(a.kout(&sent, 0));
  int events = 0;
  for (int i = 0; i < 44100; ++i)
    events += int(trigger(a, 0, 0.01f));
  EXPECT_NEAR(events, 100, 35);
  test::talk(a, "_UP");
  EXPECT_EQ(test::portsOf(a), (test::Ports{1, 1, 0, 0}));
  test::talk(a, "_UP");
  EXPECT_EQ(test::portsOf(a), (test::Ports{1, 1, 0, 0}));
}

TEST_F(Noise, KPoissonDrawsNoCountdownBeforeItsFirstMeanAndStepsPerControlPeriod) {
  KPoissonRand k;
  const uint32_t before = sharedRandom().snapshot().state();
  k.setbuffersize(64);
  k.setsamplerate(48000);
  EXPECT_EQ(sharedRandom().snapshot().state(), before) << "a countdown drawn from no mean";
  EXPECT_EQ(failureText([&] { k.kin(-1, 0); }),
            "kpoissonrand: the mean time must be a positive number.");
  float sent;
  EXPECT_FALSE(k.kout(&sent, 0));
  // 750 control periods per second: a mean time of 0.02 s is an event every 15 periods.
  int events = 0;
  const int steps = 150000;
  for (int i = 0; i < steps; ++i)
    events += int(trigger(k, 0, 0.02f));
  EXPECT_NEAR(double(steps) / events, 15.5, 0.4);
  // A mean time of 0: an event at every step.
  for (int i = 0; i < 20; ++i)
    trigger(k, 0, 0);  // the countdown drawn from 0.02 s runs out first
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(trigger(k, 0, 0), 1);
}

// The audio thread and a control thread draw at once: no draw is lost or repeated, so the source
// ends exactly as far on as the number of draws made.
TEST_F(Noise, DrawsFromTwoThreadsAtOnceAdvanceTheSourceOncePerDraw) {
  const uint32_t seed = 4242;
  sharedRandom().seed(seed);
  constexpr int kBlocks = 500, kBlock = 64, kTriggers = 30000;
  std::thread audio([] {
    AGaussRand g;
    g.setbuffersize(kBlock);
    std::vector<float> mean(kBlock, 0), variance(kBlock, 1), out(kBlock);
    float* ins[] = {mean.data(), variance.data()};
    float* outs[] = {out.data()};
    for (int b = 0; b < kBlocks; ++b)
      g.process(ins, outs);
  });
  KRand k(false);
  for (int i = 0; i < kTriggers; ++i)
    k.kin(1, 0);
  audio.join();
  Random15 expected(seed);
  for (int i = 0; i < 2 * kBlocks * kBlock + kTriggers; ++i)
    expected.next();
  EXPECT_EQ(sharedRandom().snapshot().state(), expected.state());
}

}  // namespace
}  // namespace vek::test

namespace vek::test {
namespace {

// A jump of any length lands where as many single steps do, and a reserved run of draws is the
// run of single draws.
TEST(SharedRandomDraws, AJumpIsTheStepsAndAReservedRunTheSingleDraws) {
  std::mt19937 random(9);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t seed = random();
    const uint32_t count = trial < 20 ? uint32_t(trial) : random() % 20000;
    uint32_t s = seed;
    for (uint32_t k = 0; k < count; ++k)
      s = Random15::step(s);
    ASSERT_EQ(Random15::steps(seed, count), s) << count;
  }
  sharedRandom().seed(77);
  Random15 reserved = sharedRandom().reserve(1000);
  const int after = sharedRandom().next();
  Random15 single(77);
  for (int k = 0; k < 1000; ++k)
    ASSERT_EQ(reserved.next(), single.next()) << k;
  EXPECT_EQ(after, single.next());
}

// The audio noise objects draw their block at once and give the values of one draw (or two) a
// sample: two blocks of 64 are 128 blocks of one sample from the same state (the second block
// shows a block that took too few draws from the shared source).
TEST(SharedRandomDraws, AudioNoiseBlocksAreTheDrawsOfOneSampleAtATime) {
  struct Kind {
    const char* name;
    std::function<std::unique_ptr<PatchObject>()> make;
  };
  const Kind kinds[] = {
      {"arand", [] { return std::make_unique<ARand>(); }},
      {"alinrand", [] { return std::make_unique<ALinRand>(); }},
      {"aexprand", [] { return std::make_unique<AExpRand>(); }},
      {"agaussrand", [] { return std::make_unique<AGaussRand>(); }},
  };
  std::vector<float> first(128), second(128);
  for (int i = 0; i < 128; ++i) {
    first[std::size_t(i)] = 0.25f + 0.01f * float(i);   // amplitude, bound a, mean
    second[std::size_t(i)] = 3.0f - 0.02f * float(i);   // bound b, variance
  }
  for (const Kind& kind : kinds) {
    auto run = [&](int block) {
      auto o = kind.make();
      o->setbuffersize(block);
      sharedRandom().seed(4242);
      std::vector<float> out(128);
      for (int at = 0; at < 128; at += block) {
        float* ins[] = {first.data() + at, second.data() + at};
        float* outs[] = {out.data() + at};
        o->process(ins, outs);
      }
      return out;
    };
    const std::vector<float> whole = run(64), single = run(1);
    for (int i = 0; i < 128; ++i)
      ASSERT_EQ(whole[std::size_t(i)], single[std::size_t(i)]) << kind.name << " " << i;
    EXPECT_NE(whole[0], whole[1]) << kind.name;
  }
}

}  // namespace
}  // namespace vek::test
