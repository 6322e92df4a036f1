// rms, gain, balance and the compressor: exact cases of their formulas, their refusals, the
// window lengths they keep, and rms's value arriving downstream through the engine.
#include "objects/dynamics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/engine.h"
#include "host/object_library.h"
#include "oscillators_test_support.h"

namespace vek::test {
namespace {

std::vector<float> run(PatchObject& o, const std::vector<float>& x, const std::vector<float>& r) {
  std::vector<float> a = x, b = r, y(x.size());
  float* ins[] = {a.data(), b.data()};
  float* outs[] = {y.data()};
  o.process(ins, outs);
  return y;
}

std::vector<float> sine(int n, double amplitude, double period, int from = 0) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[std::size_t(i)] = float(amplitude * std::sin(2 * M_PI * (from + i) / period));
  return v;
}

TEST(LevelWindowTest, KeepsTheExactMeanOfSquaresOverItsLastSamples) {
  LevelWindow w;
  ASSERT_TRUE(w.replace(5));
  const float x[] = {1, -2, 3, 4, -5, 6, 7};
  w.write(x, 3);
  EXPECT_DOUBLE_EQ(w.level(), std::sqrt((1 + 4 + 9) / 5.0));
  w.write(x + 3, 4);  // wraps: the window holds 3 4 -5 6 7
  EXPECT_DOUBLE_EQ(w.level(), std::sqrt((9 + 16 + 25 + 36 + 49) / 5.0));
  ASSERT_TRUE(w.replace(0));
  w.write(x, 7);
  EXPECT_EQ(w.level(), 0) << "a window of no samples measures 0";
  EXPECT_FALSE(w.replace(LevelWindow::kMaxSamples + 1));
}

class DynamicsEngine : public ::testing::Test {
 protected:
  Engine engine_{builtInObjects()};
};

// rms pushes its level from process; a float downstream holds it.
TEST_F(DynamicsEngine, RmsSendsTheLevelOfItsWindowOncePerBlock) {
  engine_.setbuffersize(64);
  const ObjectId rms = engine_.createObject("rms");
  const ObjectId hold = engine_.createObject("float");
  engine_.newWire(rms, 40, hold, 20);  // control output 0 to control input 0
  PatchObject& r = *engine_.object(rms);
  auto level = [&](const std::vector<float>& block) {
    std::vector<float> b = block;
    float* ins[] = {b.data()};
    r.process(ins, nullptr);
    engine_.release(EngineThread::Audio);
    float v = NAN;
    PatchObject& f = *engine_.object(hold);
    f.kin(0, 1);  // the float's trigger sends what its value input holds
    f.kout(&v, 0);
    return v;
  };
  std::vector<float> square(64);
  for (int i = 0; i < 64; ++i)
    square[std::size_t(i)] = i % 2 ? 1.0f : -1.0f;
  EXPECT_FLOAT_EQ(level(square), 1);
  EXPECT_NEAR(level(sine(64, 1, 16)), std::sqrt(0.5), 1e-6);
  EXPECT_EQ(failureText([&] { r.kin(11, 0); }),
            "rms:: 1st controlinput: preventing losing performance power: the given value is too "
            "big, the size is in seconds, not in samples.");
  EXPECT_EQ(failureText([&] { r.kin(0, 0); }),
            "rms:: 1st controlinput: the length must be greater than zero.");
  EXPECT_EQ(failureText([&] { r.kin(10, 0); }), "");
  // A window shorter than one sample measures nothing and sends 0.
  r.kin(1e-6f, 0);
  EXPECT_EQ(level(square), 0);
  // 0.01 s = 441 samples: after 7 blocks of 64 (448 samples) of a constant 0.5 the level is 0.5.
  r.kin(0.01f, 0);
  for (int b = 0; b < 6; ++b)
    level(std::vector<float>(64, 0.5f));
  EXPECT_NEAR(level(std::vector<float>(64, 0.5f)), 0.5, 1e-6);
  // A block size change no longer changes a set window; a rate change keeps its duration.
  engine_.setbuffersize(128);
  EXPECT_NEAR(level(std::vector<float>(128, 0.5f)), 0.5, 1e-6);
}

TEST(GainTest, ScalesToTheTargetLevelAndFollowsTheBlock) {
  Gain g;
  g.setbuffersize(64);
  g.reset();  // the window holds the target: unit gain at once
  const std::vector<float> x = sine(64, 0.1, 16);
  std::vector<float> y = run(g, x, {});
  // The window is exactly this block: level 0.1/sqrt 2, factor 0.707 / that.
  const double factor = 0.707f / (0.1 / std::sqrt(2.0));
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_NEAR(y[i], x[i] * factor, 1e-5) << i;
  EXPECT_NEAR(*std::max_element(y.begin(), y.end()), 0.707 * std::sqrt(2.0), 1e-3);
  g.kin(0, 0);
  for (float v : run(g, x, {}))
    ASSERT_EQ(v, 0) << "target 0 is silence";
  EXPECT_EQ(failureText([&] { g.kin(0, 1); }),
            "gain:: 2nd controlinput: the length must greater than zero.");
  EXPECT_EQ(failureText([&] { g.kin(10.5f, 1); }),
            "gain:: 2nd controlinput: preventing losing performance power: the given value is "
            "too big, the size is in seconds, not in samples.");
  // Shorter than one sample: no level, silence, never a division by 0.
  g.kin(1, 0);
  g.kin(1e-7f, 1);
  for (float v : run(g, x, {}))
    ASSERT_EQ(v, 0);
}

TEST(GainTest, ARateChangeKeepsTheWindowsDuration) {
  Gain g;
  g.setbuffersize(64);
  g.kin(0.1f, 1);  // 4410 samples at 44100 Hz
  g.setsamplerate(48000);
  // The window filled with the target passes a constant at unit gain only while its level is
  // the target's: the first 4800 samples (not 4410) at 48000 Hz still hold some of the fill.
  g.kin(1, 0);
  g.reset();
  std::vector<float> y;
  for (int b = 0; b < 80; ++b) {
    auto block = run(g, std::vector<float>(64, 0.25f), {});
    y.insert(y.end(), block.begin(), block.end());
  }
  // After 4800 samples of 0.25 the window holds only 0.25: factor 1/0.25, output 1.
  EXPECT_NEAR(y[4800 + 63], 1, 1e-5);
  EXPECT_GT(std::fabs(y[4735] - 1), 1e-3) << "the window was shorter than 4800 samples";
}

TEST(BalanceTest, GlidesToTheMeasuredRatioWithinOneBlockAtAnyBlockSize) {
  for (int block : {256, 512, 1024}) {
    Balance b;
    b.setbuffersize(512);
    b.setbuffersize(block);  // the window follows the block size
    const std::vector<float> x(std::size_t(block), 0.5f), r(std::size_t(block), 1.0f);
    std::vector<float> y = run(b, x, r);  // one window measured: factor 2
    const int glide = std::max(block, 512);
    for (int i = 0; i < block; ++i)
      ASSERT_NEAR(y[std::size_t(i)], 0.5 * (1 + double(i) / glide), 1e-5) << block << " " << i;
    EXPECT_LE(*std::max_element(y.begin(), y.end()), 1.0f) << "passed the factor";
    y = run(b, x, r);
    for (float v : y)
      ASSERT_NEAR(v, 1, 1e-6);
  }
  Balance b;
  EXPECT_EQ(failureText([&] { b.kin(0, 0); }),
            "balance:: 1st controlinput: the length parameter can't be negative or zero");
  EXPECT_EQ(failureText([&] { b.kin(10.01f, 0); }),
            "balance:: 1st controlinput: preventing losing performance power: the given value is "
            "too big, the size is in seconds, not in samples.");
}

TEST(BalanceTest, AWindowOfHalfASecondSpans26460Samples) {
  Balance b;
  b.setbuffersize(420);
  b.kin(0.5f, 0);
  const std::vector<float> x(420, 0.5f), r(420, 0.25f);
  std::vector<float> y;
  for (int k = 0; k < 63; ++k)  // 26460 samples = 63 blocks of 420
    y = run(b, x, r);
  EXPECT_FLOAT_EQ(y.back(), 0.5f * (1 + (0.5f - 1) * 419 / 512)) << "the factor changed at 26460";
  y = run(b, x, r);
  EXPECT_FLOAT_EQ(y.back(), 0.25f);
}

TEST(CompressorTest, GainLawTurnsLoudEnvelopesDownOnASoftKneeCurve) {
  const CompressorCurve curve{10, 30, 40, 4};
  struct Case {
    float envelope, expectedDb;
  };
  // dB of gain: 0 to the low knee; (1/R - 1)(e - lo)^2 / (2 (hi - lo)) in the knee; above it
  // e/R + (1 - 1/R)(hi + lo)/2 - e.
  const Case cases[] = {{20, 0},
                        {30, 0},
                        {35, -0.75f * 25 / 20},
                        {40, -0.75f * 100 / 20},
                        {60, 60 / 4.0f + 0.375f * 70 - 60},
                        {90, 90 / 4.0f + 0.375f * 70 - 90}};
  for (const Case& c : cases)
    EXPECT_NEAR(compressorGain(c.envelope, 0.5f, curve), std::pow(10.0, c.expectedDb / 20), 1e-6)
        << c.envelope;
  EXPECT_EQ(compressorGain(9.99f, 1, curve), 0) << "below the threshold the output is silent";
  EXPECT_EQ(compressorGain(10, 0.3f, curve), 0.3f) << "at the threshold the gain stays";
  // Louder envelopes never get more gain, and the curve has no step at either knee.
  float last = 1;
  for (float e = 10.01f; e < 120; e += 0.01f) {
    const float g = compressorGain(e, 1, curve);
    ASSERT_LE(g, last + 1e-6f) << e;
    ASSERT_GT(g, last * 0.999f) << e;
    last = g;
  }
  // The defaults at the high knee: a little below unit gain, not 1.749.
  EXPECT_NEAR(compressorGain(31, 1, CompressorCurve{}), std::pow(10.0, -0.5 * 6 / 7 / 20), 1e-6);
}

TEST(CompressorTest, DelaysByTheLookAheadAndRefusesBadSettings) {
  Compressor c;
  c.setbuffersize(64);
  c.kin(64.5f / 44100, 6);
  ASSERT_EQ(c.lookAheadSamples(), 64);
  const std::vector<float> x = sine(64, 0.001, 32);  // -60 dB: 30 dB, below the knees
  std::vector<float> quiet(64, 0.001f);
  EXPECT_EQ(run(c, x, quiet), std::vector<float>(64, 0)) << "the line starts cleared";
  const std::vector<float> y = run(c, sine(64, 0.001, 32, 64), quiet);
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_NEAR(y[i], x[i], 1e-7) << "delayed by 64 samples at unit gain";
  struct Refusal {
    int port;
    float value;
    const char* text;
  };
  const Refusal refusals[] = {
      {0, -1, "compressor:: 1st input: the threshold can't be negative."},
      {1, -0.5f, "compressor:: 2nd input: the loknee can't be lower than the threshold."},
      {1, 32, "compressor:: 2nd input: the loknee can't be higher than the hiknee"},
      {2, 29, "compressor:: 3rd input: the hiknee can't be lower than the loknee."},
      {3, 0, "compressor:: 4th input: the ratio can't be zero (it can be negative)."},
      {4, 0, "compressor:: 5th input: the attack time can't be negative or zero."},
      {5, -1, "compressor:: 6th input: the release time can't be negative."},
      {6, 0, "compressor:: 7th input: the look-ahead time can't be negative or zero."},
      {6, 11,
       "compressor:: 7th input: preventing losing performance power: the given value is too "
       "big, the size is in seconds, not in samples."},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(failureText([&] { c.kin(r.value, r.port); }), r.text);
  EXPECT_EQ(failureText([&] { c.kin(-2, 3); }), "");
  EXPECT_EQ(c.lookAheadSamples(), 64);
}

// A shorter look-ahead keeps the lines but brings the indexes within it: no write past the
// end (ASan watches), and the delay is the new length.
TEST(CompressorTest, AShorterLookAheadKeepsItsIndexesWithinTheLine) {
  Compressor c;
  c.setbuffersize(50);
  c.kin(200.0f / 44100, 6);
  run(c, std::vector<float>(50, 0.001f), std::vector<float>(50, 0.001f));
  run(c, std::vector<float>(50, 0.001f), std::vector<float>(50, 0.001f));
  run(c, std::vector<float>(50, 0.001f), std::vector<float>(50, 0.001f));  // index 150
  c.kin(20.0f / 44100, 6);
  c.reset();
  std::vector<float> impulse(50, 0), side(50, 0.001f);
  impulse[0] = 0.001f;
  const std::vector<float> y = run(c, impulse, side);
  EXPECT_EQ(c.lookAheadSamples(), 20);
  EXPECT_NEAR(y[20], 0.001f, 1e-9) << "delayed by the new 20 samples";
  c.setsamplerate(88200);
  EXPECT_EQ(c.lookAheadSamples(), 40);
}

}  // namespace
}  // namespace vek::test
