#include "host/offline_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/engine.h"
#include "engine/object_base.h"
#include "host/object_library.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace vek {
namespace {

using test::readWav;
using test::TempDir;

// A sine whose every sample the test can compute again.
class SineSource : public ObjectBase {
 public:
  SineSource(double frequency, double rate, float amplitude)
      : step_(frequency / rate), amplitude_(amplitude) {
    setPorts(0, 1, 0, 0);
  }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = sample(n_++);
  }
  float sample(uint64_t n) const {
    return amplitude_ * float(std::sin(2 * std::numbers::pi * step_ * double(n)));
  }

 private:
  double step_;
  float amplitude_;
  uint64_t n_ = 0;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

class OfflineRender : public ::testing::Test {
 protected:
  // Renders a sine into both inputs of an audioOut on a stepped engine.
  RenderSummary renderSine(const std::string& path, SampleFormat format, double seconds) {
    Engine engine{builtInObjects()};
    engine.detachThreads();
    engine.setsamplerate(48000);
    engine.setbuffersize(300);
    ObjectId sine = engine.adopt(engine.nextId(), std::make_unique<SineSource>(1000, 48000, 0.5f));
    ObjectId out = engine.createObject("audioOut");
    engine.newWire(sine, 30, out, 10);
    engine.newWire(sine, 30, out, 11);
    RenderOptions options;
    options.output = path;
    options.seconds = seconds;
    options.format = format;
    return renderEngine(engine, options, false);
  }

  TempDir dir;
};

TEST_F(OfflineRender, WritesWhatReachesAudioOutSampleForSample) {
  RenderSummary s = renderSine(dir.file("sine.wav"), SampleFormat::Float32, 2.01);
  EXPECT_EQ(s.frames, 96480u);
  EXPECT_EQ(s.sampleRate, 48000);
  ASSERT_EQ(s.peak.size(), 2u);
  EXPECT_NEAR(s.peak[0], 0.5, 1e-6);
  EXPECT_NEAR(s.rms[1], 0.5 / std::sqrt(2.0), 1e-4);
  EXPECT_GT(s.realTimeFactor, 0);

  auto wav = readWav(dir.file("sine.wav"));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.format, 3);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sampleRate, 48000);
  ASSERT_EQ(wav.frames(), 96480u);  // not a whole number of blocks: the last one is cut
  SineSource reference(1000, 48000, 0.5f);
  for (std::size_t f = 0; f < wav.frames(); ++f) {
    ASSERT_EQ(wav.samples[2 * f], reference.sample(f)) << f;
    ASSERT_EQ(wav.samples[2 * f + 1], reference.sample(f)) << f;
  }
  auto stat = test::soxStat(dir.file("sine.wav"), dir, 2);
  EXPECT_NEAR(stat["Rough frequency"], 1000, 20);
}

TEST_F(OfflineRender, SameEngineWorkGivesTheSameFileBitForBit) {
  renderSine(dir.file("a.wav"), SampleFormat::Pcm24, 1);
  renderSine(dir.file("b.wav"), SampleFormat::Pcm24, 1);
  std::string a = test::readFile(dir.file("a.wav"));
  EXPECT_EQ(a.size(), 44u + 48000 * 2 * 3);
  EXPECT_EQ(a, test::readFile(dir.file("b.wav")));
}

TEST(RenderOptions, ArgumentsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"o.wav", "--seconds", "2", "p.vek"}, true},
      {{"o.wav", "--seconds", "2", "--rate", "48000", "--block", "64", "--bits", "16", "p.vek"},
       true},
      {{"o.wav", "p.vek"}, false},
      {{"o.wav", "--seconds", "0", "p.vek"}, false},
      {{"o.wav", "--seconds", "nan", "p.vek"}, false},
      {{"o.wav", "--seconds", "1", "--bits", "8", "p.vek"}, false},
      {{"o.wav", "--seconds", "1", "--rate", "-5", "p.vek"}, false},
      {{"o.wav", "--seconds", "1", "--block", "1.5", "p.vek"}, false},
      {{"o.wav", "--seconds", "1", "p.vek", "extra"}, false},
      {{"o.wav", "--seconds"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    std::vector<std::string> copy = c.args;
    for (auto& a : copy)
      argv.push_back(a.data());
    RenderOptions options;
    std::string error;
    EXPECT_EQ(parseRenderOptions(int(argv.size()), argv.data(), options, error), c.ok)
        << c.args.size() << " " << error;
  }
}

// --- The engine binary ----------------------------------------------------------------------

const std::string kSilentPatch =
    "# audioIn is not open while rendering: silence\n"
    "_newobj=audioIn\n"
    "\n"
    "_newobj=audioOut\n"
    "_open\n"
    "_newwire=0,30,1,10\n"
    "_newwire=0,31,1,11\n";

TEST_F(OfflineRender, CommandLineRenderWritesTheFileAndASummary) {
  test::writeFile(dir.file("p.vek"), kSilentPatch);
  auto r = test::run({test::engineBinary(), "--render", dir.file("o.wav"), "--seconds", "1.5",
                      "--rate", "22050", "--block", "100", "--bits", "16", dir.file("p.vek")},
                     {}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("33075 frames at 22050 Hz;"), std::string::npos) << out.back();
  EXPECT_NE(out.back().find("ch2 peak 0.000000 rms 0.000000;"), std::string::npos) << out.back();
  EXPECT_NE(out.back().find("real-time factor"), std::string::npos);
  auto wav = readWav(dir.file("o.wav"));
  ASSERT_TRUE(wav.valid);
  EXPECT_EQ(wav.sampleRate, 22050);
  EXPECT_EQ(wav.bits, 16);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.frames(), 33075u);
}

TEST_F(OfflineRender, ARefusedCommandStopsWithItsMessage) {
  test::writeFile(dir.file("bad.vek"), kSilentPatch + "_newobj=noSuchThing\n");
  auto r = test::run(
      {test::engineBinary(), "--render", dir.file("o.wav"), "--seconds", "1", dir.file("bad.vek")},
      {}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bad.vek:8: _"), std::string::npos) << r.err;

  test::writeFile(dir.file("none.vek"), "_newobj=audioIn\n");
  r = test::run(
      {test::engineBinary(), "--render", dir.file("o.wav"), "--seconds", "1", dir.file("none.vek")},
      {}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no audioOut"), std::string::npos) << r.err;

  r = test::run({test::engineBinary(), "--render", dir.file("o.wav"), dir.file("none.vek")}, {},
                dir);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage: vek-engine --render"), std::string::npos) << r.err;
}

TEST_F(OfflineRender, KilledRenderLeavesAReadableWav) {
  test::writeFile(dir.file("p.vek"), kSilentPatch);
  test::Child render({test::engineBinary(), "--render", dir.file("long.wav"), "--seconds", "20000",
                      dir.file("p.vek")},
                     {}, dir.file("long.out"), dir.file("long.err"));
  ASSERT_TRUE(test::eventually(
      [&] {
        return std::filesystem::exists(dir.file("long.wav")) &&
               std::filesystem::file_size(dir.file("long.wav")) > 20'000'000;
      },
      120000));
  render.signal(SIGKILL);
  EXPECT_EQ(render.wait(10000), 128 + SIGKILL);
  auto wav = readWav(dir.file("long.wav"));
  ASSERT_TRUE(wav.valid);
  const std::size_t second = 44100 * 2 * 4;
  EXPECT_LE(44 + wav.dataSize, wav.fileSize);
  EXPECT_LE(wav.fileSize - 44 - wav.dataSize, second);
  EXPECT_GT(wav.dataSize, 10'000'000u);
  auto stat = test::soxStat(dir.file("long.wav"), dir);
  EXPECT_EQ(stat["Samples read"], double(wav.dataSize / 4));
}

}  // namespace
}  // namespace vek
