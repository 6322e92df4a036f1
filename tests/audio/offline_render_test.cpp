#include "host/offline_render.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <functional>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>
#include <tuple>

#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/object_base.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "tests/audio/audio_test_support.h"
#include "tests/net/net_peers.h"
#include "tests/support/engine_process.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

using test::readWav;
using test::TempDir;

// A sine whose every sample the test can compute again.
class SineSource : public ObjectBase {
 public:
  // step_ is in cycles per sample: 1000 Hz at 48000 is 1/48, so one period takes 48 samples.
  SineSource(double frequency, double rate, float amplitude)
      : step_(frequency / rate), amplitude_(amplitude) {
    setPorts(0, 1, 0, 0);
  }
  bool isAudioSource() override { return true; }
  // n_ runs on from block to block, so the wave has no jump at a block boundary and block size
  // does not change the samples.
  void process(float**, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = sample(n_++);
  }
  // The phase comes from the absolute index instead of a running sum, so no rounding error builds
  // up and a second instance gives bit-identical values for the same n. The exact comparison in
  // the first test depends on that.
  float sample(uint64_t n) const {
    return amplitude_ * float(std::sin(2 * std::numbers::pi * step_ * double(n)));
  }

 private:
  double step_;
  float amplitude_;
  uint64_t n_ = 0;
};

// Splits text at newlines. A newline at the very end adds no empty element, so back() is the last
// line printed.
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
    // A new engine and a new source for each call: the sine starts at sample 0 again, which both
    // the sample comparison and the comparison of two files need.
    Engine engine{builtInObjects()};
    engine.detachThreads();
    engine.setsamplerate(48000);
    // A block size that does not divide the test's length: 96480 frames are 321 blocks of 300 and
    // 180 frames of one more.
    engine.setbuffersize(300);
    ObjectId sine = engine.adopt(engine.nextId(), std::make_unique<SineSource>(1000, 48000, 0.5f));
    ObjectId out = engine.createObject("audioOut");
    // The source's one output feeds both inputs, so left and right must come out identical.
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
  // 2.01 seconds at 48000 Hz are 96480 frames.
  EXPECT_EQ(s.frames, 96480u);
  EXPECT_EQ(s.sampleRate, 48000);
  ASSERT_EQ(s.peak.size(), 2u);
  // Sample 12 of each 48-sample period falls on the crest, so the peak reaches the full amplitude
  // and the tolerance can be tight.
  EXPECT_NEAR(s.peak[0], 0.5, 1e-6);
  // The render holds 2010 whole periods, so no partial period shifts the RMS from 0.5 / sqrt(2),
  // about 0.3536.
  EXPECT_NEAR(s.rms[1], 0.5 / std::sqrt(2.0), 1e-4);
  EXPECT_GT(s.realTimeFactor, 0);

  auto wav = readWav(dir.file("sine.wav"));
  ASSERT_TRUE(wav.valid);
  // Format code 3 is IEEE float in a WAV file; 1 would be integer PCM.
  EXPECT_EQ(wav.format, 3);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sampleRate, 48000);
  ASSERT_EQ(wav.frames(), 96480u);  // not a whole number of blocks: the last one is cut
  SineSource reference(1000, 48000, 0.5f);
  // Samples are interleaved: frame f has its left value at 2f and its right at 2f + 1. Float
  // output is not quantized, so equality is exact, and the first mismatch stops the test instead
  // of printing thousands.
  for (std::size_t f = 0; f < wav.frames(); ++f) {
    ASSERT_EQ(wav.samples[2 * f], reference.sample(f)) << f;
    ASSERT_EQ(wav.samples[2 * f + 1], reference.sample(f)) << f;
  }
  // sox estimates this frequency roughly, hence the 20 Hz of tolerance; the exact check is the
  // loop above.
  auto stat = test::soxStat(dir.file("sine.wav"), dir, 2);
  EXPECT_NEAR(stat["Rough frequency"], 1000, 20);
}

TEST_F(OfflineRender, SameEngineWorkGivesTheSameFileBitForBit) {
  renderSine(dir.file("a.wav"), SampleFormat::Pcm24, 1);
  renderSine(dir.file("b.wav"), SampleFormat::Pcm24, 1);
  std::string a = test::readFile(dir.file("a.wav"));
  // A 44-byte header and 48000 frames of two 3-byte samples: 288044 bytes. The size is checked
  // first because two empty files would also be equal.
  EXPECT_EQ(a.size(), 44u + 48000 * 2 * 3);
  EXPECT_EQ(a, test::readFile(dir.file("b.wav")));
}

// The arguments begin with the output path, as they stand after "--render". A length is required,
// and values that are zero, negative, fractional or not a number are refused where they make no
// sense.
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
      // The engine's block sizes: 5 to 16384 frames.
      {{"o.wav", "--seconds", "1", "--block", "4", "p.vek"}, false},
      {{"o.wav", "--seconds", "1", "--block", "5", "p.vek"}, true},
      {{"o.wav", "--seconds", "1", "--block", "16384", "p.vek"}, true},
      {{"o.wav", "--seconds", "1", "--block", "16385", "p.vek"}, false},
      {{"-", "--seconds", "1", "p.vek"}, true},
      {{"o.wav", "--seconds", "1", "p.vek", "extra"}, false},
      {{"o.wav", "--seconds"}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // The parser takes char* pointers, so they point into a copy that outlives the call. The list
    // has no program name and no closing null; the count alone bounds it.
    std::vector<std::string> copy = c.args;
    for (auto& a : copy)
      argv.push_back(a.data());
    RenderOptions options;
    std::string error;
    // The parser's own message is printed when a case goes the wrong way, next to the number of
    // arguments that identifies it.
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

// 1.5 seconds at 22050 Hz are 33075 frames, again no whole number of 100-frame blocks. The summary
// is looked for in the last line, so other output may come before it.
TEST_F(OfflineRender, CommandLineRenderWritesTheFileAndASummary) {
  test::writeFile(dir.file("p.vek"), kSilentPatch);
  auto r = test::run({test::engineBinary(), "--render", dir.file("o.wav"), "--seconds", "1.5",
                      "--rate", "22050", "--block", "100", "--bits", "16", dir.file("p.vek")},
                     {}, dir);
  ASSERT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("33075 frames at 22050 Hz;"), std::string::npos) << out.back();
  // A channel of zeros is named silent instead of being given a peak and an RMS of 0.
  EXPECT_NE(out.back().find("; ch1 silent; ch2 silent;"), std::string::npos) << out.back();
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

  // Each command here is valid, but without an audioOut there is nothing to record, so the render
  // must fail instead of writing an empty file.
  test::writeFile(dir.file("none.vek"), "_newobj=audioIn\n");
  r = test::run(
      {test::engineBinary(), "--render", dir.file("o.wav"), "--seconds", "1", dir.file("none.vek")},
      {}, dir);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no audioOut"), std::string::npos) << r.err;

  r = test::run({test::engineBinary(), "--render", dir.file("o.wav"), dir.file("none.vek")}, {},
                dir);
  // Wrong usage, here no "--seconds", exits with 2; a patch that cannot be rendered exits with 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("usage: vek-engine --render"), std::string::npos) << r.err;
}

TEST_F(OfflineRender, KilledRenderLeavesAReadableWav) {
  test::writeFile(dir.file("p.vek"), kSilentPatch);
  // The length is far beyond what the test waits for, so that the kill lands in the middle of
  // writing.
  test::Child render({test::engineBinary(), "--render", dir.file("long.wav"), "--seconds", "20000",
                      dir.file("p.vek")},
                     {}, dir.file("long.out"), dir.file("long.err"));
  ASSERT_TRUE(test::eventually(
      [&] {
        // file_size throws for a file that does not exist yet, so existence is tested first. 20 MB
        // are about 57 seconds of stereo float at 352800 bytes per second, enough for the header
        // to have been updated along the way.
        return std::filesystem::exists(dir.file("long.wav")) &&
               std::filesystem::file_size(dir.file("long.wav")) > 20'000'000;
      },
      120000));
  render.signal(SIGKILL);
  // A child ended by a signal is reported as 128 plus its number, 137 for SIGKILL.
  EXPECT_EQ(render.wait(10000), 128 + SIGKILL);
  auto wav = readWav(dir.file("long.wav"));
  ASSERT_TRUE(wav.valid);
  const std::size_t second = 44100 * 2 * 4;
  // SIGKILL leaves no chance to finish the file, so the header on disk must already be valid: it
  // may not promise more data than the file has, and may lag behind it by one second of audio at
  // most.
  EXPECT_LE(wav.headerBytes + wav.dataSize, wav.fileSize);
  EXPECT_LE(wav.fileSize - wav.headerBytes - wav.dataSize, second);
  EXPECT_GT(wav.dataSize, 10'000'000u);
  auto stat = test::soxStat(dir.file("long.wav"), dir);
  // sox counts single samples over both channels, four bytes each, so its count must equal the
  // data size in the header.
  EXPECT_EQ(stat["Samples read"], double(wav.dataSize / 4));
}

// Control values travel in commands as the decimal form of their 32 float bits: 220.0f has the
// bits 0x435C0000 and becomes "1130102784".
std::string valueBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return std::to_string(bits);
}

// Renders one second of a patch with the binary. Extra options go before the patch, which stays
// last, and the exit code is left to the caller because some patches are meant to be refused.
test::RunResult render(const TempDir& dir, const std::string& patch, const std::string& out,
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{test::engineBinary(), "--render", out, "--seconds", "1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(patch);
  return test::run(argv, {}, dir);
}

// Errors are told from notices, echoes and data, whatever the text begins with.
TEST(CommandReplies, TheInterpreterTellsARefusalFromAnyOtherReply) {
  // Provokes errors from inside an object in two ways: "refuse" reports one through fail, and
  // "_UP" asks for twelve audio inputs, above the limit of nine.
  class Stepper : public ObjectBase {
   public:
    Stepper() { setPorts(0, 0, 0, 0); }

   protected:
    bool command(std::string_view text, TextOut&) override {
      if (text == "_UP") setPorts(12, 0, 0, 0);
      if (text == "refuse") fail("stepper:: 1st input: refused");
      return false;
    }
  };
  Engine engine{builtInObjects()};
  engine.detachThreads();
  CommandInterpreter commands(engine);
  ObjectId stepper = engine.adopt(engine.nextId(), std::make_unique<Stepper>());
  const std::string object = std::to_string(stepper) + ",text:";
  // The error flag is listed apart from the text because the text cannot decide it: "_loadon"
  // comes back as a plain echo while "_VekEngine:: command not found." is a refusal, and both
  // begin with "_".
  struct Case {
    std::string request;
    std::string reply;
    bool error;
  };
  // The cases run in order on one engine and interpreter. Successful requests stand before and
  // after the failing ones, so an error flag left over from an earlier request would be caught.
  const Case cases[] = {
      {"_setinterqual 2", "_setinterqual 2", false},
      {"_loadon", "_loadon", false},
      {"_loadoff", "_loadoff", false},
      {"_Vekd /opt/video", "_Vekd /opt/video", false},
      {"_help", "_help", false},
      {"_xdversion", "145", false},
      {"_setsamplerate 48000", "", false},
      {"_nonsense", "_VekEngine:: command not found.", true},
      {"_newobj=noSuchThing", "_Can't add new object: object does not exist or plugin not found.",
       true},
      {"_kin=0", "_Error: invalid parsing at kin.", true},
      {"_setsamplerate 0", "_setsamplerate():: can't have a samplerate of zero", true},
      {"99,text:x", "_Engine:: conversate error: object not found.", true},
      {object + "refuse", "_stepper:: 1st input: refused", true},
      {object + "_UP", "_Plugin error: number of ains greater than 9!!", true},
      {"_cleanAll", "_cleanAll", false},
  };
  for (const Case& c : cases) {
    // The reply replaces the request in the same buffer. A zeroed record for each case terminates
    // the request and keeps bytes of the previous reply out of this one.
    char buffer[kChannelRecordSize] = {};
    std::memcpy(buffer, c.request.data(), c.request.size());
    commands.conversate(buffer);
    EXPECT_EQ(std::string(buffer), c.reply) << c.request;
    EXPECT_EQ(commands.lastReplyWasError(), c.error) << c.request;
  }
}

TEST_F(OfflineRender, APatchSavedAsTheEditorLoadsOneRenders) {
  // Echoed replies begin with "_" too; they are no refusals. "_loadoff" sets the default rate
  // again, and --rate still holds for the render.
  test::writeFile(dir.file("saved.vek"),
                  "_cleanAll\n_setinterqual 2\n_help\n_Vekd /opt/video\n"
                  "_loadon\n" +
                      kSilentPatch + "_loadoff\n");
  auto r = render(dir, dir.file("saved.vek"), dir.file("o.wav"), {"--rate", "22050"});
  ASSERT_EQ(r.code, 0) << r.err;
  // One second gives 22050 frames only if the requested rate outlasts the "_loadoff" at the
  // patch's end; at the default rate there would be 44100.
  EXPECT_NE(r.out.find("22050 frames at 22050 Hz;"), std::string::npos) << r.out;

  // The refusal comes between "_loadon" and "_loadoff", so it shows that errors are still noticed,
  // with the right line number, while a patch is loading.
  test::writeFile(dir.file("refused.vek"), "_loadon\n_newobj=audioOut\n_nonsense\n_loadoff\n");
  r = render(dir, dir.file("refused.vek"), dir.file("o.wav"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refused.vek:3: _VekEngine:: command not found."), std::string::npos)
      << r.err;

  // A "_loadon" without its "_loadoff" is refused even though each command in the patch is
  // accepted.
  test::writeFile(dir.file("open.vek"), "_loadon\n_newobj=audioOut\n");
  r = render(dir, dir.file("open.vek"), dir.file("o.wav"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("never ends"), std::string::npos) << r.err;
}

// Each patch line's values travel before the next line runs, as they do live: the value a
// trigger sends is the one stored when it came, and a wire made later carries nothing sent
// before it.
TEST_F(OfflineRender, ControlValuesTravelAfterEachLineOfThePatch) {
  // Objects are numbered in order of creation: float is 0, sinus 1 and audioOut 2. The control
  // wire is left to the cases, since its place among the lines is what they test.
  const std::string head =
      "_newobj=float\n_newobj=sinus\n_newobj=audioOut\n_newwire=1,30,2,10\n_newwire=1,30,2,11\n";
  struct Case {
    std::string name;
    std::string lines;
    double heard;  // sinus starts at 440 Hz
    double notHeard;
  };
  // In the first case "_kin" sends the stored 220 and the 880 stored afterwards is not sent;
  // values delivered after the whole patch would give 880. In the second, 880 is sent before the
  // wire exists, so the oscillator stays at 440; a late delivery would reach it through the new
  // wire.
  const Case cases[] = {
      {"stored-after-trigger",
       "_newwire=0,40,1,20\n_kon=0," + valueBits(220) + ",0\n_kin=0,0\n_kon=0," + valueBits(880) +
           ",0\n",
       220, 880},
      {"sent-before-wire", "_kon=0," + valueBits(880) + ",0\n_kin=0,0\n_newwire=0,40,1,20\n", 440,
       880},
  };
  for (const Case& c : cases) {
    test::writeFile(dir.file(c.name + ".vek"), head + c.lines);
    auto r = render(dir, dir.file(c.name + ".vek"), dir.file(c.name + ".wav"));
    ASSERT_EQ(r.code, 0) << r.err;
    auto wav = readWav(dir.file(c.name + ".wav"));
    // A level near full scale at one frequency and near zero at the other rules out a tone that
    // changed its pitch during the render.
    EXPECT_GT(toneLevel(wav, c.heard), 0.9) << c.name;
    EXPECT_LT(toneLevel(wav, c.notHeard), 0.01) << c.name;
  }
}

TEST_F(OfflineRender, TheSummaryNamesSilentAndNaNChannels) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  engine.setbuffersize(100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ObjectId half = engine.adopt(engine.nextId(), std::make_unique<test::ConstantSource>(0.5f));
  ObjectId none = engine.adopt(engine.nextId(), std::make_unique<test::ConstantSource>(nan));
  ObjectId out = engine.createObject("audioOut");
  char step[kChannelRecordSize] = {};
  std::snprintf(step, sizeof step, "%d,text:_UP", int(out));
  // The output has to grow before the wires are made and the render starts, since the number of
  // channels in the summary follows its inputs.
  CommandInterpreter(engine).conversate(step);  // four inputs: 0.5, NaN, nothing, nothing
  engine.newWire(half, 30, out, 10);
  engine.newWire(none, 30, out, 11);
  RenderOptions options;
  options.output = dir.file("n.wav");
  options.seconds = 0.01;
  RenderSummary s = renderEngine(engine, options, false);
  // The later checks index up to channel 3, so a wrong channel count must stop the test here.
  ASSERT_EQ(s.nanSamples.size(), 4u);
  // The NaN count is kept per channel: the second has one in each of its frames, while its
  // neighbour has none and keeps an exact RMS of 0.5.
  EXPECT_EQ(s.nanSamples[1], s.frames);
  EXPECT_EQ(s.nanSamples[0], 0u);
  EXPECT_DOUBLE_EQ(s.rms[0], 0.5);
  const std::string line = summaryLine("n.wav", s);
  // 0.01 seconds at 44100 Hz are 441 frames. A channel of nothing but NaN has no level to print,
  // and an unconnected one is silent.
  EXPECT_NE(line.find("441 frames at 44100 Hz; ch1 peak 0.500000 rms 0.500000; ch2 NaN; "
                      "ch3 silent; ch4 silent; wall"),
            std::string::npos)
      << line;

  // Some NaN among numbers: the level of the numbers, and how many were not.
  s.nanSamples = {0, 0, 7, 0};
  // The summary is edited by hand to reach the mixed case without a source that produces it. Both
  // levels are exact in binary, so the printed digits are certain.
  s.peak[2] = 0.25f;
  s.rms[2] = 0.125;
  EXPECT_NE(summaryLine("n.wav", s).find("ch3 peak 0.250000 rms 0.125000, NaN in 7 frames;"),
            std::string::npos);
}

// Generated samples on every output: numbers of any sign and size, NaN, zeros, and on the
// second output infinities.
class NoiseSource : public ObjectBase {
 public:
  explicit NoiseSource(int outputs) { setPorts(0, outputs, 0, 0); }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    for (int o = 0; o < audioOutCount; ++o)
      for (int k = 0; k < blockSize; ++k)
        out[o][k] = next(o);
  }

 private:
  float next(int output) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const uint32_t r = uint32_t(state_ >> 32);
    switch (r % 16) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return output == 1 && r & 16 ? std::numeric_limits<float>::infinity() : -0.0f;
      default: return std::ldexp(float(int32_t(r)) / 2147483648.0f, int(r % 7) - 3);
    }
  }
  uint64_t state_ = 12345;
};

// The summary's peak, RMS and NaN count per channel are those of the samples written, computed
// one sample at a time, to the bit.
TEST_F(OfflineRender, TheSummaryLevelsAreThoseOfTheSamplesWritten) {
  for (int channels : {2, 4}) {
    Engine engine{builtInObjects()};
    engine.detachThreads();
    engine.setbuffersize(100);
    ObjectId noise = engine.adopt(engine.nextId(), std::make_unique<NoiseSource>(channels));
    ObjectId out = engine.createObject("audioOut");
    char step[kChannelRecordSize] = {};
    std::snprintf(step, sizeof step, "%d,text:_UP", int(out));
    for (int c = 2; c < channels; c += 2)
      CommandInterpreter(engine).conversate(step);
    for (int c = 0; c < channels; ++c)
      engine.newWire(noise, 30 + c, out, 10 + c);
    RenderOptions options;
    options.output = dir.file("levels.wav");
    options.seconds = 0.05;
    options.format = SampleFormat::Float32;
    const RenderSummary s = renderEngine(engine, options, false);
    const WavFile wav = readWav(options.output);
    ASSERT_EQ(wav.channels, channels);
    ASSERT_EQ(s.peak.size(), std::size_t(channels));
    for (int c = 0; c < channels; ++c) {
      float peak = 0;
      double squares = 0;
      uint64_t nans = 0;
      for (std::size_t f = 0; f < wav.frames(); ++f) {
        const float v = wav.samples[f * std::size_t(channels) + std::size_t(c)];
        if (std::isnan(v)) {
          ++nans;
          continue;
        }
        peak = std::max(peak, std::fabs(v));
        squares += double(v) * v;
      }
      EXPECT_GT(nans, 0u);
      EXPECT_EQ(s.nanSamples[std::size_t(c)], nans) << channels << " channels, " << c;
      EXPECT_EQ(s.peak[std::size_t(c)], peak) << channels << " channels, " << c;
      EXPECT_EQ(s.rms[std::size_t(c)], std::sqrt(squares / double(wav.frames() - nans)))
          << channels << " channels, " << c;
    }
  }
}

// Every layout the writer makes is one that sox reads without a warning, and the bytes say
// what the format's rules ask for.
TEST(WavHeaders, EveryLayoutReadsWithoutAWarning) {
  // What each layout's header must contain: the size of its fmt chunk, whether it uses the
  // extensible form and whether it has a fact chunk.
  struct Case {
    SampleFormat format;
    int channels;
    uint32_t fmtSize;
    bool extensible;
    bool fact;
  };
  // PCM with one or two channels takes the plain 16-byte form and more channels the 40-byte
  // extensible one. Float takes 18 bytes and a fact chunk for each channel count here.
  const Case cases[] = {
      {SampleFormat::Pcm16, 1, 16, false, false},  {SampleFormat::Pcm16, 2, 16, false, false},
      {SampleFormat::Pcm24, 2, 16, false, false},  {SampleFormat::Pcm16, 3, 40, true, false},
      {SampleFormat::Pcm24, 8, 40, true, false},   {SampleFormat::Float32, 1, 18, false, true},
      {SampleFormat::Float32, 2, 18, false, true}, {SampleFormat::Float32, 6, 18, false, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string name =
        "h" + std::to_string(bitsOf(c.format)) + "_" + std::to_string(c.channels) + ".wav";
    const std::size_t frames = 777;  // odd: the data chunk of 24-bit mono ends on an odd byte
    // One value per channel and frame, interleaved, whereas write takes and returns a number of
    // frames.
    std::vector<float> in(frames * std::size_t(c.channels));
    for (std::size_t k = 0; k < in.size(); ++k)
      in[k] = float(std::sin(double(k) * 0.01)) * 0.5f;
    WavWriter w;
    ASSERT_TRUE(w.open(dir.file(name), c.channels, 48000, c.format));
    ASSERT_EQ(w.write(in.data(), frames), frames);
    ASSERT_TRUE(w.finish());
    const std::string bytes = test::readFile(dir.file(name));
    auto wav = test::parseWav(bytes);
    ASSERT_TRUE(wav.valid) << name;
    EXPECT_EQ(wav.fmtSize, c.fmtSize) << name;
    EXPECT_EQ(wav.extensible, c.extensible) << name;
    // The parser is expected to give 1 for the extensible layouts as well, so what is compared is
    // the sample type and not the extensible tag.
    EXPECT_EQ(wav.format, c.format == SampleFormat::Float32 ? 3 : 1) << name;
    EXPECT_EQ(wav.hasFact, c.fact) << name;
    if (c.fact) EXPECT_EQ(wav.factFrames, frames) << name;
    if (c.extensible) {
      // The RIFF header takes 12 bytes, the fmt chunk's own header 8 and the basic fields 16, so
      // the extension starts at byte 36.
      const std::size_t ext = 20 + 16;  // after the basic fmt fields
      EXPECT_EQ(test::le16(bytes, ext), 22) << name;
      EXPECT_EQ(test::le16(bytes, ext + 2), bitsOf(c.format)) << name;
      // The offset of 10 passes the extension size, the valid bits, the channel mask and the
      // two-byte format code: 2 + 2 + 4 + 2. The explicit length of 14 is needed because the
      // expected bytes contain zeros, which would end a plain C string.
      EXPECT_EQ(bytes.substr(ext + 10, 14),
                std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
    }
    // The RIFF size leaves out the first 8 bytes of the file, the tag and the size field itself.
    EXPECT_EQ(wav.riffSize + 8, bytes.size()) << name;
    EXPECT_EQ(wav.frames(), frames) << name;
    // sox can warn about a header and still exit with 0, so its messages are searched as well. The
    // null output makes it read the samples without writing a file.
    auto r = test::run({"sox", "-V3", dir.file(name), "-n", "stat"}, {}, dir);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("WARN"), std::string::npos) << name << "\n" << r.err;
  }
}

// A patch that is no file of commands is refused with a message that says so, and reading it
// never takes more than a line's memory.
TEST_F(OfflineRender, PatchesThatAreNoFilesOfCommandsAreRefusedClearly) {
  // The length of 17 carries the string past its NUL: 14 characters of command, the NUL, "x" and
  // the newline. Without it the text would stop before the byte under test.
  test::writeFile(dir.file("nul.vek"), kSilentPatch + std::string("_newobj=s_rate\0x\n", 17));
  std::filesystem::create_directory(dir.file("folder.vek"));
  struct Case {
    std::string patch;
    std::string message;
  };
  // /dev/zero has neither an end nor a newline, so the reader must refuse at a NUL it meets inside
  // a line; waiting for the complete line would go on until memory ran out.
  const Case cases[] = {
      {dir.file("folder.vek"), "is a directory"},
      {"/dev/zero", "holds a NUL byte"},
      {dir.file("nul.vek"), "holds a NUL byte"},
      {dir.file("missing.vek"), "cannot read the patch"},
  };
  for (const Case& c : cases) {
    auto r = render(dir, c.patch, dir.file("o.wav"));
    EXPECT_EQ(r.code, 1) << c.patch;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.patch << ": " << r.err;
  }
}

TEST_F(OfflineRender, AHugeCommentLineIsSkippedInALinesMemory) {
  // The resident size of the same render with a comment of one line, in KiB (sanitizer builds
  // have large ones), against that with a comment of 300 MB.
  auto residentKb = [&](const std::string& name, std::size_t commentMiB) {
    // The patch comes through a pipe, so 300 MiB of comment need no disk space.
    const std::string fifo = dir.file(name + ".vek");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    test::Child child(
        {test::engineBinary(), "--render", dir.file("o.wav"), "--seconds", "0.1", fifo}, {},
        dir.file(name + ".out"), dir.file(name + ".err"));
    // Opening a pipe for writing blocks until the engine opens it for reading, and writes block
    // while it is full, so the writer needs a thread beside the wait for the child.
    std::thread writer([&] {
      std::ofstream out(fifo, std::ios::binary);
      // The lines end in CR LF, and the second "#" opens the comment that the pieces below extend
      // without a newline.
      out << "# a long comment\r\n#";
      const std::string piece(1 << 20, 'x');
      for (std::size_t k = 0; k < commentMiB; ++k)
        out << piece;
      out << "\r\n" << kSilentPatch;
    });
    const int code = child.wait(120000);
    writer.join();
    EXPECT_EQ(code, 0) << test::readFile(dir.file(name + ".err"));
    // 0.1 seconds at 44100 Hz are 4410 frames: the commands after the comment were still read and
    // run.
    EXPECT_NE(test::readFile(dir.file(name + ".out")).find("4410 frames"), std::string::npos);
    return child.maxResidentKb();
  };
  const long small = residentKb("small", 1);
  const long huge = residentKb("huge", 300);
  // Holding the long line would add about 300 MiB; 50 MiB of difference leaves room for ordinary
  // variation between two runs.
  EXPECT_LT(huge - small, 50 * 1024) << small << " KiB against " << huge << " KiB";
}

// A pipe or standard output gets the WAV as a stream: one header whose data size says
// "unknown" (as sox writes it), then the samples; the summary goes to stderr.
TEST_F(OfflineRender, StandardOutputAndPipesGetAStreamedWav) {
  const std::string sine = std::string(VEK_SOURCE_DIR) + "/examples/sine.vek";
  // The same render goes out by two routes: "-" writes to standard output, which is redirected
  // into the pipe, while the other opens the pipe by its path.
  for (const std::string output : {"-", "named-pipe"}) {
    const std::string fifo = dir.file("stream-" + output + ".wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open while the children start, so that neither blocks in opening its end before it
    // runs (which would hold the spawning thread too), and until the engine is done, so that
    // sox cannot see the end before the engine has opened the pipe by its name.
    const int hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    // The engine writes into the pipe, sox reads from it: no shell between them.
    test::Child sox({"sox", "-V3", "-t", "wav", "-", dir.file("copy.wav")}, {}, dir.file("sox.out"),
                    dir.file("sox.err"), fifo);
    test::Child engine(
        {test::engineBinary(), "--render", output == "-" ? "-" : fifo, "--seconds", "1.5", sine},
        {}, output == "-" ? fifo : dir.file("engine.out"), dir.file("engine.err"));
    // The order matters: the engine ends first, then the held descriptor is closed, then sox is
    // waited for. While that descriptor is open the pipe still has a writer, and sox would wait
    // for more input.
    EXPECT_EQ(engine.wait(60000), 0) << test::readFile(dir.file("engine.err"));
    ::close(hold);
    EXPECT_EQ(sox.wait(60000), 0) << test::readFile(dir.file("sox.err"));
    const std::string soxErr = test::readFile(dir.file("sox.err"));
    EXPECT_EQ(soxErr.find("WARN"), std::string::npos) << output << "\n" << soxErr;
    const std::string engineErr = test::readFile(dir.file("engine.err"));
    if (output == "-")
      EXPECT_NE(engineErr.find("-: 66150 frames at 44100 Hz;"), std::string::npos) << engineErr;
    auto copy = readWav(dir.file("copy.wav"));
    // 1.5 seconds at 44100 Hz are 66150 frames. sox must find the end by the pipe closing, as the
    // header does not tell it.
    EXPECT_EQ(copy.frames(), 66150u) << output;
    EXPECT_NEAR(toneLevel(copy, 440), 0.5, 0.01);
  }

  // The bytes of a stream, read from the pipe.
  const std::string fifo = dir.file("bytes.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  // The reader runs beside the render because the pipe holds far less than the 352800 bytes of
  // samples; without it the engine would block.
  std::thread reader([&] { bytes = test::readFile(fifo); });
  auto r = test::run({test::engineBinary(), "--render", fifo, "--seconds", "1", sine}, {}, dir);
  reader.join();
  ASSERT_EQ(r.code, 0) << r.err;
  auto wav = test::parseWav(bytes);
  ASSERT_TRUE(wav.valid);
  // The three size fields agree on the same placeholder length: the RIFF size adds the header
  // without its first 8 bytes, and the fact chunk divides by the 8 bytes of a stereo float frame.
  EXPECT_EQ(wav.dataSize, WavWriter::kStreamDataBytes);
  EXPECT_EQ(wav.riffSize, wav.headerBytes - 8 + WavWriter::kStreamDataBytes);
  EXPECT_EQ(wav.factFrames, WavWriter::kStreamDataBytes / 8);
  // The real length is that of the header and one second of samples, whatever the header
  // announces.
  EXPECT_EQ(bytes.size(), wav.headerBytes + 44100 * 8);
}

// Past a file size limit the render ends with the writer's error and a valid file of what
// fitted, as on a full disk, instead of being killed by SIGXFSZ.
TEST_F(OfflineRender, AFileSizeLimitEndsTheRenderAsAFullDiskDoes) {
  const std::string sine = std::string(VEK_SOURCE_DIR) + "/examples/sine.vek";
  // The whole render would need 10 * 44100 * 4 = 1764000 bytes, so the limit of 300000 is reached
  // after about 1.7 seconds of audio.
  auto r = test::run({"prlimit", "--fsize=300000", test::engineBinary(), "--render",
                      dir.file("big.wav"), "--seconds", "10", "--bits", "16", sine},
                     {}, dir);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  auto wav = readWav(dir.file("big.wav"));
  ASSERT_TRUE(wav.valid);
  // After the failed write the header must describe exactly what is in the file.
  EXPECT_EQ(wav.headerBytes + wav.dataSize, wav.fileSize);
  EXPECT_GT(wav.dataSize, 200000u);
  // A stereo 16-bit frame is 4 bytes, so a write cut short by the limit must not leave part of a
  // frame in the data.
  EXPECT_EQ(wav.dataSize % 4, 0u);
}

// On a terminal a long render shows one line of progress, rewritten in place; elsewhere it
// prints nothing but its summary.
TEST_F(OfflineRender, ProgressGoesToATerminalOnly) {
  // A pseudo-terminal stands in for the user's: a render opens the slave side by name as its
  // stderr, and the test reads what it prints from the master side.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string terminal = ttyname(slave);
  test::writeFile(dir.file("p.vek"), kSilentPatch);
  // Pipes without a reader's end of the render: a stream has no size limit, so the renders go
  // on until they are ended.
  std::vector<std::thread> drains;
  std::vector<std::unique_ptr<test::Child>> renders;
  // Two like renders that differ in where stderr goes: the first to the terminal, the second to a
  // plain file.
  for (const std::string err : {terminal, dir.file("file.err")}) {
    const std::string fifo = dir.file("drain" + std::to_string(renders.size()) + ".wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The name is captured by value because the thread outlives this turn of the loop.
    drains.emplace_back([fifo] {
      std::ifstream in(fifo, std::ios::binary);
      char chunk[65536];
      // A short last chunk makes read fail though it delivered bytes, so gcount keeps the loop
      // going until the writer has closed the pipe.
      while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      }
    });
    renders.push_back(std::make_unique<test::Child>(
        std::vector<std::string>{test::engineBinary(), "--render", fifo, "--seconds", "1000000",
                                 dir.file("p.vek")},
        std::vector<std::string>{}, dir.file("render.out"), err));
  }
  std::string seen;
  const bool shown = test::eventually(
      [&] {
        pollfd p{master, POLLIN, 0};
        char chunk[4096];
        // A timeout of 0 takes what is waiting and returns, so a quiet terminal cannot block the
        // polling.
        while (::poll(&p, 1, 0) > 0) {
          ssize_t n = ::read(master, chunk, sizeof chunk);
          if (n <= 0) break;
          seen.append(chunk, std::size_t(n));
        }
        // Waits for a carriage return after the word, which shows a progress line that was
        // completed or begun again. Without the word the inner find gives npos, and the outer
        // search finds nothing either.
        return seen.find("\r", seen.find("rendered")) != std::string::npos;
      },
      60000);
  // Gives the render with the file more time in which unwanted progress would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (auto& child : renders) {
    // Still running means that the empty file is due to silence about progress and not to a render
    // that ended early.
    EXPECT_TRUE(child->running());
    child->signal(SIGKILL);
    child->wait(10000);
  }
  // The drains end once the killed renders' write ends are closed, so they can be joined only
  // after the kills.
  for (auto& t : drains)
    t.join();
  ::close(master);
  ::close(slave);
  EXPECT_TRUE(shown) << seen;
  EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;  // one line, rewritten
  EXPECT_NE(seen.find("rendered "), std::string::npos);
  EXPECT_EQ(test::readFile(dir.file("file.err")), "");
}

// --- Time in a render --------------------------------------------------------------------------

// The samples of channel 1 of a rendered float WAV.
std::vector<float> firstChannel(const WavFile& wav) {
  std::vector<float> out;
  for (std::size_t f = 0; f < wav.frames(); ++f)
    out.push_back(wav.samples[f * std::size_t(wav.channels)]);
  return out;
}

// timer (id 0) steps kline (id 1, "0, 5, 1, 5, 0": up to 1 in 5 s), whose value reaches
// audioOut through upsamp (id 2): each trigger after the first moves it one block's time on.
std::string steppedKline(float periodMs) {
  return "_newobj=timer\n_newobj=kline\n_newobj=upsamp\n_newobj=audioOut\n"
         "1,text:0, 5, 1, 5, 0\n_newwire=0,40,1,21\n_newwire=1,40,2,20\n_newwire=2,30,3,10\n"
         "_kon=0," +
         valueBits(periodMs) + ",0\n_kon=1," + valueBits(1) + ",0\n";
}

// Inserts `count` lines that change nothing after the first line and at the end.
std::string padded(const std::string& patch, int count) {
  std::string pad;
  for (int k = 0; k < count; ++k)
    pad += k % 2 ? "_xdversion\n" : "# a comment\n";
  const std::size_t firstEnd = patch.find('\n') + 1;
  return patch.substr(0, firstEnd) + pad + patch.substr(firstEnd) + pad;
}

// A render's time is the count of frames rendered: a timer ticks by it, however fast the
// machine renders, and polls happen once a block, never while the patch file is read. A file
// reopened at its end (by a helper thread live) is open at the next block, as on an ideal
// machine. Each patch renders to the same bytes twice, and with lines that change nothing.
TEST_F(OfflineRender, TimeIsTheFramesRenderedWhateverTheMachineAndThePatchLayout) {
  // 919 frames of 0.25, then the end: with end mode 1 the file plays again after one block
  // of silence (at 512 frames a block, a gap of 617 frames).
  // With end mode 2 the next name plays after that block, and the list's end is silence.
  for (auto [name, level, frames] : {std::tuple{"short.wav", 0.25f, 919}, {"next.wav", 0.5f, 700}}) {
    WavWriter w;
    ASSERT_TRUE(w.open(dir.file(name), 1, 44100, SampleFormat::Pcm16));
    const std::vector<float> samples(std::size_t(frames), level);
    ASSERT_EQ(w.write(samples.data(), std::size_t(frames)), std::size_t(frames));
    ASSERT_TRUE(w.finish());
  }
  auto player = [&](int endMode) {
    return "_newobj=audioFromDisk\n_newobj=audioOut\n0,text:" + dir.file("short.wav") +
           "\n0,text:" + dir.file("next.wav") + "\n_newwire=0,30,1,10\n_kon=0," +
           valueBits(float(endMode)) + ",1\n_kon=0," + valueBits(1) + ",0\n";
  };
  struct Case {
    std::string name;
    std::string patch;
    std::function<void(const std::vector<float>&)> check;
  };
  const float step = 512.0f / 44100.0f / 5.0f;  // the kline's move per trigger
  const Case cases[] = {
      {"timer-100ms", steppedKline(100),
       [&](const std::vector<float>& out) {
         // A tick at every 100 ms: the first at frame 4410 starts the kline, which moves on at
         // each later one.
         for (std::size_t block = 0; (block + 1) * 512 <= out.size(); ++block) {
           const int ticks = int(block * 512 * 1000 / 44100 / 100);
           EXPECT_NEAR(out[block * 512 + 511], float(std::max(ticks - 1, 0)) * step, 1e-5) << block;
         }
       }},
      {"timer-0ms", steppedKline(0),
       [&](const std::vector<float>& out) {
         // One tick a block, the first before the first block: none while the file is read.
         for (std::size_t block = 0; (block + 1) * 512 <= out.size(); ++block)
           EXPECT_NEAR(out[block * 512 + 511], float(block) * step, 1e-5) << block;
       }},
      {"end-mode-1", player(1),
       [&](const std::vector<float>& out) {
         const float level = out[0];  // 0.25 in 16 bits
         EXPECT_NEAR(level, 0.25f, 1e-4);
         for (std::size_t f = 0; f < out.size(); ++f) {
           const bool playing = f % 1536 < 919;
           ASSERT_EQ(out[f], playing ? level : 0.0f) << f;
         }
       }},
      {"end-mode-2", player(2),
       [&](const std::vector<float>& out) {
         EXPECT_NEAR(out[0], 0.25f, 1e-4);
         EXPECT_NEAR(out[1536], 0.5f, 1e-4);
         for (std::size_t f = 0; f < out.size(); ++f) {
           const float expected = f < 919 ? out[0] : f >= 1536 && f < 2236 ? out[1536] : 0.0f;
           ASSERT_EQ(out[f], expected) << f;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(dir.file(c.name + ".vek"), c.patch);
    test::writeFile(dir.file(c.name + "-padded.vek"), padded(c.patch, 300));
    std::string first;
    for (const std::string& run : {"a", "b", "padded"}) {
      const std::string patch = dir.file(c.name + (run == "padded" ? "-padded" : "") + ".vek");
      const std::string out = dir.file(c.name + "-" + run + ".wav");
      auto r = render(dir, patch, out);
      ASSERT_EQ(r.code, 0) << r.err;
      const std::string bytes = test::readFile(out);
      if (first.empty()) {
        first = bytes;
        c.check(firstChannel(readWav(out)));
      } else {
        EXPECT_TRUE(bytes == first) << run << " differs";
      }
    }
  }
}

TEST_F(OfflineRender, ATimerOfAHundredMillisecondsTicksAHundredTimesInTenSeconds) {
  // Blocks of 10 ms: the ticks at 100, 200, ... 10000 ms reach the blocks that begin then; the
  // render's last block begins at 10000 ms.
  test::writeFile(dir.file("ticks.vek"), steppedKline(100));
  auto r = render(dir, dir.file("ticks.vek"), dir.file("ticks.wav"),
                  {"--block", "441", "--seconds", "10.01"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<float> out = firstChannel(readWav(dir.file("ticks.wav")));
  ASSERT_EQ(out.size(), 441441u);
  const float step = 0.01f / 5.0f;
  int ticks = 0;
  for (std::size_t block = 0; block < 1001; ++block) {
    if (block > 0 && block % 10 == 0) ++ticks;
    ASSERT_NEAR(out[block * 441 + 440], float(std::max(ticks - 1, 0)) * step, 1e-5) << block;
  }
  EXPECT_EQ(ticks, 100);
  EXPECT_NEAR(out.back(), 99 * step, 1e-5);
}

// A patch that reads its sound file by URL renders as it does with the local file: the render
// waits for each download its patch starts. A download that fails or does not end in time stops
// the render with what went wrong.
TEST_F(OfflineRender, APatchThatReadsSoundFilesByUrlWaitsForTheirDownloads) {
  ASSERT_EQ(test::run({"sox", "-r", "44100", "-n", "-r", "44100", "-c", "1", "-b", "16",
                       dir.file("tone.wav"), "synth", "2", "sine", "330", "vol", "0.5"},
                      {}, dir)
                .code,
            0);
  net::PeerProcess server({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                           "127.0.0.1", "--directory", dir.path().string()});
  const std::string announced = server.readUntil("\n", 5000);
  const std::size_t at = announced.find(" port ");
  ASSERT_NE(at, std::string::npos) << announced;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(std::atoi(announced.c_str() + at + 6)) + "/";
  auto player = [&](const std::string& name) {
    return "_newobj=audioFromDisk\n_newobj=audioOut\n0,text:" + name +
           "\n_newwire=0,30,1,10\n_kon=0," + valueBits(1) + ",0\n";
  };
  test::writeFile(dir.file("local.vek"), player(dir.file("tone.wav")));
  test::writeFile(dir.file("url.vek"), player(base + "tone.wav"));
  test::writeFile(dir.file("missing.vek"), player(base + "missing.wav"));
  auto r = render(dir, dir.file("local.vek"), dir.file("local.wav"));
  ASSERT_EQ(r.code, 0) << r.err;
  r = render(dir, dir.file("url.vek"), dir.file("url.wav"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NEAR(toneLevel(readWav(dir.file("url.wav")), 330), 0.5, 0.02);
  EXPECT_TRUE(test::readFile(dir.file("url.wav")) == test::readFile(dir.file("local.wav")));

  r = render(dir, dir.file("missing.vek"), dir.file("missing.wav"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("missing.vek:5: _Vek had a problem downloading " + base +
                       "missing.wav: HTTP/1.0 404"),
            std::string::npos)
      << r.err;

  // A peer that takes the connection and never answers: the download's own time limit ends it,
  // and with it the render.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string stalled =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never.wav";
  test::writeFile(dir.file("stalled.vek"), player(stalled));
  r = test::run({test::engineBinary(), "--render", dir.file("stalled.wav"), "--seconds", "0.1",
                 dir.file("stalled.vek")},
                {"VEK_DOWNLOAD_TIME=1"}, dir);
  ::close(silent);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("stalled.vek:5: _Vek had a problem downloading " + stalled +
                       ": over the download time limit of 1 s"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vek::test
