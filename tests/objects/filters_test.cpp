// Filters: the Butterworth family against Csound's butterlp, butterhp, butterbp and butterbr;
// filt and biquad against SoX's biquad effects; filterQ by its formulas.
#include "objects/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"
#include "tests/support/vector_targets.h"

namespace vek::test {
namespace {

constexpr int kBlock = 64;

// Deterministic noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t n, float amplitude, uint32_t seed = 3) {
  Random15 r(seed);
  std::vector<float> v(n);
  for (float& x : v)
    x = amplitude * (float(r.next()) / 16383.5f - 1);
  return v;
}

std::vector<float> filter(PatchObject& o, const std::vector<float>& in) {
  o.setbuffersize(kBlock);
  return render(o, int(in.size()) / kBlock, 0, &in);
}

TEST(Butterworth, MatchesCsoundsButterworthFilters) {
  if (!programPresent("/usr/bin/csound")) GTEST_SKIP() << "csound is not installed";
  // The engine's filters add 0.00003 to their input; Csound gets the same offset. The audio
  // variant starts at 6000 Hz (no glide); the control variant jumps to 1000 Hz at once.
  const auto ref = runCsound(
      " as rand 0.5\n ax = as + 0.00003\n a1 butterlp ax, 6000\n a2 butterhp ax, 6000\n"
      " a3 butterbp ax, 6000, 300\n a4 butterbr ax, 6000, 2500\n a5 butterlp as, 1000\n"
      " a6 butterbp as, 2000, 100\n outch 1, as, 2, a1, 3, a2, 4, a3, 5, a4, 6, a5, 7, a6\n",
      7, 0.1, 1);
  ASSERT_EQ(ref.size(), 7u);
  std::vector<float> in(ref[0].begin(), ref[0].begin() + 4096);
  struct Case {
    ButterworthCore::Kind kind;
    float bandwidth;
    std::size_t channel;
  };
  const Case audio[] = {{ButterworthCore::lowPass, 0, 1},
                        {ButterworthCore::highPass, 0, 2},
                        {ButterworthCore::bandPass, 300, 3},
                        {ButterworthCore::bandStop, 2500, 4}};
  // Within 1e-5: both run the same recursion in double, the engine's output rounded to float.
  for (const Case& c : audio) {
    Butterworth b(c.kind);
    if (c.bandwidth > 0) b.kin(c.bandwidth, 1);
    const std::vector<float> ours = filter(b, in);
    for (std::size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i], ref[c.channel][i], 1e-5) << "channel " << c.channel << " sample " << i;
  }
  const Case control[] = {{ButterworthCore::lowPass, 0, 5}, {ButterworthCore::bandPass, 100, 6}};
  for (const Case& c : control) {
    Butterworth b(c.kind);
    char up[8] = "_UP";
    b.conversate(up);
    ASSERT_EQ(b.audioOutCount, 0);
    b.kin(c.kind == ButterworthCore::lowPass ? 1000 : 2000, 0);
    const int signal = b.controlInCount - 1;
    for (std::size_t i = 0; i < 2000; ++i) {
      if (c.bandwidth > 0 && i == 0) b.kin(c.bandwidth, 1);
      ASSERT_TRUE(b.kin(in[i], signal));
      float v;
      b.kout(&v, 0);
      ASSERT_NEAR(v, ref[c.channel][i], 1e-5) << "channel " << c.channel << " sample " << i;
    }
  }
}

// The block loop, at every instruction set it is compiled for, is the one-sample step bit for
// bit: for each kind, at cut-offs the block reaches at once, over block lengths odd and even.
TEST(Butterworth, BlocksAreTheSampleStepsAtEveryVectorTarget) {
  const std::vector<float> in = noise(4096, 0.8f, 17);
  atEveryVectorTarget([&] {
    for (auto kind : {ButterworthCore::lowPass, ButterworthCore::highPass,
                      ButterworthCore::bandPass, ButterworthCore::bandStop})
      for (float hz : {4100.0f, 6000.0f, 7999.5f})
        for (int n : {1, 2, 7, 64, 513}) {
          SCOPED_TRACE(::testing::Message() << kind << " " << hz << " Hz, blocks of " << n);
          ButterworthCore block(kind), sample(kind);
          block.setFrequency(hz);
          sample.setFrequency(hz);
          std::vector<float> out(in.size());
          for (std::size_t at = 0; at + std::size_t(n) <= in.size(); at += std::size_t(n))
            block.runBlock(in.data() + at, out.data() + at, n);
          for (std::size_t k = 0; k < in.size() - in.size() % std::size_t(n); ++k) {
            const float want = sample.step(in[k] + kAntiDenormal);
            ASSERT_EQ(std::memcmp(&out[k], &want, sizeof want), 0) << k;
          }
        }
  });
}

TEST(Butterworth, FrequencyAndBandwidthLimits) {
  Butterworth lo(ButterworthCore::lowPass);
  lo.setbuffersize(kBlock);
  lo.kin(5, 0);
  lo.kin(0, 1);
  render(lo, 4);
  EXPECT_EQ(lo.core().frequency(), 10);
  lo.kin(30000, 0);
  render(lo, 20);
  EXPECT_EQ(lo.core().frequency(), 22040);
  // A jump from 6000 to 11000 Hz sweeps over three blocks.
  Butterworth sweep(ButterworthCore::lowPass);
  sweep.setbuffersize(kBlock);
  sweep.kin(11000, 0);
  for (double expected : {8000.0, 10000.0, 11000.0, 11000.0}) {
    render(sweep, 1);
    EXPECT_EQ(sweep.core().frequency(), expected);
  }
  Butterworth band(ButterworthCore::bandPass);
  band.setbuffersize(kBlock);
  band.kin(20000, 0);
  render(band, 8);
  band.kin(3000, 1);
  EXPECT_EQ(band.core().bandwidth(), 22050 - 20000 - 40);
  EXPECT_EQ(failureText([&] { band.kin(-1, 1); }),
            "Error: the bandwidth parameter can't be negative.");
  EXPECT_EQ(failureText([&] { band.kin(-1, 0); }),
            "Error: the cut-off frequency can't be negative.");
}

// Close to the Nyquist frequency the width limit leaves no room: the floor of 5 Hz keeps the
// poles inside the unit circle, also for band filters whose centre is swept there later and
// after a change to a lower rate.
TEST(Butterworth, BandFiltersStayStableNearNyquist) {
  for (auto kind : {ButterworthCore::bandPass, ButterworthCore::bandStop}) {
    for (int rate : {44100, 22050}) {
      Butterworth b(kind);
      b.setbuffersize(kBlock);
      b.kin(22040, 0);
      const std::vector<float> in = noise(kBlock * 40, 0.5f);
      render(b, 12, 0, &in);
      b.kin(100, 1);
      EXPECT_GT(b.core().bandwidth(), 0);
      b.setsamplerate(rate);
      const std::vector<float> out = render(b, 20, 0, &in);
      for (float v : out)
        ASSERT_TRUE(std::fabs(v) < 10) << "kind " << kind << " rate " << rate << ": " << v;
    }
  }
}

struct FiltCase {
  float frequency, resonance, type, gain, steepness;
  std::vector<std::string> sox;
};

TEST(Filt, MatchesSoxBiquadEffects) {
  if (!programPresent("/usr/bin/sox")) GTEST_SKIP() << "sox is not installed";
  // Resonance is Q x 8, steepness S x 20.
  const FiltCase cases[] = {
      {1000, 8, 0, 0, 0.6f, {"lowpass", "-2", "1000", "1q"}},
      {300, 128, 0, 0, 0.6f, {"lowpass", "-2", "300", "16q"}},
      {2500, 16, 1, 0, 0.6f, {"highpass", "-2", "2500", "2q"}},
      {1500, 24, 2, 0, 0.6f, {"bandpass", "1500", "3q"}},
      {4000, 8, 3, 0, 0.6f, {"bandreject", "4000", "1q"}},
      {5000, 8, 4, -6, 10, {"treble", "-6", "5000", "0.5s"}},
      {200, 8, 5, 6, 14, {"bass", "6", "200", "0.7s"}},
      {800, 12, 6, 4, 0.6f, {"equalizer", "800", "1.5q", "4"}},
  };
  const std::vector<float> in = noise(kBlock * 64, 0.2f);
  std::vector<float> offset = in;
  for (float& x : offset)
    x += kAntiDenormal;
  for (const FiltCase& c : cases) {
    SCOPED_TRACE(c.sox[0] + " " + c.sox[c.sox.size() - 2]);
    Filt f;
    f.kin(c.frequency, 0);
    f.kin(c.resonance, 1);
    f.kin(c.type, 2);
    f.kin(c.gain, 3);
    f.kin(c.steepness, 4);
    const std::vector<float> ours = filter(f, in);
    const std::vector<float> theirs = runSox(offset, c.sox);
    ASSERT_EQ(theirs.size(), ours.size());
    // SoX carries samples as 32-bit integers between its effects: within 2e-6.
    for (std::size_t i = 0; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i], theirs[i], 2e-6) << i;
  }
}

TEST(Filt, RefusalsAndRangesThatKeepItFinite) {
  Filt f;
  EXPECT_EQ(failureText([&] { f.kin(7, 2); }), "filt:: 3rd input: type must between 0 and 6");
  EXPECT_EQ(failureText([&] { f.kin(-1, 2); }), "filt:: 3rd input: type must between 0 and 6");
  EXPECT_EQ(failureText([&] { f.kin(0, 4); }),
            "filt:: 5th input: steepness must be between 0 and 50");
  EXPECT_EQ(failureText([&] { f.kin(51, 4); }),
            "filt:: 5th input: steepness must be between 0 and 50");
  // Over generated settings: the top frequency at low rates, the steepest shelves with large
  // gains. Every output stays finite and bounded.
  const std::vector<float> in = noise(kBlock * 40, 0.5f);
  for (int rate : {8000, 22050, 32000, 44100, 96000})
    for (float type : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f})
      for (float steep : {0.6f, 20.0f, 50.0f})
        for (float frequency : {20.0f, 15000.0f, 22000.0f}) {
          Filt g;
          g.setsamplerate(rate);
          g.kin(frequency, 0);
          g.kin(type, 2);
          g.kin(24, 3);
          g.kin(steep, 4);
          for (float v : filter(g, in))
            ASSERT_TRUE(std::fabs(v) < 100)
                << "rate " << rate << " type " << type << " steepness " << steep << ": " << v;
        }
}

TEST(Biquad, PassesWithUnitB0AndMatchesSoxBiquad) {
  const std::vector<float> in = noise(kBlock * 32, 0.3f);
  Biquad pass;
  pass.kin(1, 0);
  EXPECT_EQ(filter(pass, in), in);
  Biquad silent;
  for (float v : filter(silent, in))
    ASSERT_EQ(v, 0);
  if (!programPresent("/usr/bin/sox")) GTEST_SKIP() << "sox is not installed";
  Biquad b;
  const float c[] = {0.2f, 0.3f, 0.1f, -0.6f, 0.25f};
  for (int k = 0; k < 5; ++k)
    b.kin(c[k], k);
  const std::vector<float> ours = filter(b, in);
  const std::vector<float> theirs =
      runSox(in, {"biquad", "0.2", "0.3", "0.1", "1", "-0.6", "0.25"});
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], theirs[i], 2e-6) << i;
}

// The cascade written out from its formulas, for the given (already mapped) settings.
std::vector<float> referenceCascade(const std::vector<float>& in, double frequency,
                                    double resonance, int mode, int stages) {
  const double f = M_PI / 2 * frequency / 44100;
  const double r = resonance == 0 ? 0.00001 : resonance / (4 * stages);
  const double q = std::min(1 / (r + 1), 0.9999);
  const std::size_t n = std::size_t(stages);
  std::vector<double> low(n, 0.0), band(n, 0.0), high(n, 0.0);
  std::vector<float> out;
  for (float x : in) {
    double u = double(x + 0.00003f);
    for (std::size_t s = 0; s < std::size_t(stages); ++s) {
      low[s] += f * band[s];
      high[s] = u - low[s] - q * band[s];
      band[s] += f * high[s];
      u = mode == 0 ? low[s] : mode == 1 ? high[s] : mode == 2 ? band[s] : high[s] + low[s];
      u = double(float(u));
    }
    out.push_back(float(u));
  }
  return out;
}

TEST(FilterQ, CascadeFollowsItsFormulasWithStagesAndModeMapped) {
  struct Case {
    float frequency, resonance, mode, stages;
    int usedMode, usedStages;
  };
  const Case cases[] = {
      {6000, 8, 0, 2, 0, 2}, {1000, 3, 5, 2.6f, 3, 3},    {300, 40, 1, 8, 1, 8},
      {2000, 0, 2, 1, 2, 1}, {-800, -12, 3.4f, 20, 3, 8}, {30000, 5, 0, 0.2f, 0, 1},
  };
  const std::vector<float> in = noise(kBlock * 360, 0.4f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    FilterQ q;
    q.kin(c.frequency, 0);
    q.kin(c.resonance, 1);
    q.kin(c.mode, 2);
    q.kin(c.stages, 3);
    const std::vector<float> ours = filter(q, in);
    const double g = q.gain();
    EXPECT_LE(g, 0.7);
    EXPECT_GT(g, 0);
    const std::vector<float> expected =
        referenceCascade(in, std::min(std::fabs(c.frequency), 22050.0f), std::fabs(c.resonance),
                         c.usedMode, c.usedStages);
    // Compared after the measurement fixed g (22050 samples); before, g may change per block.
    for (std::size_t i = 22050 + kBlock; i < ours.size(); ++i)
      ASSERT_NEAR(ours[i] / g, expected[i], 1e-4 * (1 + std::fabs(expected[i]))) << i;
  }
}

TEST(FilterQ, TheMeasurementRunsHalfASecondAndRestartsOnAChange) {
  FilterQ q;
  q.setbuffersize(kBlock);
  q.kin(1000, 0);
  q.kin(40, 1);  // a resonant peak: the probe sees more than 1
  const std::vector<float> in = noise(kBlock * 400, 0.1f);
  render(q, 2, 0, &in);
  const double early = q.gain();
  EXPECT_LE(early, 0.7);
  render(q, 400, 0, &in);
  const double settled = q.gain();
  EXPECT_LT(settled, 0.7);
  EXPECT_LE(settled, early);  // the peak only grows while it is measured
  render(q, 100, 0, &in);
  EXPECT_EQ(q.gain(), settled);  // fixed after 22050 samples
  q.kin(0, 1);  // hardly resonant now: the measurement starts again from a peak of 1
  render(q, 2, 0, &in);
  EXPECT_GT(q.gain(), settled);
}

}  // namespace
}  // namespace vek::test
