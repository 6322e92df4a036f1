// The oscillators that need no table to sound (sinus, buzz, the phasors), pluck, and the
// family's registration.
#include "objects/oscillators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "engine/object_registry.h"
#include "host/object_library.h"
#include "objects/table_oscillators.h"
#include "oscillators_test_support.h"

namespace vek::test {
namespace {

// The tests drive each oscillator the way an engine would: a block size is set, values are sent to
// numbered control inputs through kin, and render runs whole blocks whose samples are compared
// with a formula or a bound. The block size has to be set before render, which takes its sample
// count from the object. Controls that must be refused are sent inside failureText, which gives
// back the text to compare. Objects are local to a test, while the pluck tests also register
// tables through their TableTest base, which removes them afterwards.
constexpr int kBlock = 64;

// Counts sign changes between neighbours, with zero taken as non-negative. A sine changes sign
// twice per cycle, so callers expect about 2 * frequency * samples / rate; the slack of 2 covers
// partial cycles at the ends.
int zeroCrossings(const std::vector<float>& v) {
  int n = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    n += (v[i - 1] < 0) != (v[i] < 0);
  return n;
}

TEST(OscillatorFamily, EveryNameIsRegisteredOnce) {
  for (const char* name :
       {"oscil", "koscil", "loscil", "doscil", "sinus", "buzz", "pluck", "kphasor", "aphasor"}) {
    int found = 0;
    // The count runs over all families, so a name missing everywhere (0) and a name claimed by two
    // families (2) both fail.
    for (const ObjectFamily& family : builtInObjects().families())
      for (const ObjectRow& row : family)
        found += row.name == name;
    EXPECT_EQ(found, 1) << name;
  }
}

TEST(OscillatorPorts, EachObjectHasItsPorts) {
  struct Case {
    PatchObject* object;
    std::vector<int> ports;  // audio in, audio out, control in, control out
  };
  Oscil oscil;
  KOscil koscil;
  LOscil loscil;
  DOscil doscil;
  Sinus sinus;
  Buzz buzz;
  Pluck pluck;
  KPhasor kphasor;
  APhasor aphasor;
  const Case cases[] = {
      {&oscil, {1, 1, 2, 0}},  {&koscil, {0, 0, 4, 1}},  {&loscil, {1, 1, 6, 0}},
      {&doscil, {0, 1, 2, 0}}, {&sinus, {0, 1, 1, 0}},   {&buzz, {1, 1, 3, 0}},
      {&pluck, {1, 1, 4, 0}},  {&kphasor, {0, 0, 2, 1}}, {&aphasor, {0, 1, 1, 0}}};
  for (const Case& c : cases) {
    PatchObject& o = *c.object;
    EXPECT_EQ(
        (std::vector<int>{o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount}),
        c.ports);
  }
  char text[kObjectTextCapacity];
  buzz.info(text, 2, 2);
  EXPECT_STREQ(text, "rolloff");
}

// --- sinus ------------------------------------------------------------------------------------

TEST(Sinus, StartsAtPhaseZeroWithAmplitude0_9991) {
  Sinus s;
  s.setbuffersize(kBlock);
  const std::vector<float> out = render(s, 8);
  // No frequency has been sent, so this also pins the default of 440 Hz at 44100 Hz, about 0.0627
  // radians per sample.
  const double w = double(kTwoPi) * 440 / 44100;
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_NEAR(out[i], 0.9991 * std::sin(w * double(i)), 1e-6) << i;
}

TEST(Sinus, ANewFrequencyContinuesTheWaveWithUnitAmplitude) {
  Sinus s;
  s.setbuffersize(kBlock);
  const float last = render(s, 3).back();
  s.kin(-880, 0);  // taken as 880
  const std::vector<float> out = render(s, 70);
  const double w = double(kTwoPi) * 880 / 44100;
  // Neighbouring samples of a unit sine differ by at most 2 sin(w/2), here about 0.125. A phase
  // restarted or skipped at the frequency change could exceed that step, so the join is held to
  // the same limit as the samples after it.
  EXPECT_LE(std::fabs(out[0] - last), 2 * std::sin(w / 2) + 1e-6);
  float peak = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    ASSERT_LE(std::fabs(out[i] - out[i - 1]), 2 * std::sin(w / 2) + 1e-6) << i;
    peak = std::max(peak, std::fabs(out[i]));
  }
  EXPECT_NEAR(peak, 1, 1e-3);
  EXPECT_NEAR(zeroCrossings(out), 2 * 880.0 * out.size() / 44100, 2);
}

TEST(Sinus, KeepsItsPitchAcrossARateChangeAndIgnoresNonNumbers) {
  Sinus s;
  s.setbuffersize(kBlock);
  s.setsamplerate(22050);
  for (float junk : {NAN, INFINITY, -INFINITY})
    s.kin(junk, 0);
  const std::vector<float> out = render(s, 69);  // 0.2 s
  EXPECT_NEAR(zeroCrossings(out), 2 * 440.0 * out.size() / 22050, 2);
  for (float v : out)
    ASSERT_TRUE(std::fabs(v) <= 1.0f) << v;
}

// --- buzz -------------------------------------------------------------------------------------

// scale * sum_{m<n} r^m cos(2 pi (k + m) phase), as written, in double.
double buzzReference(double phase, int n, int k, double r) {
  // Divides by the sum of |r|^m, which keeps the result within -1 to 1. For r = 0.6 and n = 2 the
  // scale is 0.4 / 0.64 = 0.625, which is 1 / (1 + 0.6). At |r| = 1 the quotient would be 0 / 0,
  // so the sum n is used directly.
  const double a = std::fabs(r);
  const double scale = a == 1 ? 1.0 / n : (1 - a) / (1 - std::pow(a, n));
  double sum = 0;
  for (int m = 0; m < n; ++m)
    sum += std::pow(r, m) * std::cos(2 * M_PI * (k + m) * phase);
  return scale * sum;
}

void configure(Buzz& b, float harmonics, float lowest, float rolloff) {
  b.setbuffersize(kBlock);
  b.kin(harmonics, 0);
  b.kin(lowest, 1);
  b.kin(rolloff, 2);
}

TEST(Buzz, MatchesTheSumOfItsHarmonics) {
  struct Case {
    int harmonics, lowest;
    double rolloff, frequency;
  };
  // Within 1e-7, the float output's rounding. Negative rolloffs, |rolloff| = 1, rolloffs above 1
  // and a huge one, a lowest harmonic above 1, and a rolloff of 0 (the lowest harmonic alone). 40
  // blocks pass a phase that is a whole number of cycles, where the closed form is at its weakest.
  const Case cases[] = {{10, 0, 0.6, 440},  {10, 1, 0.6, 440}, {5, 3, -0.7, 330},
                        {20, 1, 1.0, 220},  {7, 2, -1.0, 500}, {6, 1, 2.5, 440},
                        {3, 0, 1e30, 440},  {4, 5, 0, 440},    {30, 1, 0.999, 100},
                        {200, 1, 1.0, 100}, {9, 4, -1.7, 440}};
  for (const Case& c : cases) {
    Buzz b;
    configure(b, float(c.harmonics), float(c.lowest), float(c.rolloff));
    const std::vector<float> out = render(b, 40, float(c.frequency));
    EXPECT_EQ(out[0], 0.0f);
    // The first output is 0, so the reference begins one step in. That step uses a double
    // reciprocal of the rate and the later ones a float reciprocal; over 2560 samples another step
    // size would drift away from the reference.
    double phase = double(float(c.frequency)) * (1.0 / 44100);
    double worst = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
      const double expected = buzzReference(phase, c.harmonics, c.lowest, float(c.rolloff));
      worst = std::max(worst, std::fabs(out[i] - expected));
      phase += double(float(c.frequency)) * double(1.0f / 44100);
      while (phase > 1)
        phase -= 1;
    }
    EXPECT_LT(worst, 1e-7) << c.harmonics << " " << c.lowest << " " << c.rolloff;
  }
}

// A harmonic count of 0 selects the automatic one. At 2000 Hz the highest harmonic below 22050 Hz
// is the 11th, and starting from the 3rd leaves 11 - 2 = 9. The later 200 Hz block would have room
// for 108, yet the count remains 9.
TEST(Buzz, AutomaticHarmonicsReachTheNyquistFrequencyAndStay) {
  Buzz b;
  configure(b, 0, 3, 0.5f);
  render(b, 1, 2000);
  EXPECT_EQ(b.harmonics(), std::floor(22050.0 / 2000) - 2);
  render(b, 1, 200);
  EXPECT_EQ(b.harmonics(), std::floor(22050.0 / 2000) - 2);
  EXPECT_EQ(failureText([&] { b.kin(-1, 1); }),
            "buzz:: 2nd controlinput: lowharm can't be negative.");
}

TEST(Buzz, StaysFiniteAndFastOnEveryInput) {
  // Frequency 0 asks for infinitely many harmonics; the sum's cost does not depend on them.
  Buzz still;
  configure(still, 0, 1, 1);
  for (float v : render(still, 20, 0))
    ASSERT_TRUE(std::isfinite(v));
  for (float rolloff : {1.0f, -1.0f, 0.0f, 1e38f, -1e38f, INFINITY, NAN}) {
    for (float harmonics : {1.0f, 10.5f, 1e9f, 3e38f, NAN}) {
      Buzz b;
      configure(b, harmonics, 1e9f, rolloff);
      // One Buzz runs through the whole list, so state left by 1e30 or NaN reaches the blocks
      // after it. The bound is written as <= inside ASSERT_TRUE because a NaN sample fails that
      // comparison.
      for (float f : {440.0f, -440.0f, 0.0f, 1e30f, NAN, INFINITY}) {
        const std::vector<float> out = render(b, 2, f);
        for (float v : out)
          ASSERT_TRUE(std::fabs(v) <= 1.0f + 1e-5f) << rolloff << " " << harmonics << " " << f;
      }
    }
  }
}

// --- pluck ------------------------------------------------------------------------------------

class PluckTest : public TableTest {};

// Rounding does not rescue a length below one: 0.5 is refused. NaN gets the lower bound's text and
// infinity the upper's, and after all the refusals the length is still 101.
TEST_F(PluckTest, BufferLengthIsRoundedAndBounded) {
  Pluck p;
  p.kin(100.4f, 0);
  EXPECT_EQ(p.length(), 100);
  p.kin(100.6f, 0);
  EXPECT_EQ(p.length(), 101);
  for (float bad : {0.5f, -3.0f, NAN})
    EXPECT_EQ(failureText([&] { p.kin(bad, 0); }),
              "pluck:: 1st input: the bufflength can't be lower than one.")
        << bad;
  EXPECT_EQ(failureText([&] { p.kin(2e6f, 0); }),
            "pluck:: 1st input: the bufflength can't be higher than 1048576.");
  EXPECT_EQ(failureText([&] { p.kin(INFINITY, 0); }),
            "pluck:: 1st input: the bufflength can't be higher than 1048576.");
  EXPECT_EQ(p.length(), 101);
  for (float bad : {0.0f, -1.0f, NAN})
    EXPECT_EQ(failureText([&] { p.kin(bad, 3); }),
              "pluck:: 4th input:: a negative or zero smrate is not allowed.");
}

TEST_F(PluckTest, LoadsRepeatsAndAddsTheTable) {
  std::vector<float> t(10);
  std::iota(t.begin(), t.end(), 1.0f);
  Pluck p;
  p.kin(25, 0);
  p.kin(table(t), 1);
  // The ten samples repeat to fill 25 places, so the last one, index 24, holds t[4] = 5.
  for (int i = 0; i < 25; ++i)
    EXPECT_EQ(p.buffer()[std::size_t(i)], t[std::size_t(i % 10)]);
  p.kin(5, 0);  // a new length reloads
  EXPECT_EQ(p.buffer(), (std::vector<float>{1, 2, 3, 4, 5}));
  p.kin(5, 0);  // the same length plucks again on top
  EXPECT_EQ(p.buffer(), (std::vector<float>{2, 4, 6, 8, 10}));
}

TEST_F(PluckTest, SmoothsTheBufferAndReadsItRoundByThePhase) {
  const std::vector<float> t{1, -2, 3, 5, 0, 4, -1, 2, 6, -3};
  Pluck p;
  p.setbuffersize(10);
  p.kin(10, 0);
  // Ten samples at a tenth of a cycle each make one whole cycle, so this silent block leaves the
  // phase where it began and the next block can start at index 1.
  EXPECT_EQ(render(p, 1, 4410), std::vector<float>(10, 0.0f));  // no table yet
  p.kin(table(t), 1);
  // A tenth of a cycle per sample walks the buffer from index 1 round to 0.
  const std::vector<float> out = render(p, 1, 4410);
  for (int i = 0; i < 10; ++i)
    EXPECT_NEAR(out[std::size_t(i)], t[std::size_t((i + 1) % 10)], 1e-5);
  // A smoothing pass after every sample: new[i] = 0.2 * value * (b[i-2] + b[i-1] + b[i] + b[i+1]).
  p.kin(0.5f, 2);
  p.kin(1, 3);
  // With one sample per block, render makes exactly one smoothing pass. The expected values use
  // only the old samples: new[0] = 0.1 * (6 - 3 + 1 - 2) = 0.2. A pass that read neighbours it had
  // already smoothed would give other numbers.
  p.setbuffersize(1);
  render(p, 1, 0);
  for (int i = 0; i < 10; ++i) {
    auto b = [&](int j) { return t[std::size_t((j + 10) % 10)]; };
    EXPECT_FLOAT_EQ(p.buffer()[std::size_t(i)], 0.1f * (b(i - 2) + b(i - 1) + b(i) + b(i + 1)));
  }
}

TEST_F(PluckTest, ShortBuffersAndWildFrequenciesStayInside) {
  // These lengths are shorter than the four neighbours a smoothing pass sums, so its indices must
  // wrap even when the buffer holds a single sample.
  for (float length : {1.0f, 2.0f, 3.0f}) {
    for (int quality : {0, 3}) {
      Pluck p;
      p.setbuffersize(kBlock);
      p.setinterqual(quality);
      p.kin(length, 0);
      p.kin(table({0.5f, -0.25f, 1}), 1);
      p.kin(1, 3);
      for (float f : {440.0f, -1000.0f, NAN, INFINITY, 1e30f})
        for (float v : render(p, 2, f))
          ASSERT_TRUE(std::isfinite(v)) << length << " " << f;
    }
  }
}

// --- kphasor, aphasor -------------------------------------------------------------------------

TEST(Phasors, KPhasorStepsOneBlockOfPhasePerTriggerFromZero) {
  KPhasor k;
  k.setbuffersize(512);
  k.kin(0.5f, 0);
  // Starting from -1 shows that the first trigger really sends 0 and does not leave v untouched.
  float v = -1;
  EXPECT_TRUE(k.kin(1, 1));
  k.kout(&v, 0);
  EXPECT_EQ(v, 0);
  k.kin(1, 1);
  k.kout(&v, 0);
  EXPECT_NEAR(v, 512 * 0.5 / 44100, 1e-7);
  EXPECT_EQ(failureText([&] { k.kin(-1, 0); }),
            "kphasor: the MPEG4 SA implementation does not allow negative frequency's; multiply "
            "the output with -1 to do this.");
  k.setbuffersize(1024);  // the increment follows the block size
  k.kin(1, 1);
  float w;
  k.kout(&w, 0);
  // The third trigger steps by 1024 * 0.5 / 44100, about 0.0116. This also shows that the refused
  // -1 left the frequency at 0.5.
  EXPECT_NEAR(w - v, 1024 * 0.5 / 44100, 1e-6);
}

TEST(Phasors, APhasorRampsFromZeroAndWraps) {
  APhasor a;
  a.setbuffersize(kBlock);
  EXPECT_EQ(failureText([&] { a.kin(-5, 0); }),
            "aphasor: the MPEG4 SA implementation does not allow negative frequency's; multiply "
            "the output with -1 to do this.");
  // The step is 49612.5 / 44100 = 1.125 cycles. Its fraction, 1/8, is exact in a float, so the
  // ramp 0, 0.125 up to 0.875 and back to 0 can be compared for equality.
  a.kin(44100.0f / 8 + 44100, 0);  // only the fractional part of the step counts: 1/8
  const std::vector<float> out = render(a, 1);
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], float(i % 8) / 8) << i;
  for (float junk : {NAN, INFINITY, 1e30f}) {
    APhasor b;
    b.setbuffersize(kBlock);
    b.kin(junk, 0);
    // The range is half open: a wrapped phase may be 0 but not 1. NaN fails both comparisons, so
    // it cannot pass either.
    for (float v : render(b, 2))
      ASSERT_TRUE(v >= 0 && v < 1) << junk;
  }
}

}  // namespace
}  // namespace vek::test
