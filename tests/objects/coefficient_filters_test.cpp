// The coefficient filters against Csound's dconv (fir, firt) and filter2 (iir, iirt), and
// firtFast against firt delayed by the table's length.
#include "objects/coefficient_filters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/audio_memory.h"
#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

// The text is copied into a local array because conversate takes a writable buffer; it has to fit
// in kObjectTextCapacity with its terminator. The reply is dropped, so a refusal is seen only
// through failureText.
void talk(PatchObject& o, const char* text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text);
  o.conversate(buffer);
}

// The same eight numbers stand in the fir text and in Csound's f1 table below; change all three
// together.
constexpr float kTaps[] = {0.5f, 0.25f, -0.125f, 0.3f, 0.0f, -0.2f, 0.1f, 0.05f};
// filter2 is given these numbers grouped instead, b0 b1 b2 and then a1 a2: 0.2, 0.3, 0.1, -0.5,
// 0.2.
constexpr float kIir[] = {0.2f, -0.5f, 0.3f, 0.2f, 0.1f};  // b0, a1, b1, a2, b2

class CoefficientFilters : public TableTest {};

TEST_F(CoefficientFilters, FirAndFirtMatchDconvAndIirAndIirtMatchFilter2) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  const std::vector<float> signal = testSignal(64 * 100);
  // The negative GEN number in the score, -2, keeps Csound from rescaling the table to a peak of
  // 1. dconv lands in channel 0 of the result, filter2 in channel 1.
  const auto reference = runCsoundOn(
      signal,
      " a1 dconv ain, 8, 1\n a2 filter2 ain, 3, 2, 0.2, 0.3, 0.1, -0.5, 0.2\n outch 1, a1, 2, a2\n",
      2, "f1 0 8 -2 0.5 0.25 -0.125 0.3 0 -0.2 0.1 0.05\n");
  ASSERT_EQ(reference.size(), 2u);
  Fir fir;
  Iir iir;
  TableFilter firt(TableFilter::Kind::firt), iirt(TableFilter::Kind::iirt);
  talk(fir, "0.5, 0.25, -0.125, 0.3, 0, -0.2, 0.1, 0.05");
  talk(iir, "0.2 -0.5 0.3 0.2 0.1");
  firt.kin(table(std::vector<float>(std::begin(kTaps), std::end(kTaps))), 0);
  // The order comes through its own input; with the table alone the filter stays silent.
  firt.kin(8, 1);
  iirt.kin(table(std::vector<float>(std::begin(kIir), std::end(kIir))), 0);
  iirt.kin(5, 1);
  struct Case {
    PatchObject* filter;
    int channel;
  } cases[] = {{&fir, 0}, {&firt, 0}, {&iir, 1}, {&iirt, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    c.filter->setbuffersize(64);
    const std::vector<float> ours = render(*c.filter, 100, 0, &signal);
    const std::vector<float>& theirs = reference[std::size_t(c.channel)];
    // The comparison stops one block before our end, so Csound's output may be up to 64 samples
    // shorter without an index running past it.
    ASSERT_GE(theirs.size(), ours.size() - 64);
    // Float sums in another order than Csound's double ones: within 1e-6 of signals near 1.
    for (std::size_t i = 0; i + 64 < ours.size(); ++i)
      ASSERT_NEAR(ours[i], theirs[i], 2e-6) << "sample " << i;
  }
}

TEST_F(CoefficientFilters, TextAndOrderRules) {
  Fir fir;
  fir.setbuffersize(4);
  talk(fir, "0.5,0.5");
  const std::vector<float> x = {2, 4, 6, 10};
  // Each output is the mean of a sample and the one before it, with silence before the first: 2/2
  // = 1, (4+2)/2 = 3, (6+4)/2 = 5, (10+6)/2 = 8.
  EXPECT_EQ(render(fir, 1, 0, &x), (std::vector<float>{1, 3, 5, 8}));
  EXPECT_EQ(failureText([&] { talk(fir, " , "); }),
            "fir: warning: must have at least one argument.");
  // Text made of separators alone is reported and leaves the two earlier taps in place.
  EXPECT_EQ(fir.coefficientCount(), 2u);
  Iir iir;
  iir.setbuffersize(4);
  EXPECT_EQ(render(iir, 1, 0, &x), (std::vector<float>(4, 0)));  // no coefficients yet
  talk(iir, "2");
  // A single number is b0, a plain gain of 2.
  EXPECT_EQ(render(iir, 1, 0, &x), (std::vector<float>{4, 8, 12, 20}));
  EXPECT_EQ(failureText([&] { talk(iir, ""); }), "iir: must have at least one argument.");

  TableFilter firt(TableFilter::Kind::firt);
  firt.setbuffersize(4);
  firt.kin(table({1, 10, 100}), 0);
  EXPECT_EQ(render(firt, 1, 0, &x), (std::vector<float>(4, 0)));  // order 0
  firt.kin(2.4f, 1);
  // 2.4 counts as order 2, so the taps are 1 and 10 and the 100 is unused: 2, 4+20, 6+40, 10+60.
  // The first value is 2, not 102, so the last input of the silent block before does not echo
  // here.
  EXPECT_EQ(render(firt, 1, 0, &x), (std::vector<float>{2, 24, 46, 70}));
  EXPECT_EQ(failureText([&] { firt.kin(0, 1); }),
            "firt:: 2nd input: the order can't be zero or negative.");
  EXPECT_EQ(failureText([&] { firt.kin(3.5f, 0); }),
            "firt:: 1st input: this signal is not a table. Please remove this input-wire.");
  TableFilter iirt(TableFilter::Kind::iirt);
  EXPECT_EQ(failureText([&] { iirt.kin(-1, 1); }),
            "iirt:: 2nd input: the order can't be zero or negative.");
}

// firtFast's output, `latency` samples late, against firt with the same table.
void expectFirtFastIsDelayedFirt(float table, int64_t length, int block) {
  const std::vector<float> signal = testSignal(std::size_t(block) * 80);
  FirtFast fast;
  TableFilter firt(TableFilter::Kind::firt);
  // The casts give both list elements one type; a braced list of two different pointer types would
  // not compile.
  for (PatchObject* o : {static_cast<PatchObject*>(&fast), static_cast<PatchObject*>(&firt)})
    o->setbuffersize(block);
  fast.kin(table, 0);
  firt.kin(table, 0);
  firt.kin(float(length), 1);
  // firtFast gets no order: it uses the whole table, and its latency is the table's length
  // whatever the block size.
  ASSERT_EQ(fast.latency(), length);
  const std::vector<float> a = render(fast, 80, 0, &signal);
  const std::vector<float> b = render(firt, 80, 0, &signal);
  // The lead-in must be exactly zero, with no tolerance for transform rounding.
  for (std::size_t i = 0; i < std::size_t(length) && i < a.size(); ++i)
    ASSERT_EQ(a[i], 0) << i;
  // Rounding of the transforms: relative 1e-6 of the sum of |taps| times the signal's peak.
  for (std::size_t i = std::size_t(length); i < a.size(); ++i)
    ASSERT_NEAR(a[i], b[i - std::size_t(length)], 2e-5) << i;
}

TEST_F(CoefficientFilters, FirtFastEqualsFirtDelayedByTheTableLength) {
  // The lengths lie below and above the block size, mostly off powers of two. 257 runs with blocks
  // of 64, so its taps span four blocks and one sample more.
  for (int64_t length : {1, 2, 3, 100, 257}) {
    SCOPED_TRACE(length);
    std::vector<float> taps(static_cast<std::size_t>(length));
    // A decaying sine whose first tap is sin 0 = 0, so length 1 checks the latency and silence.
    for (int64_t i = 0; i < length; ++i)
      taps[std::size_t(i)] = float(std::sin(0.3 * double(i)) * std::exp(-0.02 * double(i)));
    expectFirtFastIsDelayedFirt(table(taps), length, length == 257 ? 64 : 128);
  }
}

TEST_F(CoefficientFilters, FirtFastOnAnEmptyTableIsSilentAndFollowsAChangedTable) {
  FirtFast fast;
  fast.setbuffersize(16);
  fast.kin(table(std::vector<float>{}), 0);
  const std::vector<float> ones(16 * 4, 1.0f);
  for (float v : render(fast, 4, 0, &ones))
    ASSERT_EQ(v, 0);
  EXPECT_EQ(failureText([&] { fast.kin(3.5f, 0); }),
            "firtFast:: 1st input: this signal is not a table. Please remove this input-wire.");

  const float handle = table({1, 0});
  fast.kin(0, 0);
  fast.kin(handle, 0);
  std::vector<float> out = render(fast, 4, 0, &ones);
  // The last of 64 samples lies well past the latency of 2, so a constant input of 1 shows the sum
  // of the taps.
  EXPECT_EQ(out.back(), 1);
  // New contents of the same length: the preparer thread picks them up within milliseconds.
  auto shared = tableRegistry().lookup(handle);
  TableContents doubled;
  doubled.size = 2;
  doubled.data = std::make_unique<float[]>(2);
  doubled.data[0] = 2;
  doubled.data[1] = 0;
  // The contents change behind the same handle and no kin follows, so the filter has to notice the
  // change by itself.
  shared->install(std::move(doubled));
  bool followed = false;
  // Waits at most 400 times 5 ms, about two seconds. One block of 16 outlasts the latency of 2, so
  // its last sample turns to 2 once the new taps are in use.
  for (int i = 0; i < 400 && !followed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    followed = render(fast, 1, 0, &ones).back() == 2;
  }
  EXPECT_TRUE(followed);
}

// A table that arrives on the audio thread (a value sent from inside a block) is prepared by the
// preparer thread, not in kin: the filter is silent until then and filters from then on.
TEST_F(CoefficientFilters, ATableArrivingOnTheAudioThreadIsPreparedByThePreparer) {
  const float handle = table({1, 0});
  const std::vector<float> ones(16 * 4, 1.0f);
  TableFilter firt(TableFilter::Kind::firt);
  FirtFast fast;
  for (PatchObject* filter : {static_cast<PatchObject*>(&firt), static_cast<PatchObject*>(&fast)}) {
    filter->setbuffersize(16);
    // Only firt needs an order, and it is set before the scope below, so the table is the one
    // value that arrives on the audio thread.
    if (filter == &firt) filter->kin(2, 1);
    // Lasts to the end of the loop body, so the renders that poll for the result also count as
    // audio thread work.
    AudioThreadScope audio;
    filter->kin(handle, 0);
    bool filtering = false;
    for (int i = 0; i < 400 && !filtering; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      filtering = render(*filter, 4, 0, &ones).back() == 1;
    }
    EXPECT_TRUE(filtering);
  }
}

}  // namespace
}  // namespace vek::test
