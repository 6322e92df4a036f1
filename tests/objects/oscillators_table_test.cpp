// The table readers: oscil, koscil, loscil, doscil.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "objects/oscillators.h"
#include "objects/table_oscillators.h"
#include "oscillators_test_support.h"

namespace vek::test {
namespace {

constexpr int kTableBlock = 64;

std::vector<float> ramp(int n, float first = 0) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<float> sineTable(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[std::size_t(i)] = float(std::sin(2 * M_PI * i / n));
  return v;
}

template <class T>
void expectFiniteWithin(const std::vector<float>& out, float low, float high, const T& what) {
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_TRUE(out[i] >= low && out[i] <= high) << what << ": sample " << i << " is " << out[i];
}

bool command(PatchObject& o, const char* text) {
  char buffer[kObjectTextCapacity];
  std::snprintf(buffer, sizeof buffer, "%s", text);
  return o.conversate(buffer);
}

class TableOscillators : public TableTest {};

// --- oscil ------------------------------------------------------------------------------------

TEST_F(TableOscillators, OscilAtTheSampleRateWithTwoLoopsFallsSilentOnTheSecondWrap) {
  Oscil o;
  o.setbuffersize(8);
  o.kin(table(ramp(1024, 1)), 0);
  o.kin(2, 1);
  // The position steps 1024 a sample: 1024 reads index 0 unwrapped, 2048 wraps (one loop).
  EXPECT_EQ(render(o, 2, 44100),
            (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Setting loops again restarts from position 0.
  o.kin(2, 1);
  EXPECT_EQ(render(o, 1, 44100), (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0}));
}

TEST_F(TableOscillators, OscilLoopsRefusesNegativesButMinusOneAndZeroSilencesAtOnce) {
  Oscil o;
  o.setbuffersize(kTableBlock);
  o.kin(table(sineTable(256)), 0);
  EXPECT_EQ(failureText([&] { o.kin(-2, 1); }),
            "oscil:: 3rd input: 'loops' can only have the negative value '-1'.");
  EXPECT_NE(render(o, 1, 1000)[5], 0.0f);  // still endless
  o.kin(0, 1);
  EXPECT_EQ(render(o, 1, 1000), std::vector<float>(kTableBlock, 0.0f));
  o.kin(-1, 1);
  EXPECT_NE(render(o, 1, 1000)[5], 0.0f);
}

TEST_F(TableOscillators, OscilPlaysItsTableAtTheFrequency) {
  // A 4096-point sine read linearly: within 1e-4 of the true sine over 4 blocks at 440 Hz
  // (interpolation and the position's rounding).
  Oscil o;
  o.setbuffersize(kTableBlock);
  o.kin(table(sineTable(4096)), 0);
  const std::vector<float> out = render(o, 4, 440);
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_NEAR(out[i], std::sin(2 * M_PI * 440 * double(i + 1) / 44100), 1e-4) << i;
  // At 48 kHz the same frequency takes more samples per period.
  Oscil o48;
  o48.setbuffersize(kTableBlock);
  o48.setsamplerate(48000);
  o48.kin(table(sineTable(4096)), 0);
  const std::vector<float> out48 = render(o48, 2, 440);
  for (std::size_t i = 0; i < out48.size(); ++i)
    ASSERT_NEAR(out48[i], std::sin(2 * M_PI * 440 * double(i + 1) / 48000), 1e-4) << i;
}

// Long tables keep their pitch: the position is fixed point, not a float whose spacing grows
// with the table. At 0.0215 Hz a 2^21-point table takes about 0.001 samples a step, which a
// float position near the table's end rounds to 0.00098 (a period of 47.26 s, not 46.51 s).
TEST_F(TableOscillators, OscilKeepsThePitchOfALongTable) {
  constexpr int32_t kLength = 1 << 21;
  constexpr float kHz = 0.0215f;
  Oscil o;
  o.setbuffersize(512);
  o.kin(table(sineTable(kLength)), 0);
  o.kin(1, 1);  // one loop: the sound stops at the first wrap, one period in
  const std::vector<float> out = render(o, 4200, kHz);  // 48.8 s
  std::size_t silentFrom = out.size();
  while (silentFrom > 0 && out[silentFrom - 1] == 0)
    --silentFrom;
  const double period = 44100 / double(kHz);  // samples
  EXPECT_NEAR(double(silentFrom), period, 1.5);
  // Up to there each sample is the exact oscillator's, computed in double.
  double largest = 0;
  for (std::size_t k = 0; k < silentFrom; ++k)
    largest = std::max(largest, std::fabs(out[k] - std::sin(2 * M_PI * double(k + 1) / period)));
  EXPECT_LT(largest, 1e-6);
}

// The sample players step in double: at 1.03 table samples a sample, positions beyond 2^20
// move by 1.03, where a float position (spaced 0.125 there) would move by 1.
TEST_F(TableOscillators, SamplePlayersKeepTheirSpeedOnLongTables) {
  constexpr int32_t kLength = 1 << 21, kMiddle = 1 << 20;
  std::vector<float> offsets(
      static_cast<std::size_t>(kLength));  // each sample its index less 2^20, exactly
  for (int32_t i = 0; i < kLength; ++i)
    offsets[std::size_t(i)] = float(i - kMiddle);
  // loscil at speed 1.03, looping from past 2^20: the first sample comes from the loop end (the
  // position 0 lies before the loop start), the rest from the loop start on.
  LOscil l;
  l.setbuffersize(500);
  const float loopStart = kMiddle + 1000, loopEnd = kLength - 1000;
  l.kin(table(TableFixture{offsets, 44100, loopStart, loopEnd, 1}), 0);
  const std::vector<float> looped = render(l, 20, 1.03f);
  for (std::size_t k = 1; k < looped.size(); ++k)
    ASSERT_NEAR(looped[k], loopStart - kMiddle + double(k - 1) * double(1.03f), 1e-2) << k;
  // doscil at 45423 / 44100 = 1.03, played from the start past 2^20.
  DOscil d;
  d.setbuffersize(1000);
  d.kin(table(TableFixture{offsets, 45423}), 0);
  d.kin(1, 1);
  const std::vector<float> played = render(d, 1200);
  const double speed = 45423.0 / 44100;
  for (std::size_t k = 1050000; k < played.size(); ++k)
    ASSERT_NEAR(played[k], double(k) * speed - kMiddle, 0.05) << k;  // float outputs near 10^5
}

TEST_F(TableOscillators, OscilReadsWithTheQualityItIsGiven) {
  // A coarse table, so that linear and sinc reads differ; each block is compared with the
  // formula at the positions the oscillator passes.
  const std::vector<float> t = sineTable(32);
  Oscil o;
  o.setbuffersize(kTableBlock);
  o.kin(table(t), 0);
  double p = 0;
  const double step = 1000.0 * 32 / 44100;
  auto expectBlock = [&](int quality) {
    InterpolatedRead reference;
    reference.setQuality(quality);
    const std::vector<float> out = render(o, 1, 1000);
    for (int i = 0; i < kTableBlock; ++i) {
      p += step;
      if (p > 32) p -= 32;
      // The object's position is fixed point with a fraction of 24 bits.
      EXPECT_NEAR(out[std::size_t(i)], reference(t.data(), 32, p), 1e-6) << quality << " " << i;
    }
  };
  expectBlock(0);
  o.setinterqual(2);
  expectBlock(2);
  o.setinterqual(0);
  expectBlock(0);
}

TEST_F(TableOscillators, OscilControlVariantStepsOncePerFrequencyValue) {
  Oscil o;
  EXPECT_FALSE(command(o, "_DWN"));
  EXPECT_EQ(
      (std::vector<int>{o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount}),
      (std::vector<int>{0, 0, 3, 1}));
  o.kin(table({10, 20, 30, 40}), 0);
  o.kin(1, 1);
  const float threeSamples = 44100.0f / 4 * 3;  // 3 table samples per step
  float v = 0;
  auto stepAt = [&](float f) {
    EXPECT_TRUE(o.kin(f, 2));
    EXPECT_TRUE(o.kout(&v, 0));
    return v;
  };
  EXPECT_EQ(stepAt(threeSamples), 40);  // p = 3
  EXPECT_EQ(stepAt(threeSamples), 30);  // p = 6 wraps to 2: the last loop still sounds
  EXPECT_EQ(stepAt(threeSamples), 0);   // then silence
}

TEST_F(TableOscillators, OscilVariantSteps) {
  Oscil o;
  auto ports = [&] {
    return std::vector<int>{o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount};
  };
  const std::vector<int> audio{1, 1, 2, 0}, control{0, 0, 3, 1};
  EXPECT_EQ(ports(), audio);
  command(o, "_UP");
  EXPECT_EQ(ports(), audio);
  command(o, "_DWN");
  EXPECT_EQ(ports(), control);
  command(o, "_UP");
  EXPECT_EQ(ports(), audio);
  command(o, "anything");
  EXPECT_EQ(ports(), control);
}

TEST_F(TableOscillators, TableInputsReportStrangersAndSecondTablesWithTheirOwnTexts) {
  Oscil oscil;
  KOscil koscil;
  LOscil loscil;
  DOscil doscil;
  Pluck pluck;
  struct Case {
    PatchObject& object;
    int port;
    const char* prefix;
  };
  const Case cases[] = {{oscil, 0, "oscil:: 1st input:"},
                        {koscil, 0, "koscil:: 1st input:"},
                        {loscil, 0, "loscil:: 1st input:"},
                        {doscil, 0, "doscil:: 1st input:"},
                        {pluck, 1, "pluck:: 2nd input:"}};
  const float a = table(ramp(8)), b = table(ramp(8));
  for (const Case& c : cases) {
    const std::string prefix = c.prefix;
    EXPECT_EQ(failureText([&] { c.object.kin(3.5f, c.port); }),
              prefix + " this signal is not a table. Please remove this input-wire.");
    EXPECT_EQ(failureText([&] { c.object.kin(a, c.port); }), "");
    EXPECT_EQ(failureText([&] { c.object.kin(a, c.port); }), "");
    EXPECT_EQ(failureText([&] { c.object.kin(b, c.port); }),
              prefix +
                  " WARNING: you have connected 2 or more tables to here. The last table is "
                  "used; after a disconnect, none is used.");
    EXPECT_EQ(failureText([&] { c.object.kin(0.0f, c.port); }), "");
  }
}

TEST_F(TableOscillators, OscilIsSilentWithoutTableAndWithAnEmptyOne) {
  Oscil o;
  o.setbuffersize(kTableBlock);
  EXPECT_EQ(render(o, 1, 440), std::vector<float>(kTableBlock, 0.0f));
  o.kin(table(std::vector<float>{}), 0);
  EXPECT_EQ(render(o, 1, 440), std::vector<float>(kTableBlock, 0.0f));
  o.kin(0.0f, 0);
  o.kin(table(sineTable(64)), 0);
  o.kin(0.0f, 0);
  EXPECT_EQ(render(o, 1, 440), std::vector<float>(kTableBlock, 0.0f));
}

TEST_F(TableOscillators, OscilSurvivesAnyFrequency) {
  // Every sample stays a table value (the ramp 1..16 and what lies between) whatever arrives.
  for (int quality : {0, 2}) {
    Oscil o;
    o.setbuffersize(kTableBlock);
    o.setinterqual(quality);
    o.kin(table(ramp(16, 1)), 0);
    const float low = quality == 0 ? 1 : -20, high = quality == 0 ? 16 : 40;
    for (float f : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3e38f, -440.0f, 1e-30f}) {
      expectFiniteWithin(render(o, 2, f), low, high, f);
      EXPECT_TRUE(o.position() >= 0 && o.position() <= 16) << f;
    }
    command(o, "_DWN");
    for (float f : {NAN, INFINITY, -1e30f}) {
      float v = 0;
      o.kin(f, 2);
      o.kout(&v, 0);
      EXPECT_TRUE(v >= low && v <= high) << f << " " << v;
    }
  }
}

TEST_F(TableOscillators, OscilResetReturnsToPositionZero) {
  Oscil o;
  o.setbuffersize(kTableBlock);
  o.kin(table(sineTable(256)), 0);
  const std::vector<float> first = render(o, 1, 1000);
  o.reset();
  EXPECT_EQ(render(o, 1, 1000), first);
}

// --- koscil -----------------------------------------------------------------------------------

TEST_F(TableOscillators, KOscilStepsOneBlockOfTimePerTrigger) {
  KOscil o;
  o.setbuffersize(kTableBlock);
  float v = -1;
  EXPECT_FALSE(o.kin(1, 3));  // no table: nothing is sent
  o.kin(table(ramp(8)), 0);
  EXPECT_TRUE(o.kin(1, 3));
  EXPECT_TRUE(o.kout(&v, 0));
  EXPECT_EQ(v, 0);  // frequency 0 sends 0
  // 2.5 table samples per block; negative frequencies count as positive.
  o.kin(-2.5f * 44100 / (kTableBlock * 8), 1);
  std::vector<float> sent;
  for (int i = 0; i < 6; ++i) {
    o.kin(0, 3);
    o.kout(&v, 0);
    sent.push_back(v);
  }
  // Positions 0, 2.5, 5, 7.5 (between 7 and the wrapped 0), 10 - 8 = 2, 4.5.
  const std::vector<float> expected{0, 2.5f, 5, 3.5f, 2, 4.5f};
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_NEAR(sent[i], expected[i], 1e-4) << i;
}

TEST_F(TableOscillators, KOscilLoopsEndWithZeroOnTheCompletingTrigger) {
  KOscil o;
  o.setbuffersize(kTableBlock);
  o.kin(table(ramp(8, 1)), 0);
  EXPECT_EQ(failureText([&] { o.kin(-3, 2); }),
            "koscil:: 3rd input: 'loops' can only have the negative value '-1'.");
  o.kin(4.0f * 44100 / (kTableBlock * 8), 1);  // half the table per trigger
  o.kin(1, 2);
  std::vector<float> sent;
  float v;
  for (int i = 0; i < 4; ++i) {
    o.kin(0, 3);
    o.kout(&v, 0);
    sent.push_back(v);
  }
  // The second trigger sends 5, reaches the table's end and so completes the loop: 0 instead.
  EXPECT_EQ(sent, (std::vector<float>{1, 0, 0, 0}));
  // A step of 10^30 tables counts all its loops at once, without looping 10^30 times.
  o.kin(3, 2);
  o.kin(1e30f, 1);
  o.kin(0, 3);
  o.kin(0, 3);
  o.kout(&v, 0);
  EXPECT_EQ(v, 0);
  for (float f : {INFINITY, NAN}) {
    o.kin(-1, 2);
    o.kin(f, 1);
    for (int i = 0; i < 3; ++i) {
      o.kin(0, 3);
      o.kout(&v, 0);
      EXPECT_TRUE(v >= 1 && v <= 8) << f << " " << v;
    }
  }
}

// --- loscil -----------------------------------------------------------------------------------

TEST_F(TableOscillators, LOscilLoopsBetweenTheTablesLoopPointsAtItsBaseFrequency) {
  LOscil o;
  o.setbuffersize(100);
  o.kin(table(TableFixture{ramp(100), 44100, 20, 80, 0.5f}), 0);
  EXPECT_EQ(o.loopStart(), 20);
  EXPECT_EQ(o.loopEnd(), 80);
  // Looping keeps the position inside the loop: the start (before the loop start) goes to the
  // loop end, and from there at the base frequency one table sample per sample: 20 .. 79, 20...
  const std::vector<float> out = render(o, 1, 0.5f);
  EXPECT_EQ(out[0], 80);
  for (int i = 1; i < 100; ++i)
    ASSERT_EQ(out[std::size_t(i)], 20 + (i - 1) % 60) << i;
  // Twice the base frequency, from a base given on the input: two samples a step.
  o.kin(0.25f, 1);
  o.kin(1, 4);
  EXPECT_EQ(render(o, 1, 0.5f)[30], 78);
}

TEST_F(TableOscillators, LOscilWithoutLoopingPlaysFromTheStartAndHoldsTheLastSample) {
  LOscil o;
  o.setbuffersize(100);
  o.kin(table(TableFixture{ramp(100), 44100, 20, 80, 0.5f}), 0);
  o.kin(1, 5);
  const std::vector<float> out = render(o, 1, 0.5f);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(out[std::size_t(i)], i < 80 ? i : 99) << i;
  // Loop on restarts from 0, looping.
  o.kin(1, 4);
  EXPECT_EQ(render(o, 1, 0.5f)[90], 20 + 89 % 60);
}

TEST_F(TableOscillators, LOscilRefusalsAndTheBackwardsLoopWarning) {
  LOscil o;
  EXPECT_EQ(failureText([&] { o.kin(-1, 1); }),
            "loscil:: 3rd controlinput: the basefreq can't be negative");
  EXPECT_EQ(failureText([&] {
              o.kin(table(TableFixture{ramp(100), 44100, 50, 30, 0}), 0);
            }),
            "loscil:: 1st input: warning: the table loopend point comes before the loopstart "
            "point. The loopstart point is set to zero.");
  EXPECT_EQ(o.loopStart(), 0);
  EXPECT_EQ(o.loopEnd(), 30);
  EXPECT_NE(failureText([&] { o.kin(30, 2); }), "");  // not before the loop end
  EXPECT_NE(failureText([&] { o.kin(-1, 2); }), "");
  EXPECT_EQ(failureText([&] { o.kin(10, 2); }), "");
  EXPECT_NE(failureText([&] { o.kin(10, 3); }), "");  // not after the loop start
  EXPECT_NE(failureText([&] { o.kin(NAN, 3); }), "");
  EXPECT_EQ(failureText([&] { o.kin(60, 3); }), "");
  EXPECT_EQ(o.loopStart(), 10);
  EXPECT_EQ(o.loopEnd(), 60);
}

TEST_F(TableOscillators, LOscilStaysInsideItsTableWithoutBaseFrequencyOrWithWildFrequencies) {
  // No base frequency anywhere: the player holds its position.
  LOscil still;
  still.setbuffersize(kTableBlock);
  still.kin(table(TableFixture{ramp(100, 5), 44100, 0, 0, 0}), 0);
  EXPECT_EQ(render(still, 1, 440), std::vector<float>(kTableBlock, 5.0f));
  still.kin(0, 1);
  EXPECT_EQ(render(still, 1, 440), std::vector<float>(kTableBlock, 5.0f));
  for (bool looping : {true, false}) {
    LOscil o;
    o.setbuffersize(kTableBlock);
    o.kin(table(TableFixture{ramp(100), 44100, 0, 0, 441}), 0);
    if (!looping) o.kin(1, 5);
    for (float f : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, -441.0f})
      expectFiniteWithin(render(o, 2, f), 0, 99, f);
  }
}

// --- doscil -----------------------------------------------------------------------------------

TEST_F(TableOscillators, DOscilPlaysOnceAfterEachTriggerAtTheTablesRate) {
  DOscil o;
  o.setbuffersize(12);
  o.kin(table(TableFixture{{1, 2, 3, 4}, 22050}), 0);
  EXPECT_EQ(render(o, 1), std::vector<float>(12, 0.0f));  // silent until triggered
  o.kin(1, 1);
  // Speed 0.5: positions 0, 0.5, ... 3.5 (between the last sample and the first), then done.
  const std::vector<float> once{1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 2.5f, 0, 0, 0, 0};
  EXPECT_EQ(render(o, 1), once);
  EXPECT_EQ(render(o, 1), std::vector<float>(12, 0.0f));
  o.kin(0, 1);
  EXPECT_EQ(render(o, 1), once);
}

TEST_F(TableOscillators, DOscilIsSilentWithoutAForwardSpeed) {
  for (int32_t rate : {0, -44100}) {
    DOscil o;
    o.setbuffersize(kTableBlock);
    o.kin(table(TableFixture{ramp(16), rate}), 0);
    o.kin(1, 1);
    EXPECT_EQ(render(o, 2), std::vector<float>(2 * kTableBlock, 0.0f)) << rate;
  }
}

}  // namespace
}  // namespace vek::test
