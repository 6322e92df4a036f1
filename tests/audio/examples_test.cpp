// The example patches render to the sound they describe, offline and live through JACK.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

using test::TempDir;

// Patches are found from the source tree's root, so the tests do not depend on the directory they
// are started in.
std::string example(const std::string& name) {
  return std::string(VEK_SOURCE_DIR) + "/examples/" + name + ".vek";
}

// Renders one second of an example. A non-zero exit is recorded without ending the test, so the
// caller goes on to the WAV checks.
test::WavFile render(const TempDir& dir, const std::string& name) {
  auto r = test::run(
      {test::engineBinary(), "--render", dir.file(name + ".wav"), "--seconds", "1", example(name)},
      {}, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  return test::readWav(dir.file(name + ".wav"));
}

TEST(Examples, SineChordAndTableOscillatorSoundAsWritten) {
  TempDir dir;
  auto sine = render(dir, "sine");
  ASSERT_EQ(sine.frames(), 44100u);
  EXPECT_NEAR(toneLevel(sine, 440), 0.5, 0.01);
  // 440 and 450 Hz both fit whole cycles into the one second, so a pure sine at 440 leaves almost
  // nothing at 450.
  EXPECT_LT(toneLevel(sine, 450), 0.01);

  auto chord = render(dir, "chord");
  for (double f : {261.63, 329.63, 392.0})
    EXPECT_NEAR(toneLevel(chord, f), 0.25, 0.01) << f;
  EXPECT_LT(toneLevel(chord, 300), 0.01);

  auto organ = render(dir, "table_oscillator");
  // Levels relative to the 220 Hz fundamental: k = 1 is 440 Hz at half its level, k = 3 is 880 Hz
  // at a quarter.
  const double h[] = {1, 0.5, 0.33, 0.25};
  const double fundamental = toneLevel(organ, 220);
  EXPECT_GT(fundamental, 0.05);
  for (int k = 1; k < 4; ++k)
    EXPECT_NEAR(toneLevel(organ, 220.0 * (k + 1)) / fundamental, h[k], 0.02) << k;
}

TEST(Examples, TheSineExamplePlaysLiveThroughJack) {
  TempDir dir;
  test::JackServer jack(dir, 2, 48000);
  EngineProcess engine(EngineProcess::Mode::Console, {}, jack.env());
  EXPECT_EQ(engine.askLine("_setsamplerate 48000"), "");
  std::ifstream patch(example("sine"));
  for (std::string line; std::getline(patch, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The reply must not begin with "_", as refusals do. Some commands echo themselves with "_"
    // too, so this holds only for a patch without them.
    EXPECT_NE(engine.askLine(line).rfind("_", 0), 0u) << line;
  }
  EXPECT_EQ(engine.askLine("_open"), "ok");
  // jack_rec connects to these ports by name, so recording waits until the second one is listed.
  ASSERT_TRUE(
      test::eventually([&] { return jack.ports().find("vek:out_1") != std::string::npos; }, 30000))
      << engine.stderrText();
  auto rec = test::run(
      {"jack_rec", "-f", dir.file("live.wav"), "-d", "2", "-b", "32", "vek:out_0", "vek:out_1"},
      jack.env(), dir, 60000);
  ASSERT_EQ(rec.code, 0) << rec.err;
  EXPECT_EQ(engine.askLine("_close"), "ok");
  EXPECT_EQ(engine.askLine("_geterror"), "");
  EXPECT_EQ(engine.finish(), 0);
  // A cycle that a loaded machine drops is silence in the recording: measured where it sounds.
  const test::SoundingTone tone = test::soundingTone(test::readWav(dir.file("live.wav")), 1);
  EXPECT_GT(tone.kept, 0.5);
  EXPECT_NEAR(tone.frequency, 440, 5);
  EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(tone.peak, 0.5, 0.01);
}

}  // namespace
}  // namespace vek::test
