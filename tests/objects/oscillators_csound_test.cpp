// buzz and aphasor against Csound's gbuzz and phasor, run by the test as a numeric peer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "objects/oscillators.h"
#include "objects/table_oscillators.h"
#include "oscillators_test_support.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

TEST(OscillatorsAgainstCsound, BuzzMatchesGbuzz) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  struct Case {
    float frequency, harmonics, lowest, rolloff;
  };
  // Within 1e-3: gbuzz's phase increment carries a rounding of about 1e-6 of itself, so its
  // peaks drift against the exact sum by up to 5e-4 over these 3840 samples (buzz meets the
  // exact sum within 1e-7, see its own tests); a wrong harmonic, rolloff or scale differs by
  // more than 0.01.
  const Case cases[] = {{440, 10, 1, 0.6f}, {220, 20, 3, 0.9f}, {441, 8, 1, 1}, {150, 40, 0, 0.3f}};
  std::string orchestra;
  int channel = 0;
  for (const Case& c : cases) {
    char line[160];
    std::snprintf(line, sizeof line, " a%d gbuzz 1, %g, %g, %g, %g, 1\n", ++channel, c.frequency,
                  c.harmonics, c.lowest, c.rolloff);
    orchestra += line;
  }
  orchestra += " outch 1, a1, 2, a2, 3, a3, 4, a4\n";
  const auto reference = runCsound(orchestra, 4, 0.1, 1, "f1 0 1048576 11 1\n");
  ASSERT_EQ(reference.size(), 4u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Buzz b;
    b.setbuffersize(64);
    b.kin(c.harmonics, 0);
    b.kin(c.lowest, 1);
    b.kin(c.rolloff, 2);
    const std::vector<float> ours = render(b, 60, c.frequency);
    const std::vector<float>& theirs = reference[i];
    ASSERT_GE(theirs.size(), 4000u);
    // Csound starts at phase 0 where buzz starts its first block with one silent sample.
    for (std::size_t j = 1; j < 3840; ++j)
      ASSERT_NEAR(ours[j], theirs[j], 1e-3) << "case " << i << " sample " << j;
  }
}

TEST(OscillatorsAgainstCsound, APhasorMatchesPhasor) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  const float frequencies[] = {440, 1234.5f, 3.25f};
  const auto reference = runCsound(
      " a1 phasor 440\n a2 phasor 1234.5\n a3 phasor 3.25\n outch 1, a1, 2, a2, 3, a3\n", 3, 0.1);
  ASSERT_EQ(reference.size(), 3u);
  for (std::size_t i = 0; i < std::size(frequencies); ++i) {
    APhasor a;
    a.setbuffersize(64);
    a.kin(frequencies[i], 0);
    const std::vector<float> ours = render(a, 60);
    const std::vector<float>& theirs = reference[i];
    ASSERT_GE(theirs.size(), 3840u);
    // A float phase against Csound's double one: within 1e-4 over 3840 samples (the float
    // sum's rounding), measured round the circle so that 0.99999 against 0 counts as close.
    for (std::size_t j = 0; j < 3840; ++j) {
      const double d = std::fabs(ours[j] - theirs[j]);
      ASSERT_LT(std::min(d, 1 - d), 1e-4) << frequencies[i] << " sample " << j;
    }
  }
}

}  // namespace
}  // namespace vek::test
