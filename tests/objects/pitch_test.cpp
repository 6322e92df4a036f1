// The pitch conversions and the global tuning: the formulas' own cases, and Csound's cpspch,
// octpch, pchoct, cpsoct, octcps, cpsmidinn, octmidinn and pchmidinn where they compute the same.
#include "objects/pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

// The tuning is process-wide: every test starts and ends at 440 Hz.
class Pitch : public ::testing::Test {
 protected:
  void SetUp() override { setGlobalTuning(440); }
  void TearDown() override { setGlobalTuning(440); }

  // What the named object sends for `x`, read through kin and kout as the engine does.
  static float convert(const char* name, float x) {
    const PitchRule* rule = pitchRule(name);
    EXPECT_NE(rule, nullptr) << name;
    if (!rule) return NAN;
    PitchConversion object(*rule);
    EXPECT_TRUE(object.kin(x, 0)) << name;
    float sent = NAN;
    EXPECT_TRUE(object.kout(&sent, 0));
    return sent;
  }
};

TEST_F(Pitch, ConversionsMeetTheirReferenceCasesAndRoundingRules) {
  struct Case {
    const char* name;
    float x, expected, tolerance;
  };
  const Case cases[] = {
      {"cpsmidi", 69, 440, 0},
      {"cpsoct", 8.75f, 440, 0},
      {"cpspch", 8.09f, 440, 1e-4f},
      {"midicps", 440, 69, 0},
      {"octcps", 440, 8.75f, 0},
      {"pchcps", 440, 8.09f, 0},
      {"octpch", 8.09f, 8.75f, 0},
      {"pchoct", 8.75f, 8.09f, 0},
      {"midioct", 8.75f, 69, 0},
      {"octmidi", 69, 8.75f, 0},
      {"midipch", 8.09f, 69, 0},
      {"pchmidi", 69, 8.09f, 0},
      {"midicps", 439, 68, 0},  // rounded down, not to nearest
      {"octpch", 8.13f, 8, 0},  // digits above .11 read as 0
      {"midipch", 8.13f, 73, 0},
      // 8.11 is stored as 8.10999966: the digits read as .10.
      {"octpch", 8.11f, 8 + 0.1f * 8.333333f, 0},
      {"cpspch", 8.13f, 440 * std::exp2(8 - 8.75f), 1e-3f},
      {"cpsmidi", 81, 880, 1e-3f},
      {"cpsoct", 9.75f, 880, 0},
      {"midioct", 0, -36, 0},
      {"octmidi", 0, 3, 1e-6f},
      {"pchmidi", 48, 7, 0},
      {"pchmidi", 61.5f, 8.015f, 1e-6f},  // fractional MIDI values give fractional digits
      {"pchoct", 8.76f, 8.09f, 0},        // the semitone is truncated
      {"pchcps", 220, 7.09f, 1e-6f},
      {"midipch", 4.0f, 12, 0},
  };
  for (const Case& c : cases) {
    const float got = convert(c.name, c.x);
    EXPECT_NEAR(got, c.expected, c.tolerance) << c.name << " " << c.x;
  }
}

TEST_F(Pitch, NegativeInputsAreRefusedWithTheObjectsTextAndSendNothing) {
  const char* names[] = {"cpsmidi", "cpsoct",  "cpspch", "midicps", "midioct", "midipch",
                         "octcps",  "octmidi", "octpch", "pchcps",  "pchmidi", "pchoct"};
  for (const char* name : names) {
    PitchConversion object(*pitchRule(name));
    ASSERT_TRUE(object.kin(9, 0));
    float before = 0;
    object.kout(&before, 0);
    for (float bad : {-1.0f, -1e-30f, NAN}) {
      const std::string text = failureText([&] { object.kin(bad, 0); });
      EXPECT_EQ(text.substr(0, std::string(name).size() + 2), std::string(name) + "::") << name;
      EXPECT_NE(text.find("must be a positive number."), std::string::npos) << text;
    }
    float after = 0;
    object.kout(&after, 0);
    EXPECT_EQ(after, before) << name << ": a refused value changed the result";
  }
  EXPECT_EQ(failureText([] { convert("midicps", -1); }),
            "midicps:: the given pitch-class representation must be a positive number.");
}

// 0 Hz has no pitch: the conversions that take its logarithm refuse it rather than send -inf;
// the others convert 0 as any other value.
TEST_F(Pitch, ZeroIsRefusedOnlyWhereItsLogarithmWouldBeTaken) {
  for (const char* name : {"midicps", "octcps", "pchcps"}) {
    PitchConversion object(*pitchRule(name));
    EXPECT_NE(failureText([&] { object.kin(0, 0); }), "") << name;
  }
  EXPECT_FLOAT_EQ(convert("octmidi", 0), 3);
  EXPECT_NEAR(convert("cpsoct", 0), 440 * std::exp2(-8.75), 1e-6);
}

TEST_F(Pitch, SettuneRetunesEveryConversionFromCyclesPerSecond) {
  SetTune set;
  GetTune get;
  EXPECT_TRUE(set.kin(442, 0));
  float sent = 0;
  ASSERT_TRUE(set.kout(&sent, 0));
  EXPECT_EQ(sent, 442);
  EXPECT_TRUE(get.kin(123, 0));
  ASSERT_TRUE(get.kout(&sent, 0));
  EXPECT_EQ(sent, 442);
  EXPECT_EQ(convert("cpsmidi", 69), 442);
  EXPECT_EQ(convert("cpsoct", 8.75f), 442);
  EXPECT_EQ(convert("midicps", 442), 69);
  EXPECT_EQ(convert("octcps", 442), 8.75f);
  EXPECT_EQ(convert("pchcps", 442), 8.09f);
  for (float bad : {0.0f, -3.0f, NAN})
    EXPECT_EQ(failureText([&] { set.kin(bad, 0); }), "settune:: global pitch must be positive.");
  EXPECT_EQ(globalTuning(), 442);
}

// Inputs as Csound's GEN -2 table rows, printed to round-trip the floats we convert.
std::string tableOf(int number, const std::vector<float>& values) {
  std::string row = "f" + std::to_string(number) + " 0 -" + std::to_string(values.size()) + " -2";
  for (float v : values) {
    char text[32];
    std::snprintf(text, sizeof text, " %.9g", double(v));
    row += text;
  }
  return row + "\n";
}

TEST_F(Pitch, ConversionsMatchCsoundWhereBothComputeTheSame) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  // Pitch classes whose stored float is not below its decimal, so that our truncated digits and
  // Csound's continuous fraction name the same semitone; every octave 3 to 12.
  std::vector<float> pch, oct, cps, midi;
  for (int o = 3; o <= 12; ++o) {
    for (int k = 0; k < 12; ++k) {
      const float x = float(o) + float(k) / 100.0f;
      if (std::floor((x - float(o)) * 100.0f) == float(k)) pch.push_back(x);
    }
    // Octave fractions of whole semitones that floats hold exactly.
    for (float f : {0.0f, 0.25f, 0.5f, 0.75f})
      oct.push_back(float(o) + f);
  }
  for (float f = 20; f < 20000; f *= 1.37f)
    cps.push_back(f);
  for (int m = 0; m < 128; m += 3)
    midi.push_back(float(m));
  const std::size_t rows = std::max({pch.size(), oct.size(), cps.size(), midi.size()});
  for (auto* v : {&pch, &oct, &cps, &midi})
    v->resize(rows, v->back());
  const std::string orchestra =
      " kidx init 0\n kp table kidx, 1\n ko table kidx, 2\n kc table kidx, 3\n km table kidx, 4\n"
      " outch 1, a(cpspch(kp)), 2, a(octpch(kp)), 3, a(cpsoct(ko)), 4, a(pchoct(ko)), "
      "5, a(octcps(kc)), 6, a(cpsmidinn(km)), 7, a(octmidinn(km)), 8, a(pchmidinn(km))\n"
      " kidx += 1\n";
  const auto theirs =
      runCsound(orchestra, 8, double(rows) / 44100 + 0.001, 1,
                tableOf(1, pch) + tableOf(2, oct) + tableOf(3, cps) + tableOf(4, midi));
  ASSERT_EQ(theirs.size(), 8u);
  struct Column {
    const char* ours;
    const std::vector<float>* inputs;
    bool relative;  // frequencies: tolerance relative to the value
    double tolerance;
  };
  // Csound reads frequencies of pitch classes and octaves from a table of 8192 steps per octave
  // (1e-4 of the frequency); its octave of a frequency and its MIDI conversions are exact but for
  // 2^(1/12) against our 1.0594631 (4e-7 over 127 semitones). A wrong semitone differs by 6%
  // in frequency and by 0.01 or 1/12 in the notations.
  const Column columns[] = {
      {"cpspch", &pch, true, 1e-4},    {"octpch", &pch, false, 1e-5},
      {"cpsoct", &oct, true, 1e-4},    {"pchoct", &oct, false, 1e-5},
      {"octcps", &cps, false, 1e-5},   {"cpsmidi", &midi, true, 1e-5},
      {"octmidi", &midi, false, 1e-5}, {"pchmidi", &midi, false, 1e-5},
  };
  for (std::size_t c = 0; c < std::size(columns); ++c) {
    const Column& col = columns[c];
    ASSERT_GE(theirs[c].size(), rows);
    for (std::size_t j = 0; j < rows; ++j) {
      const float x = (*col.inputs)[j];
      const double ours = convert(col.ours, x), ref = theirs[c][j];
      const double limit = col.relative ? col.tolerance * std::fabs(ref) : col.tolerance;
      EXPECT_NEAR(ours, ref, limit) << col.ours << " " << x;
    }
  }
}

}  // namespace
}  // namespace vek::test
