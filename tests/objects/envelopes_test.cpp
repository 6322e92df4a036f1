// Envelopes and ramps: breakpoint envelopes against Csound's linseg and expseg, port against
// portk, samphold against samphold, and tline by its own rules.
#include "objects/envelopes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

// Sends the object text as the editor does; the Failure text, or "".
std::string say(PatchObject& o, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  return failureText([&] { o.conversate(buffer); });
}

struct Triggered {
  float value;
  bool ended;
  float segment;
};

Triggered trigger(KBreakpoints& k) {
  Triggered s{};
  EXPECT_TRUE(k.kin(0, 1));
  k.kout(&s.value, 0);
  s.ended = k.kout(&s.segment, 1);
  return s;
}

TEST(Breakpoints, KLineRampsUpAndDownAndReportsEachSegment) {
  KBreakpoints k("kline", false);
  k.setbuffersize(441);
  k.setsamplerate(44100);
  ASSERT_EQ(say(k, "0, 1, 1, 1, 0"), "");
  EXPECT_FALSE(trigger(k).ended);  // silent until started: nothing to report
  EXPECT_EQ(trigger(k).value, 0);
  k.kin(1, 0);
  std::vector<Triggered> sent;
  for (int i = 0; i < 260; ++i)
    sent.push_back(trigger(k));
  std::vector<std::pair<int, float>> ends;
  for (int i = 0; i < int(sent.size()); ++i)
    if (sent[std::size_t(i)].ended) ends.push_back({i, sent[std::size_t(i)].segment});
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].second, 1);
  EXPECT_EQ(ends[1].second, 2);
  EXPECT_NEAR(ends[0].first, 99, 1);   // 0, 0.01 ... 0.99: the step before 1 s
  EXPECT_NEAR(ends[1].first, 199, 1);  // one second down again
  for (int i = 0; i <= ends[0].first; ++i)
    EXPECT_NEAR(sent[std::size_t(i)].value, 0.01 * i, 1e-5) << i;
  for (int i = ends[0].first + 1; i <= ends[1].first; ++i)
    EXPECT_NEAR(sent[std::size_t(i)].value, 1 - 0.01 * (i - ends[0].first), 0.011) << i;
  for (std::size_t i = std::size_t(ends[1].first) + 2; i < sent.size(); ++i)
    EXPECT_EQ(sent[i].value, 0) << i;
}

TEST(Breakpoints, RefusedListsAndStartpointsSayWhy) {
  struct Case {
    const char* name;
    bool exponential;
    const char* list;
    const char* text;
  };
  const Case cases[] = {
      {"kline", false, "0 1 1 1", "kline: there is an even number of initial parameters."},
      {"aline", false, "0", "aline: there are less then 3 initial parameters."},
      {"kline", false, "1, -1, 2", "kline: a given duration parameter is negative."},
      {"aexpon", true, "1, 1, 0, 1, 2", "aexpon: there is an envelope-point which is zero."},
      {"aexpon", true, "1, 1, -2",
       "aexpon: at least one envelope-point has another sign than the other ones; the envelope "
       "can be only positive or only negative."},
      {"kexpon", true, "-1 1 -2 1 3",
       "kexpon: at least one envelope-point has another sign than the other ones; the envelope "
       "can be only positive or only negative."},
  };
  for (const Case& c : cases) {
    KBreakpoints k(c.name, c.exponential);
    EXPECT_EQ(say(k, c.list), c.text) << c.list;
    // Nothing was taken: a start has no list to start from.
    k.kin(1, 0);
    EXPECT_TRUE(k.finished());
  }
  KBreakpoints k("kline", false);
  ASSERT_EQ(say(k, "0 1 1 1 0"), "");
  EXPECT_EQ(failureText([&] { k.kin(3, 0); }), "kline: 1st input: this startpoint does not exist.");
  EXPECT_EQ(say(k, "_UP"), "");
  EXPECT_EQ(failureText([&] { k.kin(2.9f, 0); }), "");  // segment 2, truncated
  EXPECT_EQ(trigger(k).value, 1);
  // A refused list leaves the old one in place.
  EXPECT_NE(say(k, "1 2"), "");
  EXPECT_EQ(failureText([&] { k.kin(2, 0); }), "");
}

TEST(Breakpoints, ZeroDurationSegmentsJump) {
  ABreakpoints a("aline", false);
  a.setbuffersize(8);
  ASSERT_EQ(say(a, "0 0 5 0 7 1 7"), "");
  a.kin(1, 0);
  const std::vector<float> out = render(a, 1);
  EXPECT_EQ(out[0], 0);  // the start point itself, for the one step of a zero-length segment
  for (std::size_t i = 1; i < out.size(); ++i)
    EXPECT_NEAR(out[i], 7, 1e-6) << i;  // 5 is passed over at once
}

// A list replaced while a segment runs: the segment goes on, and its successors come from the
// new list, also when that is shorter than the position reached in the old one.
TEST(Breakpoints, AShorterListEndsTheRunWhereItHasNoMoreSegments) {
  ABreakpoints a("aline", false);
  a.setbuffersize(64);
  ASSERT_EQ(say(a, "0 0.01 1 0.01 2 0.01 3 0.01 4"), "");
  a.kin(3, 0);  // 2 -> 3 over 441 samples
  render(a, 1);
  ASSERT_EQ(say(a, "9 0.01 8"), "");  // one segment only: there is no 4th one
  const std::vector<float> out = render(a, 8);
  for (int i = 0; i + 64 <= 441; ++i)
    ASSERT_NEAR(out[std::size_t(i)], 2 + float(i + 64) / 441, 1e-5) << i;
  for (std::size_t i = 441 - 64 + 1; i < out.size(); ++i)
    ASSERT_EQ(out[i], 0) << i;
  EXPECT_TRUE(a.finished());
  // A longer list lets it go on with the new points: 1 -> -6 after the running 0 -> 1.
  ABreakpoints b("aline", false);
  b.setbuffersize(64);
  ASSERT_EQ(say(b, "0 0.01 1"), "");
  b.kin(1, 0);
  ASSERT_EQ(say(b, "5 0.01 6 0.01 -6"), "");
  const std::vector<float> longer = render(b, 14);
  EXPECT_NEAR(longer[441], 1, 1e-5);
  EXPECT_NEAR(longer[441 + 221], 1 - 7.0 * 221 / 441, 1e-5);
  EXPECT_EQ(longer[883], 0);
}

TEST(Breakpoints, AudioEnvelopesMatchLinsegAndExpseg) {
  if (!programPresent("/usr/bin/csound")) GTEST_SKIP() << "csound is not installed";
  struct Case {
    bool exponential;
    const char* list;
    const char* opcode;
  };
  const Case cases[] = {
      {false, "0, 0.01, 1, 0.02, -0.5, 0.01, 0.25", "linseg 0, 0.01, 1, 0.02, -0.5, 0.01, 0.25"},
      {true, "0.001, 0.01, 1, 0.02, 0.1, 0.01, 0.5", "expseg 0.001, 0.01, 1, 0.02, 0.1, 0.01, 0.5"},
      {true, "-1, 0.03, -0.01, 0.01, -0.02", "expseg -1, 0.03, -0.01, 0.01, -0.02"},
  };
  std::string orchestra;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    orchestra += " a" + std::to_string(i + 1) + " " + cases[i].opcode + "\n";
  orchestra += " outch 1, a1, 2, a2, 3, a3\n";
  const auto reference = runCsound(orchestra, 3, 0.05, 1);
  ASSERT_EQ(reference.size(), 3u);
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    ABreakpoints a(cases[c].exponential ? "aexpon" : "aline", cases[c].exponential);
    a.setbuffersize(64);
    ASSERT_EQ(say(a, cases[c].list), "");
    a.kin(1, 0);
    const std::vector<float> ours = render(a, 36);
    const std::vector<float>& theirs = reference[c];
    ASSERT_GE(theirs.size(), 2000u);
    // Within 2e-5 of the peak: segment ends fall on the same samples (durations in whole
    // samples), the values differ by float rounding only. After its last point (1764 samples
    // on) Csound holds it where the envelope falls to 0.
    for (std::size_t i = 0; i <= 1764; ++i)
      ASSERT_NEAR(ours[i], theirs[i], 2e-5) << "case " << c << " sample " << i;
    for (std::size_t i = 1765; i < ours.size(); ++i)
      ASSERT_EQ(ours[i], 0) << "case " << c << " sample " << i;
  }
}

TEST(Port, HalvesTheDistanceEveryHalfTime) {
  Port p;
  p.setbuffersize(441);  // 0.01 s per step
  p.kin(0.1f, 1);
  float v;
  p.kin(2, 0);
  p.kout(&v, 0);
  EXPECT_EQ(v, 2);  // the first value is taken as it is
  for (int i = 0; i < 10; ++i)
    p.kin(4, 0);
  p.kout(&v, 0);
  EXPECT_NEAR(v, 3, 1e-5);
  // A negative half-time counts by its size instead of running away.
  Port q;
  q.setbuffersize(441);
  q.kin(-0.1f, 1);
  q.kin(2, 0);
  for (int i = 0; i < 20; ++i)
    q.kin(4, 0);
  q.kout(&v, 0);
  EXPECT_NEAR(v, 3.5, 1e-5);
}

TEST(Port, MatchesPortk) {
  if (!programPresent("/usr/bin/csound")) GTEST_SKIP() << "csound is not installed";
  // One control step per 64 samples; the target moves after 20 and after 50 steps. (A new
  // half-time restarts portk's curve from where it is, while port keeps the time since the
  // target changed: the two meet only while the half-time stays.)
  const auto reference = runCsound(
      " kt timeinstk\n ks = (kt <= 20 ? 0.8 : (kt <= 50 ? -0.3 : 0.5))\n"
      " k1 portk ks, 0.02, 0.1\n a1 = k1\n outch 1, a1\n",
      1, 0.2, 64);
  ASSERT_EQ(reference.size(), 1u);
  Port p;
  p.setbuffersize(64);
  p.kin(0.1f, 0);  // portk's initial value
  for (int step = 1; step <= 120; ++step) {
    p.kin(0.02f, 1);
    p.kin(step <= 20 ? 0.8f : (step <= 50 ? -0.3f : 0.5f), 0);
    float v;
    p.kout(&v, 0);
    ASSERT_NEAR(v, reference[0][std::size_t(step - 1) * 64], 1e-5) << "step " << step;
  }
}

TEST(SampHold, MatchesCsoundSamphold) {
  if (!programPresent("/usr/bin/csound")) GTEST_SKIP() << "csound is not installed";
  // The gate changes once per block of 64: open, closed, open, closed.
  const auto reference = runCsound(
      " kt timeinstk\n kg = ((kt <= 3) || (kt > 5 && kt <= 6) ? 1 : 0)\n"
      " as oscili 0.7, 441\n ah samphold as, kg\n outch 1, as, 2, ah\n",
      2, 0.02, 64);
  ASSERT_EQ(reference.size(), 2u);
  ASSERT_GE(reference[0].size(), 640u);
  SampHold s;
  s.setbuffersize(64);
  std::vector<float> ours;
  for (int b = 0; b < 10; ++b) {
    s.kin((b < 3) || (b == 5) ? 1 : 0, 0);
    std::vector<float> block(reference[0].begin() + b * 64, reference[0].begin() + (b + 1) * 64);
    float* ins[] = {block.data()};
    float* outs[] = {block.data()};  // in place
    s.process(ins, outs);
    ours.insert(ours.end(), block.begin(), block.end());
  }
  for (std::size_t i = 0; i < ours.size(); ++i)
    ASSERT_EQ(ours[i], reference[1][i]) << i;
  // The control variant holds a value while the gate is closed.
  ASSERT_EQ(say(s, "_UP"), "");
  ASSERT_EQ(s.controlInCount, 2);
  float v;
  s.kin(1, 0);
  s.kin(0.25f, 1);
  s.kin(0, 0);
  EXPECT_TRUE(s.kin(0.75f, 1));
  s.kout(&v, 0);
  EXPECT_EQ(v, 0.25f);
  ASSERT_EQ(say(s, "anything"), "");
  EXPECT_EQ(s.audioInCount, 1);
}

class TLineTest : public TableTest {
 protected:
  // A ramp table 0, 1/(n-1), ..., 1 of n points.
  float ramp(int n, float loopStart = 0, float loopEnd = 0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      v[std::size_t(i)] = float(i) / float(n - 1);
    return table({v, 44100, loopStart, loopEnd, 0});
  }
};

TEST_F(TLineTest, PlaysToTheSustainLoopAndOnAfterRelease) {
  TLine t;
  t.setbuffersize(16);
  t.kin(ramp(11, 4, 6), 0);   // loop points become sustain 4 and release 6
  t.kin(44100.0f / 1000, 4);  // one point per sample
  EXPECT_TRUE(t.finished());
  EXPECT_EQ(render(t, 1)[0], 1);  // finished: the last point, without the amplitude
  t.kin(2, 1);
  const std::vector<float> held = render(t, 2);
  // 0 1 2 3 4 5 6, then round 4 5 6 while held; values times 2 / 10.
  const float expected[] = {0, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6};
  for (std::size_t i = 0; i < std::size(expected); ++i)
    EXPECT_NEAR(held[i], 2 * expected[i] / 10, 1e-6) << i;
  t.kin(0, 1);  // note-off at a point that is not the release point: the level carries over
  const std::vector<float> after = render(t, 1);
  const float lastBefore = held.back();
  EXPECT_NEAR(after[0], lastBefore, 1e-6);
  EXPECT_TRUE(t.released());
  EXPECT_NEAR(after[4], after[0] * 10.0f / 6.0f, 1e-5);  // on from 6 to 10
  EXPECT_EQ(after[5], 1);                                // finished: the last table value
  EXPECT_EQ(after[15], 1);
}

TEST_F(TLineTest, NoteOffRescalesSoThatTheOutputDoesNotJump) {
  TLine t;
  t.setbuffersize(3);
  // Value 0.5 at point 2, 0.25 at the release point 4.
  t.kin(table({{0, 0.25f, 0.5f, 0.75f, 0.25f, 0.1f}, 44100, -1, -1, 0}), 0);
  t.kin(0, 2);
  t.kin(4, 3);
  t.kin(44100.0f / 1000, 4);  // one point per sample
  t.kin(2, 1);
  const std::vector<float> played = render(t, 1);  // points 0, 1, 2
  EXPECT_NEAR(played[2], 2 * 0.5f, 1e-6);
  t.kin(0, 1);
  EXPECT_NEAR(t.amplitude(), 4, 1e-6);
  EXPECT_NEAR(render(t, 1)[0], 1, 1e-6);
}

TEST_F(TLineTest, ANoteOnCrossfadesOver64SamplesAlsoInSmallBlocks) {
  for (int block : {64, 16, 5}) {
    TLine t;
    t.setbuffersize(block);
    t.kin(table({std::vector<float>(1000, 0.5f), 44100, -1, -1, 0}), 0);
    t.kin(0, 2);
    t.kin(999, 3);
    t.kin(44100.0f / 1000, 4);
    t.kin(1, 1);
    render(t, 2);
    t.kin(0.2f, 1);  // interrupts the running envelope at amplitude 1
    const std::vector<float> out = render(t, 128 / block + 1);
    // (1 - w) 0.2 x 0.5 + w x 0.5 with w from 1 down by 1/64 per sample, then the new level.
    for (int i = 0; i < 64; ++i) {
      const float w = 1 - float(i) / 64;
      ASSERT_NEAR(out[std::size_t(i)], (1 - w) * 0.1f + w * 0.5f, 1e-6)
          << "block " << block << " sample " << i;
    }
    for (std::size_t i = 64; i < 128; ++i)
      ASSERT_NEAR(out[i], 0.1f, 1e-6) << "block " << block << " sample " << i;
  }
}

TEST_F(TLineTest, EmptyTablesAndRefusalsKeepItQuiet) {
  TLine t;
  t.setbuffersize(8);
  t.kin(table(std::vector<float>{}), 0);
  t.kin(1, 1);
  t.kin(0, 1);  // release on an empty table: no point to read
  for (float v : render(t, 2))
    EXPECT_EQ(v, 0);
  EXPECT_EQ(failureText([&] { t.kin(-1, 2); }),
            "tline:: 3rd input: you can't have a negative (sustain) table point.");
  EXPECT_EQ(failureText([&] { t.kin(-1, 3); }),
            "tline:: 4rd input: you can't have a negative (release) table point.");
  EXPECT_EQ(failureText([&] { t.kin(-1, 4); }),
            "tline:: 5th input: sorry, but you can't have a negative frequency.");
  EXPECT_EQ(failureText([&] { t.kin(3.5f, 0); }),
            "tline:: 1st input: this signal is not a table. Please remove this input-wire.");
}

TEST_F(TLineTest, ControlVariantStepsOneBlockPerTrigger) {
  TLine t;
  t.setbuffersize(8);
  t.setsamplerate(32000);
  ASSERT_EQ(say(t, "_UP"), "");
  ASSERT_EQ(t.controlInCount, 6);
  ASSERT_EQ(t.audioOutCount, 0);
  t.kin(ramp(101, 30, 50), 0);
  t.kin(4, 4);  // an eighth of a point per sample: one point per trigger
  t.kin(1, 1);
  std::vector<float> sent;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(t.kin(0, 5));
    float v;
    t.kout(&v, 0);
    sent.push_back(v);
  }
  for (int i = 0; i <= 50; ++i)
    EXPECT_NEAR(sent[std::size_t(i)], i / 100.0f, 1e-5) << i;
  EXPECT_NEAR(sent[51], 0.30f, 1e-5);  // beyond the release point: back to the sustain point
  EXPECT_EQ(say(t, "_DWN"), "");
  EXPECT_EQ(t.audioOutCount, 1);
}

}  // namespace
}  // namespace vek::test
