// The delay-line filters against Csound's comb and alpass, and their length and gain rules.
#include "objects/comb_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

using Kind = DelayLineFilter::Kind;

// The response to `signal` alone: the filters are linear, so the response to the engine's input
// offset, computed on silence, is taken away.
std::vector<float> responseTo(Kind kind, float time, float gain, const std::vector<float>& signal) {
  // The two filters get the same time and gain but keep separate delay lines, so what they have in
  // common is only the response to the offset, which the subtraction removes.
  DelayLineFilter withSignal(kind), silent(kind);
  for (DelayLineFilter* f : {&withSignal, &silent}) {
    f->setbuffersize(64);
    f->kin(time, 0);
    f->kin(gain, 1);
  }
  // The division drops an incomplete last block: 11025 samples give 172 blocks, or 11008 samples.
  const int blocks = int(signal.size()) / 64;
  const std::vector<float> zeros(signal.size(), 0.0f);
  std::vector<float> a = render(withSignal, blocks, 0, &signal);
  const std::vector<float> b = render(silent, blocks, 0, &zeros);
  for (std::size_t i = 0; i < a.size(); ++i)
    a[i] -= b[i];
  return a;
}

TEST(CombFiltersAgainstCsound, CombAndBothAllpassesMatchCombAndAlpass) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  const std::vector<float> signal = testSignal(44100 / 4);
  // Csound takes a reverberation time; its gain is 0.001^(loop time / reverberation time).
  const double loop = 0.0101, reverb = 0.3;
  // With these numbers the gain is 0.001^(0.0101 / 0.3), about 0.79. The filters here take this
  // gain directly, so it must be derived from the same loop time that Csound is given.
  const auto gain = float(std::exp(std::log(0.001) * loop / reverb));
  const auto reference = runCsoundOn(
      signal, " a1 comb ain, 0.3, 0.0101\n a2 alpass ain, 0.3, 0.0101\n outch 1, a1, 2, a2\n", 2);
  ASSERT_EQ(reference.size(), 2u);
  // Both allpass kinds are held against the same Csound channel, so they must give the same
  // response as each other within the tolerance.
  const struct {
    Kind kind;
    int channel;
  } cases[] = {{Kind::comb, 0}, {Kind::allpass, 1}, {Kind::allpassrev, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    const std::vector<float> ours = responseTo(c.kind, float(loop), gain, signal);
    const std::vector<float>& theirs = reference[std::size_t(c.channel)];
    ASSERT_GE(theirs.size(), ours.size() - 64);
    // Float against Csound's double: a recursion of gain 0.8 keeps rounding below 1e-5; a wrong
    // length or gain differs by the signal's size (0.1 and up).
    for (std::size_t i = 0; i + 64 < ours.size(); ++i)
      ASSERT_NEAR(ours[i], theirs[i], 2e-5) << "sample " << i;
  }
}

TEST(CombFilters, TimesBecomeLengthsOrReports) {
  DelayLineFilter comb(Kind::comb);
  // The default is 0.03 s: 0.03 * 44100 = 1323 samples.
  EXPECT_EQ(comb.length(), 1323);
  comb.kin(0.001f, 0);
  EXPECT_EQ(comb.length(), 44);
  for (Kind kind : {Kind::allpass, Kind::allpassrev, Kind::comb}) {
    DelayLineFilter f(kind);
    const std::string name = kind == Kind::allpass      ? "allpass"
                             : kind == Kind::allpassrev ? "allpassrev"
                                                        : "comb";
    // Three refusals with three texts: zero, a time of 0.044 samples, and one of about 4.4e13
    // samples, which passes the range checks but cannot be allocated.
    EXPECT_EQ(failureText([&] { f.kin(0, 0); }),
              name + ":: 1st input: the time argument must be greater than zero.");
    EXPECT_EQ(failureText([&] { f.kin(1e-6f, 0); }),
              name + ":: 1st input: the time argument must be at least one sample big.");
    EXPECT_EQ(failureText([&] { f.kin(1e9f, 0); }),
              "error: not enough memory available for this size of delay (seconds!).");
    // None of the three refused times changed the default length.
    EXPECT_EQ(f.length(), 1323);
    // Gains outside -1 to 1 are clamped without a report, unlike the times above.
    f.kin(1.5f, 1);
    EXPECT_EQ(f.gain(), 1);
    f.kin(-7, 1);
    EXPECT_EQ(f.gain(), -1);
  }
  DelayLineFilter lpf(Kind::comblpf);
  // The default for this kind is 0.33 s: 0.33 * 44100 = 14553.
  EXPECT_EQ(lpf.length(), 14553);
  EXPECT_FLOAT_EQ(lpf.loopFactor(), 0.12f);
  // A negative time counts as its absolute value here, so 0.1 s gives 4410 samples. Only zero, too
  // small and too large times are reported.
  lpf.kin(-0.1f, 0);
  EXPECT_EQ(lpf.length(), 4410);
  EXPECT_EQ(failureText([&] { lpf.kin(0, 0); }),
            "comblpf:: 1st input: the time argument cannot be zero.");
  EXPECT_EQ(failureText([&] { lpf.kin(40, 0); }),
            "comblpf:: 1st input: value too big, the time argument is in seconds, not in samples.");
  EXPECT_EQ(failureText([&] { lpf.kin(1e-6f, 0); }),
            "comblpf:: 1st input: the time argument must be at least one sample big.");
  // With the second input at 0, the loop factor equals the third input, 0.6.
  lpf.kin(0, 1);
  lpf.kin(0.6f, 2);
  EXPECT_FLOAT_EQ(lpf.loopFactor(), 0.6f);
  // 0.5 lies between zero and one and is still refused, with a text of its own. The value 1
  // already fails the plain range check.
  EXPECT_EQ(failureText([&] { lpf.kin(0.5f, 1); }),
            "comblpf:: 2nd input: this gain value is too high.");
  EXPECT_EQ(failureText([&] { lpf.kin(1, 1); }),
            "comblpf: 2nd input: 'gain1' must between zero and one.");
  EXPECT_EQ(failureText([&] { lpf.kin(-0.1f, 2); }),
            "comblpf: 3rd input: 'gain' must between zero and one.");
}

TEST(CombFilters, ShorteningKeepsTheStartAndClearsTheRest) {
  DelayLineFilter comb(Kind::comb);
  // One block as long as the line lets a single render call fill it completely.
  comb.setbuffersize(1000);
  comb.setsamplerate(1000);
  EXPECT_EQ(comb.length(), 30);  // 1323 samples at 44100 Hz, scaled to 1000 Hz
  comb.kin(1, 0);
  ASSERT_EQ(comb.length(), 1000);
  std::vector<float> ramp(1000);
  for (int i = 0; i < 1000; ++i)
    ramp[std::size_t(i)] = float(i + 1);
  // The line starts empty and is filled exactly once, so no feedback is mixed in and position i
  // holds i + 1 plus the input offset.
  render(comb, 1, 0, &ramp);
  comb.kin(0.01f, 0);
  ASSERT_EQ(comb.length(), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_FLOAT_EQ(comb.buffer()[i], float(i + 1) + DelayLineFilter::kInputOffset);
  // Reads beyond the new length of 10 on purpose: the allocation still holds 1000 samples, and old
  // values left there would sound again if the line were lengthened.
  for (int i = 10; i < 1000; ++i)
    ASSERT_EQ(comb.buffer()[i], 0) << i;
}

TEST(CombFilters, ASampleRateChangeScalesTheLength) {
  DelayLineFilter f(Kind::allpass);
  // Twice the rate gives twice the length: 1323 * 2 = 2646.
  f.setsamplerate(88200);
  EXPECT_EQ(f.length(), 2646);
  // 0.03 s at 1 Hz is 0.03 samples; the length is held at one sample and never reaches 0.
  f.setsamplerate(1);
  EXPECT_EQ(f.length(), 1);
}

// With a gain of 1 or -1 nothing in the loop decays, so a tiny constant in the input would add up
// on every pass. The 1,024,000 samples are over 23,000 passes through a line of 44 samples, and
// the output must stay exactly 0.
TEST(CombFilters, ALosslessCombOnSilenceStaysSilent) {
  for (float gain : {1.0f, -1.0f}) {
    DelayLineFilter comb(Kind::comb);
    comb.setbuffersize(512);
    comb.kin(0.001f, 0);
    comb.kin(gain, 1);
    const std::vector<float> out = render(comb, 2000);
    for (float v : out)
      ASSERT_EQ(v, 0) << gain;
  }
}

}  // namespace
}  // namespace vek::test
