// The delays: against Csound's delay, delay1 and vdelay where it computes the same, and the
// rules of each object (lengths, variants, reports, the command-driven fracdelay, sblockOut's
// table reading and delayEvent on a fake clock).
#include "objects/delays.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/audio_memory.h"
#include "objects/comb_filters.h"
#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

// The object's answer to `text`, as it leaves it in the buffer.
std::string replyTo(PatchObject& o, const char* text) {
  // The buffer starts out holding the command, so if the object writes nothing the caller gets its
  // own text back.
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text);
  o.conversate(buffer);
  return buffer;
}

// In the calls below, kind 0 asks about an input and kind 1 about an output; the index counts from
// 0.
std::string describe(PatchObject& o, int kind, int index) {
  char buffer[kObjectTextCapacity];
  o.info(buffer, kind, index);
  return buffer;
}

// Runs an object of two audio inputs (signal, a constant second input) and `outs` outputs.
std::vector<std::vector<float>> renderTwo(PatchObject& o, const std::vector<float>& signal,
                                          const std::vector<std::vector<float>>& more) {
  // The block size and port count are read from the object, so setbuffersize and any variant
  // command must come before this call. `more` needs one signal for each input after the first,
  // each at least as long as `signal`.
  const int n = o.blockSize;
  const int outs = o.audioOutCount;
  std::vector<std::vector<float>> result(static_cast<std::size_t>(outs));
  std::vector<std::vector<float>> in(1 + more.size(), std::vector<float>(std::size_t(n)));
  std::vector<std::vector<float>> out(static_cast<std::size_t>(outs),
                                      std::vector<float>(std::size_t(n)));
  // Only whole blocks are run, so the result can be shorter than the signal: 11025 samples at
  // block 64 give 11008.
  for (std::size_t b = 0; b + std::size_t(n) <= signal.size(); b += std::size_t(n)) {
    std::vector<float*> ip, op;
    for (std::size_t k = 0; k < in.size(); ++k) {
      const std::vector<float>& src = k == 0 ? signal : more[k - 1];
      // The object works on copies, so it cannot alter the caller's signals even if it writes to
      // its inputs.
      std::copy(src.begin() + long(b), src.begin() + long(b) + n, in[k].begin());
      ip.push_back(in[k].data());
    }
    for (auto& v : out) {
      // A value that no test expects: a sample the object fails to write shows up as -999 and not
      // as a plausible leftover from the previous block.
      std::fill(v.begin(), v.end(), -999.0f);
      op.push_back(v.data());
    }
    o.process(ip.data(), op.data());
    for (int k = 0; k < outs; ++k)
      result[std::size_t(k)].insert(result[std::size_t(k)].end(), out[std::size_t(k)].begin(),
                                    out[std::size_t(k)].end());
  }
  return result;
}

// --- delay and delay1 ---------------------------------------------------------------------------

TEST(DelaysAgainstCsound, DelayAndDelay1MatchCsound) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  const std::vector<float> signal = testSignal(44100 / 4);
  const auto reference = runCsoundOn(
      signal,
      " a1 delay ain, 0.001\n a2 delay ain, 0.0625\n a3 delay1 ain\n outch 1, a1, 2, a2, 3, a3\n",
      3);
  ASSERT_EQ(reference.size(), 3u);
  // Neither time is a whole number of samples: 0.001 s is 44.1 and 0.0625 s is 2756.25. Both sides
  // must drop the fraction in the same way to match.
  const float times[] = {0.001f, 0.0625f};
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    std::vector<float> ours;
    if (c < 2) {
      Delay d;
      d.setbuffersize(64);
      d.kin(times[c], 0);
      ours = render(d, int(signal.size()) / 64, 0, &signal);
    } else {
      Delay1 d;
      d.setbuffersize(64);
      ours = render(d, int(signal.size()) / 64, 0, &signal);
    }
    const std::vector<float>& theirs = reference[std::size_t(c)];
    ASSERT_GE(theirs.size(), ours.size() - 64);
    // Whole-sample delays move samples without arithmetic: equal to float precision.
    for (std::size_t i = 0; i + 64 < ours.size(); ++i)
      ASSERT_NEAR(ours[i], theirs[i], 1e-6) << "sample " << i;
  }
}

TEST(Delay, LengthsFollowTheTimeAndTheAllocationOnlyGrows) {
  Delay d;
  d.kin(0.001f, 0);
  EXPECT_EQ(d.length(), 44);
  d.kin(64, 0);
  // 64 s is the largest time accepted: 64 * 44100 = 2822400. The next call, with 64.5, is already
  // refused.
  EXPECT_EQ(d.length(), 2822400);
  EXPECT_EQ(failureText([&] { d.kin(64.5f, 0); }),
            "delay:: 1st controlinput: preventing losing performance power: the given value is "
            "too big, the size is in seconds, not in samples.");
  EXPECT_EQ(failureText([&] { d.kin(-1, 0); }),
            "delay:: 1st controlinput: can't have a negative delaytime.");
  // NaN gets the report for negative times and never becomes a length.
  EXPECT_EQ(failureText([&] { d.kin(NAN, 0); }),
            "delay:: 1st controlinput: can't have a negative delaytime.");
  // The three refused times left the line as it was.
  EXPECT_EQ(d.length(), 2822400);
  d.kin(1, 0);
  d.kin(0.5f, 0);
  EXPECT_EQ(d.length(), 22050);
  // Halving the time changes the length but not the allocation, so going back to 1 s needs no new
  // memory.
  EXPECT_EQ(d.capacity(), 2822400);
  d.kin(1, 0);
  EXPECT_EQ(d.capacity(), 2822400);
}

// A longer time that arrives on the audio thread (a value sent from inside a block) delays by
// what the line in hand holds until the control thread has prepared the longer line; the first
// block after that takes it and delays by the whole time.
TEST(Delay, ALongerTimeOnTheAudioThreadTakesEffectOnceTheLineIsPrepared) {
  Delay d;
  d.setbuffersize(64);
  d.kin(0.001f, 0);  // 44 samples, allocated here
  {
    AudioThreadScope audio;
    d.kin(0.25f, 0);  // 11025 samples
  }
  EXPECT_EQ(d.length(), 44);
  EXPECT_EQ(d.wantedLength(), 11025);
  audioMemory().serve();
  const std::vector<float> signal = testSignal(64 * 200);
  std::vector<float> out;
  {
    AudioThreadScope audio;
    out = renderTwo(d, signal, {})[0];
  }
  EXPECT_EQ(d.length(), 11025);
  for (std::size_t i = 0; i < signal.size(); ++i)
    ASSERT_EQ(out[i], i < 11025 ? 0.0f : signal[i - 11025]) << i;
}

// comb keeps what its line holds when the line grows on the audio thread.
TEST(Delay, AGrownCombLineKeepsItsContents) {
  DelayLineFilter comb(DelayLineFilter::Kind::comb);
  comb.setbuffersize(64);
  comb.kin(0.0005f, 0);  // 22 samples
  const std::vector<float> signal = testSignal(64);
  renderTwo(comb, signal, {});
  const std::vector<float> before(comb.buffer(), comb.buffer() + 22);
  {
    AudioThreadScope audio;
    comb.kin(0.5f, 0);
    EXPECT_EQ(comb.length(), 1323);  // the whole line in hand, until the longer one is prepared
  }
  audioMemory().serve();
  {
    AudioThreadScope audio;
    comb.kin(0.5f, 0);
  }
  EXPECT_EQ(comb.length(), 22050);
  EXPECT_EQ(std::vector<float>(comb.buffer(), comb.buffer() + 22), before);
}

TEST(Delay, AnOverlongLineAtAHugeRateIsRefusedWithTheMemoryText) {
  Delay d;
  // At this rate 64 s passes the limit on seconds but needs 6.4e9 samples, about 25.6 GB of
  // floats, so the refusal comes from the size.
  d.setsamplerate(100000000);
  EXPECT_EQ(failureText([&] { d.kin(64, 0); }),
            "delay: not enough memory available for this size of delay (seconds!).");
  EXPECT_EQ(d.length(), 0);
  d.setbuffersize(4);
  const std::vector<float> ramp = {1, 2, 3, 4};
  EXPECT_EQ(render(d, 1, 0, &ramp), ramp);  // length 0 passes through
}

TEST(Delay, ASampleRateChangeKeepsTheDuration) {
  Delay d;
  // 0.5 s is 22050 samples at 44100 Hz and 11025 at the new rate.
  d.kin(0.5f, 0);
  d.setsamplerate(22050);
  EXPECT_EQ(d.length(), 11025);
}

TEST(Delay, ControlVariantSendsTheValueNMinusOneValuesEarlier) {
  Delay d;
  // At 1000 Hz one sample is one millisecond, so 0.003 s gives the three entries checked below.
  d.setsamplerate(1000);
  replyTo(d, "_UP");
  ASSERT_EQ(d.controlInCount, 2);
  ASSERT_EQ(d.controlOutCount, 1);
  ASSERT_EQ(d.audioInCount, 0);
  d.kin(0.003f, 0);
  ASSERT_EQ(d.length(), 3);
  std::vector<float> sent;
  // A true result from kin means there is something to send, and kout then fetches it. The value
  // just stored counts as one of the three entries, so 1 comes out with the third value, two
  // values later.
  for (float v : {1.f, 2.f, 3.f, 4.f}) {
    EXPECT_TRUE(d.kin(v, 1));
    float out = -1;
    ASSERT_TRUE(d.kout(&out, 0));
    sent.push_back(out);
  }
  EXPECT_EQ(sent, (std::vector<float>{0, 0, 1, 2}));
  replyTo(d, "_UP");  // only from the audio variant
  EXPECT_EQ(d.controlInCount, 2);
  replyTo(d, "_DWN");
  EXPECT_EQ(d.audioInCount, 1);
  EXPECT_EQ(d.controlOutCount, 0);
}

TEST(Delay1, ControlVariantSendsThePreviousValue) {
  // This object has no time input, so in the control variant input 0 takes the values themselves.
  // The first one sent is 0, from the empty memory.
  Delay1 d;
  replyTo(d, "_UP");
  ASSERT_EQ(d.controlInCount, 1);
  std::vector<float> sent;
  for (float v : {1.f, 2.f, 3.f}) {
    EXPECT_TRUE(d.kin(v, 0));
    float out = -1;
    d.kout(&out, 0);
    sent.push_back(out);
  }
  EXPECT_EQ(sent, (std::vector<float>{0, 1, 2}));
}

// --- fracdelay -----------------------------------------------------------------------------------

TEST(FracDelay, ShiftsMoveValuesTowardsTheEnd) {
  FracDelay f;
  f.kin(1, 0);
  EXPECT_EQ(f.length(), 44100);
  // The duration of 1 s is kept, which brings the line down to 100 entries, few enough to shift
  // through one by one.
  f.setsamplerate(100);
  ASSERT_EQ(f.length(), 100);
  // Input 2 sets a position in seconds and input 3 adds a value there. Input 6 shifts the line by
  // one entry.
  f.kin(0, 2);
  f.kin(7.5f, 3);
  float out = -1;
  EXPECT_FALSE(f.kout(&out, 0));  // nothing pending
  EXPECT_TRUE(f.kin(0, 6));
  // A shift makes only output 1 pending; output 0 belongs to the reading tap on input 1.
  EXPECT_FALSE(f.kout(&out, 0));
  ASSERT_TRUE(f.kout(&out, 1));
  EXPECT_EQ(out, 0);  // the value moved to position 1
  // These 98 shifts take the value from position 1 to the last one, 99. The next shift, the
  // hundredth in all, pushes it out through output 1.
  for (int i = 1; i < 99; ++i) {
    f.kin(0, 6);
    f.kout(&out, 1);
  }
  f.kin(0, 6);
  ASSERT_TRUE(f.kout(&out, 1));
  EXPECT_EQ(out, 7.5f);
}

TEST(FracDelay, TapsInterpolateAndAddsAccumulate) {
  FracDelay f;
  f.setsamplerate(100);
  f.kin(1, 0);
  // There are two independent pairs of position and value: inputs 2 and 3, and inputs 4 and 5. At
  // 100 Hz they point to positions 3 and 4, and position 4 collects 4 + 1 = 5.
  f.kin(0.03f, 2);
  f.kin(2, 3);
  f.kin(0.04f, 4);
  f.kin(4, 5);
  f.kin(1, 5);
  float out = 0;
  // 0.0325 s is position 3.25, a quarter of the way from 2 to 5, which gives 2.75.
  ASSERT_TRUE(f.kin(0.0325f, 1));
  ASSERT_TRUE(f.kout(&out, 0));
  EXPECT_NEAR(out, 2 + 0.25f * 3, 1e-4);  // between 2 at position 3 and 5 at position 4
  f.kin(-0.04f, 1);                       // a negative position reads as its absolute value
  f.kout(&out, 0);
  EXPECT_NEAR(out, 5, 1e-4);
}

TEST(FracDelay, IndexesStayInsideTheLineAcrossResizesAndHugePositions) {
  FracDelay f;
  f.setsamplerate(1000);
  f.kin(1, 0);
  f.kin(0.9f, 2);  // index 900
  f.kin(0.95f, 4);
  // Both indexes, 900 and 950, lie far outside the shortened line. Without being moved, the next
  // adds would write past its end.
  f.kin(0.01f, 0);  // 10 samples: the indexes move inside
  EXPECT_EQ(f.length(), 10);
  f.kin(3, 3);
  f.kin(4, 5);
  f.kin(1e30f, 2);  // reduced by modulo, not by a loop of subtractions
  f.kin(-1e30f, 4);
  f.kin(1, 3);
  f.kin(1, 5);
  float out = 0, sum = 0;
  // Ten shifts empty a line of ten entries, so the sum must contain every added value wherever it
  // landed. An add that missed the line would leave the total short of 9.
  for (int i = 0; i < 10; ++i) {
    f.kin(0, 6);
    f.kout(&out, 1);
    sum += out;
  }
  EXPECT_EQ(sum, 3 + 4 + 1 + 1);
  EXPECT_EQ(failureText([&] { f.kin(0, 0); }),
            "fracdelay:: 1st input:: can't have a negative or zero delay size.");
  EXPECT_EQ(failureText([&] { f.kin(1e30f, 0); }),
            "fracdelay:: 1st input:: not enough memory available for this size (in seconds!).");
  // The refused sizes left the object without a line, so a shift has nothing to move and returns
  // false.
  EXPECT_FALSE(f.kin(0, 6));  // no line: nothing to send
}

// --- delayOK -------------------------------------------------------------------------------------

TEST(DelayOK, DelaysByTheTimeWithinTheMaximum) {
  DelayOK d;
  d.setbuffersize(256);
  const std::vector<float> signal = testSignal(256 * 50);
  // The text sets the longest delay in seconds, which fixes the length of the line; the delay
  // itself comes from the second audio input.
  replyTo(d, "1");
  EXPECT_EQ(d.length(), 44100);
  const auto out = renderTwo(d, signal, {std::vector<float>(signal.size(), 0.25f)});
  // 0.25 s is exactly 11025 samples, so no interpolation takes place and the values must be equal,
  // not just close.
  for (std::size_t i = 11025; i < signal.size(); ++i)
    ASSERT_EQ(out[0][i], signal[i - 11025]) << i;
  for (std::size_t i = 0; i < 11025; ++i)
    ASSERT_EQ(out[0][i], 0) << i;

  DelayOK fresh;  // maximum 0.02322 s: 0.03 s is above it, so no delay
  fresh.setbuffersize(256);
  const auto undelayed = renderTwo(fresh, signal, {std::vector<float>(signal.size(), 0.03f)});
  EXPECT_EQ(undelayed[0], signal);
}

TEST(DelayOK, MatchesCsoundVdelayOnAMovingFractionalDelay) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  const std::vector<float> signal = testSignal(44100 / 4);
  // The delay swings between 0.005 and 0.015 s, or 220.5 to 661.5 samples, and passes through
  // fractional positions.
  std::vector<float> delay(signal.size());
  for (std::size_t i = 0; i < delay.size(); ++i)
    delay[i] = float(0.01 + 0.005 * std::sin(double(i) * 0.001));
  // vdelay takes milliseconds, hence the factor of 1000. kcount goes up after it is used, so the
  // first sample sees 0, like i = 0 above; this relies on a control period of one sample.
  const auto reference =
      runCsoundOn(signal,
                  " kcount init 0\n adel = (0.01 + 0.005 * sin(kcount * 0.001)) * 1000\n"
                  " kcount += 1\n a1 vdelay ain, adel, 100\n outch 1, a1\n",
                  1);
  ASSERT_EQ(reference.size(), 1u);
  DelayOK d;
  d.setbuffersize(64);
  // 0.1 s matches the maximum of 100 ms given to vdelay.
  replyTo(d, "0.1");
  const auto ours = renderTwo(d, signal, {delay});
  // Linear interpolation at the same fractional positions; Csound computes the delay in double,
  // our delay signal is float (a position error of 1e-9 s), hence 1e-4.
  for (std::size_t i = 1000; i + 64 < ours[0].size(); ++i)
    ASSERT_NEAR(ours[0][i], reference[0][i], 1e-4) << i;
}

TEST(DelayOK, VariantsStepAsTheirTableSays) {
  DelayOK d;
  // The variants form a ladder: audio variants towards "_DWN", control variants towards "_UP". One
  // signal input is shared and each output adds a delay time input, so n outputs go with n + 1
  // inputs.
  auto ports = [&] {
    return std::vector<int>{d.audioInCount, d.audioOutCount, d.controlInCount, d.controlOutCount};
  };
  EXPECT_EQ(ports(), (std::vector<int>{2, 1, 0, 0}));
  replyTo(d, "_UP");
  EXPECT_EQ(ports(), (std::vector<int>{0, 0, 2, 1}));
  replyTo(d, "_UP");
  EXPECT_EQ(ports(), (std::vector<int>{0, 0, 3, 2}));
  replyTo(d, "_DWN");
  replyTo(d, "_DWN");
  EXPECT_EQ(ports(), (std::vector<int>{2, 1, 0, 0}));
  replyTo(d, "_DWN");
  EXPECT_EQ(ports(), (std::vector<int>{3, 2, 0, 0}));
  // Five steps reach the largest variant, with 7 outputs; the other five must change nothing.
  for (int i = 0; i < 10; ++i)
    replyTo(d, "_DWN");
  EXPECT_EQ(ports(), (std::vector<int>{8, 7, 0, 0}));
  EXPECT_EQ(describe(d, 0, 0), "audio input");
  // The index counts from 0 and the texts count from 1. Input 0 is the signal, so index 3 is the
  // time for output 3, while output index 2 refers to the same port as input 4.
  EXPECT_EQ(describe(d, 0, 3), "delaytime (sec) for output 3");
  EXPECT_EQ(describe(d, 1, 2), "output for delaytime given at input 4");
}

TEST(DelayOK, ControlVariantTapsMoveWithTheWritePosition) {
  DelayOK d;
  d.setsamplerate(1000);
  // Two steps up give one value input, two time inputs and two outputs.
  replyTo(d, "_UP");
  replyTo(d, "_UP");
  replyTo(d, "1");
  d.kin(0.003f, 1);  // output 1: 3 values back
  d.kin(0, 2);       // output 2: no delay
  std::vector<float> first, second;
  // The value is stored before the taps are read, so output 2 returns it at once and output 1
  // returns 1 when 4 arrives.
  for (int v = 1; v <= 6; ++v) {
    EXPECT_TRUE(d.kin(float(v), 0));
    float a, b;
    d.kout(&a, 0);
    d.kout(&b, 1);
    first.push_back(a);
    second.push_back(b);
  }
  EXPECT_EQ(first, (std::vector<float>{0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(second, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(DelayOK, ZeroNegativeAndOversizedMaximaPassTheSignalOrReport) {
  const std::vector<float> signal = testSignal(64 * 4);
  for (const char* text : {"0", "nonsense"}) {
    SCOPED_TRACE(text);
    DelayOK d;
    d.setbuffersize(64);
    replyTo(d, "_DWN");  // two outputs
    replyTo(d, text);
    EXPECT_EQ(d.length(), 0);
    const auto out = renderTwo(
        d, signal,
        {std::vector<float>(signal.size(), 0.01f), std::vector<float>(signal.size(), 0.02f)});
    EXPECT_EQ(out[0], signal);
    EXPECT_EQ(out[1], signal);
  }
  DelayOK d;
  EXPECT_EQ(failureText([&] { replyTo(d, "1e12"); }),
            "delayOK:: can't allocate enough memory for this size of delay");
  EXPECT_EQ(d.length(), 0);
}

// A maximum that is no time at all (negative, infinite, NaN) is refused with the range text and
// leaves the line and its maximum as they were.
TEST(DelayOK, NegativeInfiniteAndNaNMaximaAreRefused) {
  for (const char* text : {"-5", "-3", "-0.001", "inf", "-inf", "INFINITY", "nan", "NaN", "1e999",
                           "-1e999"}) {
    SCOPED_TRACE(text);
    DelayOK d;
    d.setbuffersize(64);
    replyTo(d, "0.5");
    EXPECT_EQ(failureText([&] { replyTo(d, text); }),
              "delayOK:: the maximum delaytime must be a finite number of seconds, 0 or more.");
    EXPECT_EQ(d.length(), 22050);
    // The maximum of 0.5 s still holds: a time of 0.25 s delays.
    const std::vector<float> signal = testSignal(64 * 200);
    const auto out = renderTwo(d, signal, {std::vector<float>(signal.size(), 0.25f)});
    for (std::size_t i = 11025; i < signal.size(); ++i)
      ASSERT_EQ(out[0][i], signal[i - 11025]) << i;
  }
}

TEST(DelayOK, ARaisedSampleRateKeepsEveryTapInsideTheLine) {
  DelayOK d;
  d.setbuffersize(64);
  replyTo(d, "0.5");
  d.setsamplerate(96000);
  // The maximum of 0.5 s is kept in seconds: 0.5 * 96000 = 48000. The delay of 0.375 s likewise
  // becomes 36000 samples.
  EXPECT_EQ(d.length(), 48000);
  // 64000 samples are more than the line holds, so both writing and reading wrap around its end
  // during the test.
  std::vector<float> signal = testSignal(64 * 1000);
  const auto out = renderTwo(d, signal, {std::vector<float>(signal.size(), 0.375f)});
  for (std::size_t i = 36000; i < signal.size(); ++i)
    ASSERT_EQ(out[0][i], signal[i - 36000]) << i;
}

// --- sblockOut -----------------------------------------------------------------------------------

class SBlockOutTest : public TableTest {};

TEST_F(SBlockOutTest, ReadsBehindTheWritePositionAndWraps) {
  SBlockOut s;
  s.setbuffersize(4);
  s.kin(table({0, 10, 20, 30, 40, 50, 60, 70}), 0);
  // The first sample of this input is the write position at the start of the block, and sample i
  // adds i to it. The first result is read at 5 - 2.5 = 2.5, halfway between 20 and 30.
  std::vector<float> w = {5, 0, 0, 0};
  std::vector<float> delay = {2.5f, 0, 10, -1};
  std::vector<float> out(4);
  float* in[] = {w.data(), delay.data()};
  float* outs[] = {out.data()};
  s.process(in, outs);
  // positions 2.5, 6, -3 + 8 = 5, and 8 wrapped to 0 for the negative delay
  EXPECT_EQ(out, (std::vector<float>{25, 60, 50, 0}));
}

TEST_F(SBlockOutTest, EmptyTablesAndInfiniteDelaysNeitherHangNorReadOutside) {
  SBlockOut s;
  s.setbuffersize(4);
  std::vector<float> w = {1, 0, 0, 0};
  std::vector<float> delay = {INFINITY, 1e30f, NAN, -INFINITY};
  // Starts at -5 so that the zeros expected for an empty table must really have been written.
  std::vector<float> out(4, -5);
  float* in[] = {w.data(), delay.data()};
  float* outs[] = {out.data()};
  s.kin(table(std::vector<float>{}), 0);
  s.process(in, outs);
  EXPECT_EQ(out, (std::vector<float>(4, 0)));
  s.kin(0, 0);
  s.kin(table({1, 2, 3}), 0);
  s.process(in, outs);
  EXPECT_EQ(out[0], 2);  // an infinite delay reads at the write position
  // Only finiteness is checked: at 1e30 a float cannot resolve single samples, so no particular
  // entry can be expected.
  EXPECT_TRUE(std::isfinite(out[1]));
  EXPECT_EQ(out[2], 1);  // position 3 wraps to 0
  EXPECT_EQ(out[3], 2);  // position 4 wraps to 1
  EXPECT_EQ(failureText([&] { s.kin(3.5f, 0); }),
            "sblockOut:: 1st input: this signal is not a table. Please remove this input-wire.");
}

// --- delayEvent ----------------------------------------------------------------------------------

// A clock that moves only when the test moves it: one frame a millisecond.
struct SteppedClock {
  explicit SteppedClock(uint32_t startMs) { clock.countFrames(startMs); }
  void to(uint32_t ms) { clock.advance(int(ms - clock.nowMs()), 1000); }
  EngineClock clock;
};

// Polls until nothing more is due; returns what was sent.
std::vector<float> drain(DelayEvent& d) {
  // Each successful kout hands over one value, and v is read only after success.
  std::vector<float> sent;
  float v;
  while (d.kout(&v, 0))
    sent.push_back(v);
  return sent;
}

TEST(DelayEvent, SendsAfterTheDelayAlsoAcrossTheClockWrap) {
  for (uint32_t start : {1000u, 0xFFFFFFF0u, 0xFFFFFF9Cu}) {
    SCOPED_TRACE(start);
    SteppedClock now(start);
    DelayEvent d(now.clock);
    d.kin(100, 1);
    d.kin(7, 0);
    for (uint32_t t : {0u, 50u, 100u}) {
      now.to(start + t);
      EXPECT_TRUE(drain(d).empty()) << t;
    }
    now.to(start + 101);
    EXPECT_EQ(drain(d), (std::vector<float>{7}));
  }
}

TEST(DelayEvent, HoldsAtMost63ValuesAndSendsThemInOrderOnePerPoll) {
  SteppedClock now(5);
  DelayEvent d(now.clock);
  d.kin(10, 1);
  for (int i = 0; i < 70; ++i)
    d.kin(float(i), 0);
  now.to(100);
  std::vector<float> sent;
  float v;
  while (d.kout(&v, 0))
    sent.push_back(v);
  // The 64th value and those after it land in the one free entry, which stays unqueued.
  ASSERT_EQ(sent.size(), 63u);
  for (int i = 0; i < 63; ++i)
    EXPECT_EQ(sent[std::size_t(i)], float(i));
  d.kin(99, 0);
  now.to(200);
  EXPECT_EQ(drain(d), (std::vector<float>{99}));
}

}  // namespace
}  // namespace vek::test
