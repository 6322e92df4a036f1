// buzz and aphasor against Csound's gbuzz and phasor, run by the test as a numeric peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "objects/oscillators.h"
#include "objects/table_oscillators.h"
#include "oscillators_test_support.h"

extern char** environ;

namespace vek::test {
namespace {

bool csoundPresent() {
  return access("/usr/bin/csound", X_OK) == 0;
}

// Renders `orchestra` (instrument 1, one output channel per signal) for `seconds` at 44100 Hz
// with one sample per control period, and returns the channels.
std::vector<std::vector<float>> runCsound(const std::string& orchestra, int channels,
                                          double seconds, const std::string& tables) {
  char dirTemplate[] = "/tmp/vek-csound-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) return {};
  const std::string csd = std::string(dir) + "/t.csd", raw = std::string(dir) + "/out.raw";
  std::ofstream(csd) << "<CsoundSynthesizer>\n<CsInstruments>\nsr = 44100\nksmps = 1\nnchnls = "
                     << channels << "\n0dbfs = 1\ninstr 1\n"
                     << orchestra << "endin\n</CsInstruments>\n<CsScore>\n"
                     << tables << "i1 0 " << seconds << "\n</CsScore>\n</CsoundSynthesizer>\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string out = "-o" + raw;
  char* argv[] = {const_cast<char*>("csound"),
                  const_cast<char*>("-d"),
                  const_cast<char*>("-h"),
                  const_cast<char*>("-f"),
                  out.data(),
                  const_cast<char*>(csd.c_str()),
                  nullptr};
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, "/usr/bin/csound", &actions, nullptr, argv, environ) == 0)
    waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<std::vector<float>> result(static_cast<std::size_t>(channels));
  std::ifstream in(raw, std::ios::binary);
  float frame[16];
  while (in.read(reinterpret_cast<char*>(frame), std::streamsize(sizeof(float) * channels)))
    for (int c = 0; c < channels; ++c)
      result[std::size_t(c)].push_back(frame[c]);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << "csound failed";
  return result;
}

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
  const auto reference = runCsound(orchestra, 4, 0.1, "f1 0 1048576 11 1\n");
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
  const auto reference =
      runCsound(" a1 phasor 440\n a2 phasor 1234.5\n a3 phasor 3.25\n outch 1, a1, 2, a2, 3, a3\n",
                3, 0.1, "");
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
