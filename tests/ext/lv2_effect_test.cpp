// LV2 plug-ins from Debian's packages (mda-lv2, x42-plugins, swh-lv2) as patch objects, compared
// with lilv's own lv2apply on files made with sox.
#include "ext/lv2_effect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/numeric.h"
#include "ext/plugin_loader.h"
#include "host/object_library.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/engine_process.h"
#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

// One rate for the engine, the generated files and the sines, so the engine's samples can be
// compared one by one with lv2apply's and times convert with the same factor.
constexpr int kRate = 48000;
using Channels = std::vector<std::vector<float>>;
using Controls = std::vector<std::pair<std::string, float>>;

bool lv2PeersPresent() {
  return programPresent("/usr/bin/lv2apply") && programPresent("/usr/bin/sox");
}

// A value as "get" answers it.
std::string asGot(float v) {
  // The leading space and the six significant digits are part of the answer, so tests can compare
  // whole strings.
  char text[32];
  std::snprintf(text, sizeof text, " %.6g", double(v));
  return text;
}

// The buffer carries the question in and the answer out. A refusal to answer and an empty answer
// both come back as "", so a test that expects "" accepts either.
std::string askObject(PatchObject& o, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  return o.conversate(buffer) ? buffer : "";
}

std::string portInfo(PatchObject& o, int kind, int index) {
  // Zeroed first, so a port for which nothing is written reads as an empty string.
  char buffer[kObjectTextCapacity] = {};
  o.info(buffer, kind, index);
  return buffer;
}

// A WAV file's samples by channel, through sox.
Channels readWav(const TempDir& dir, const std::string& wav, int channels) {
  const std::string raw = dir.file("read.raw");
  // The checks in these helpers are EXPECT and not ASSERT, because ASSERT returns without a value
  // and does not compile in a function that returns one.
  EXPECT_EQ(runQuietly({"/usr/bin/sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", raw}),
            0);
  return readFrames(raw, channels);
}

// Two sweeps and a burst of square wave at 48 kHz, as a float WAV made by sox.
std::string makeInput(const TempDir& dir, int channels) {
  const std::string wav = dir.file("in.wav");
  std::vector<std::string> argv = {"/usr/bin/sox", "-n", "-r", std::to_string(kRate), "-c",
                                   std::to_string(channels), "-b", "32", "-e", "floating-point",
                                   wav, "synth", "0.4", "sine", "60-6000"};
  // One channel gets the sine sweep alone; a further channel gets a square sweep, so that swapped
  // or mixed channels show up in the comparison.
  if (channels > 1) argv.insert(argv.end(), {"square", "220-880"});
  // 12 dB down is about a quarter of full scale, which leaves headroom for plug-ins that amplify.
  argv.insert(argv.end(), {"gain", "-12"});
  EXPECT_EQ(runQuietly(argv), 0);
  return wav;
}

Channels runLv2Apply(const TempDir& dir, const std::string& input, const std::string& uri,
                     const Controls& controls, int channels) {
  const std::string out = dir.file("lv2apply.wav");
  std::vector<std::string> argv = {"/usr/bin/lv2apply", "-i", input, "-o", out};
  // Each control goes in by its symbol, the same key the test hands to parameterOf, so both sides
  // set the same port whatever its index. The plug-in's URI has to follow the options.
  for (const auto& [symbol, value] : controls)
    argv.insert(argv.end(), {"-c", symbol, std::to_string(value)});
  argv.push_back(uri);
  EXPECT_EQ(runQuietly(argv), 0) << uri;
  return readWav(dir, out, channels);
}

// The rate is set before a test makes its first object, so each plug-in is made for 48 kHz. With
// the threads detached, tests call process themselves and nothing else computes blocks in between.
class Lv2Effects : public ::testing::Test {
 protected:
  Lv2Effects() {
    installPlugins(builtInObjects());
    engine.detachThreads();
    engine.setsamplerate(kRate);
  }

  // Gives nullptr when no object was made or when it is not an Lv2Effect, so callers assert on the
  // result before use. The id comes back through the reference, and the object belongs to the
  // engine until deleteObject.
  Lv2Effect* make(const std::string& uri, ObjectId& id) {
#ifdef __SANITIZE_ADDRESS__
    // x42's equaliser keeps a few buffers of each instance for good (lilv alone shows it); they
    // are not the host's to free.
    std::optional<__lsan::ScopedDisabler> ignored;
    // The optional keeps the leak checker off until this function returns, which covers
    // createObject; for other URIs it stays empty and their leaks are still reported.
    if (uri.find("fil4") != std::string::npos) ignored.emplace();
#endif
    id = engine.createObject("lv2:" + uri);
    return dynamic_cast<Lv2Effect*>(engine.object(id));
  }

  // `input` through the object in blocks of its block size; as long as the input.
  static Channels run(PatchObject& e, const Channels& input, std::size_t frames) {
    // The object's own block size is used, so a test has to call setbuffersize before it makes the
    // object. The plug-in's state carries over from one call of run to the next.
    const std::size_t n = std::size_t(e.blockSize);
    Channels in(std::size_t(e.audioInCount), std::vector<float>(n));
    Channels out(std::size_t(e.audioOutCount), std::vector<float>(n));
    Channels heard(out.size());
    std::vector<float*> ins, outs;
    for (auto& b : in)
      ins.push_back(b.data());
    for (auto& b : out)
      outs.push_back(b.data());
    // The last block is filled up with zeros and the surplus cut off afterwards: 19200 frames at a
    // block size of 1000 take 20 blocks, the last with 200 samples and 800 zeros, and the 20000
    // samples heard are cut back to 19200.
    for (std::size_t at = 0; at < frames; at += n) {
      for (std::size_t c = 0; c < in.size(); ++c)
        for (std::size_t k = 0; k < n; ++k)
          in[c][k] = c < input.size() && at + k < input[c].size() ? input[c][at + k] : 0.0f;
      e.process(ins.data(), outs.data());
      for (std::size_t o = 0; o < out.size(); ++o)
        heard[o].insert(heard[o].end(), out[o].begin(), out[o].end());
    }
    for (auto& h : heard)
      h.resize(frames);
    return heard;
  }

  Engine engine{builtInObjects()};
};

struct PeerCase {
  const char* uri;
  int channels;
  Controls controls;
};

// Each plug-in is run once through lv2apply and then through a fresh object at every block size.
// All sizes are held against the same reference, so a result that depends on the block size fails
// too.
TEST_F(Lv2Effects, GiveTheSamplesOfLv2ApplyAtEveryBlockSize) {
  if (!lv2PeersPresent()) GTEST_SKIP() << "no lv2apply or sox";
  const std::vector<PeerCase> cases = {
      {"http://drobilla.net/plugins/mda/Overdrive", 2, {{"drive", 0.7f}, {"muffle", 0.3f}}},
      {"http://drobilla.net/plugins/mda/Delay", 2,
       {{"l_delay", 0.05f}, {"r_delay", 0.02f}, {"feedback", 0.6f}, {"fx_mix", 0.5f}}},
      {"http://plugin.org.uk/swh-plugins/foverdrive", 1, {{"drive", 2.2f}}},
      // A cutoff in units of the sample rate: the plug-in's range scales with it.
      {"http://plugin.org.uk/swh-plugins/buttlow_iir", 1, {{"cutoff", 1200}, {"resonance", 1.2f}}},
  };
  TempDir dir;
  for (const PeerCase& c : cases) {
    const std::string wav = makeInput(dir, c.channels);
    const Channels input = readWav(dir, wav, c.channels);
    // Guards against an empty or cut input file, with which the comparison would pass without
    // testing much; 0.4 seconds should give about 19200 samples.
    ASSERT_GT(input[0].size(), 10000u);
    const Channels expected = runLv2Apply(dir, wav, c.uri, c.controls, c.channels);
    ASSERT_EQ(expected.size(), std::size_t(c.channels));
    ASSERT_EQ(expected[0].size(), input[0].size()) << c.uri;
    for (int block : {64, 512, 1000}) {
      engine.setbuffersize(block);
      ObjectId id;
      Lv2Effect* e = make(c.uri, id);
      ASSERT_NE(e, nullptr) << c.uri;
      ASSERT_EQ(e->audioInCount, c.channels);
      for (const auto& [symbol, value] : c.controls) {
        const int k = e->parameterOf(symbol);
        ASSERT_GE(k, 0) << symbol;
        // The parameter's index serves directly as the control input, which holds for these
        // plug-ins because each of their parameters has an input of its own.
        e->kin(value, k);
      }
      const Channels heard = run(*e, input, input[0].size());
      double worst = 0, level = 0;
      for (int ch = 0; ch < c.channels; ++ch)
        for (std::size_t k = 0; k < input[0].size(); ++k) {
          worst = std::max(worst, std::fabs(double(heard[ch][k]) - expected[ch][k]));
          level = std::max(level, std::fabs(double(expected[ch][k])));
        }
      // Two silent outputs would agree perfectly, so the reference has to contain a signal.
      EXPECT_GT(level, 0.01) << c.uri;
      // The tolerance is absolute up to a peak of 1 and relative above it: a peak of 0.25 allows
      // 1e-5, a peak of 2 allows 2e-5.
      EXPECT_LE(worst, 1e-5 * std::max(1.0, level)) << c.uri << " at " << block;
      engine.deleteObject(id);
    }
  }
}

// Level from sample `from` to the end, so that a filter's settling can be left out; `from` must
// lie before the end. The tiny addend keeps the logarithm finite: pure silence gives -300 dB, and
// a sine of amplitude 0.1 about -23 dB.
double rmsDb(const std::vector<float>& x, std::size_t from) {
  double e = 0;
  for (std::size_t k = from; k < x.size(); ++k)
    e += double(x[k]) * x[k];
  return 10 * std::log10(e / double(x.size() - from) + 1e-30);
}

std::vector<float> sine(double hz, std::size_t n, float amplitude = 0.1f) {
  std::vector<float> s(n);
  for (std::size_t k = 0; k < n; ++k)
    s[k] = amplitude * float(std::sin(2 * M_PI * hz * double(k) / kRate));
  return s;
}

// x42's parametric EQ needs the URID map and has atom ports, which lv2apply does not connect:
// its bands are measured instead, at each block size.
TEST_F(Lv2Effects, TheX42EqualiserBoostsItsBandAndLeavesTheRest) {
  constexpr const char* kFil4 = "http://gareus.org/oss/lv2/fil4#mono";
  const std::size_t n = kRate;
  for (int block : {64, 512, 1000}) {
    engine.setbuffersize(block);
    ObjectId id;
    Lv2Effect* e = make(kFil4, id);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->controlLayout().indexed);  // 34 parameters: a number and a value input
    EXPECT_EQ(e->controlInCount, 2);
    EXPECT_EQ(e->audioInCount, 1);
    EXPECT_GE(e->controlOutCount, 1);  // the peak meter
    const int gain3 = e->parameterOf("gain3"), freq3 = e->parameterOf("freq3");
    ASSERT_GE(gain3, 0);
    // With indexed inputs a parameter takes two steps: its number on input 0, then its value on
    // input 1. The order matters, because input 1 acts on the parameter chosen last.
    e->kin(float(freq3), 0);
    e->kin(1000, 1);
    e->kin(float(gain3), 0);
    e->kin(12, 1);
    // Gain is the output's level less the input's, over the second half only, when the filter has
    // settled. That half is 24000 samples, 500 whole periods of 1000 Hz or 30 of 60 Hz, so no
    // partial period skews the level. A boost of 12 dB is about a factor of 4.
    const double boosted = rmsDb(run(*e, {sine(1000, n)}, n)[0], n / 2) - rmsDb(sine(1000, n), n / 2);
    // The same instance goes on with another tone; what still rings from the first falls into the
    // half that is not measured.
    const double away = rmsDb(run(*e, {sine(60, n)}, n)[0], n / 2) - rmsDb(sine(60, n), n / 2);
    EXPECT_NEAR(boosted, 12, 0.5) << block;
    EXPECT_NEAR(away, 0, 0.5) << block;
    engine.deleteObject(id);
  }
}

TEST_F(Lv2Effects, AnInstrumentSoundsOnlyAfterANoteOnAtItsNoteInput) {
  ObjectId id;
  engine.setbuffersize(256);
  Lv2Effect* e = make("http://drobilla.net/plugins/mda/EPiano", id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->audioInCount, 0);
  EXPECT_EQ(e->audioOutCount, 2);
  ASSERT_GE(e->noteInput(), 0);
  // The note input comes after the inputs for parameters, so it does not shift their numbers.
  EXPECT_EQ(e->noteInput(), e->controlInCount - 1);
  EXPECT_EQ(portInfo(*e, kControlInput, e->noteInput()),
            "MIDI message (status, data 1, data 2 packed lowest byte first)");
  const std::size_t n = 256 * 40;
  const Channels quiet = run(*e, {}, n);
  // rmsDb gives -300 for exact silence, so -200 admits no more than a vanishing residue.
  EXPECT_LT(rmsDb(quiet[0], 0), -200);
  // The message travels as the bits of the float, not as its numeric value. From the lowest byte
  // up: 0x90 is the status, 0x3C the note 60, 0x64 the velocity 100.
  e->kin(bitsToFloat(0x00643C90u), e->noteInput());  // note on, middle C, velocity 100
  const Channels playing = run(*e, {}, n);
  EXPECT_GT(rmsDb(playing[0], 0), -40);
  EXPECT_GT(rmsDb(playing[1], 0), -40);
  engine.deleteObject(id);
}

TEST_F(Lv2Effects, DescribeTheirPortsAndRefuseValuesOutsideTheirRanges) {
  ObjectId id;
  Lv2Effect* e = make("http://drobilla.net/plugins/mda/Overdrive", id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->controlInCount, 3);
  EXPECT_FALSE(e->controlLayout().indexed);
  EXPECT_EQ(portInfo(*e, kControlInput, 0), "Drive (0...1, default 0)");
  EXPECT_EQ(portInfo(*e, kControlInput, 2), "Output (0...1, default 0.5)");
  EXPECT_EQ(portInfo(*e, kAudioInput, 1), "Right In");
  EXPECT_EQ(portInfo(*e, kAudioOutput, 0), "Left Out");
  // NaN compares false with both ends of a range, so it is tried separately from values that are
  // merely too large or too small. The text counts inputs from 1, hence "2nd input" for index 1.
  for (float bad : {1.5f, -0.1f, NAN, INFINITY})
    EXPECT_EQ(failureText([&] { e->kin(bad, 1); }),
              "MDA Overdrive:: 2nd input (Muffle): values are in the range 0...1")
        << bad;
  e->kin(1.0f, 1);  // the ends belong to the range
  EXPECT_EQ(askObject(*e, "get  1"), " 1");
  char help[kObjectTextCapacity];
  e->help(help);
  EXPECT_TRUE(std::string(help).starts_with(
      "MDA Overdrive: an LV2 plug-in, http://drobilla.net/plugins/mda/Overdrive."))
      << help;
  engine.deleteObject(id);

  // A range given in units of the sample rate.
  Lv2Effect* low = make("http://plugin.org.uk/swh-plugins/buttlow_iir", id);
  ASSERT_NE(low, nullptr);
  // The limits shown are already scaled: 4.8 is 0.0001 and 21600 is 0.45 of the 48000 Hz rate, so
  // another rate would change this text.
  EXPECT_EQ(portInfo(*low, kControlInput, 0), "Cutoff Frequency (Hz) (4.8...21600, default 5403.6)");
  EXPECT_EQ(failureText([&] { low->kin(30000, 0); }),
            "GLAME Butterworth Lowpass:: 1st input (Cutoff Frequency (Hz)): values are in the "
            "range 4.8...21600");
  engine.deleteObject(id);

  // Many parameters: a number input and a value input in the chosen parameter's range.
  Lv2Effect* eq = make("http://gareus.org/oss/lv2/fil4#mono", id);
  ASSERT_NE(eq, nullptr);
  const int count = eq->parameterCount();
  EXPECT_EQ(portInfo(*eq, kControlInput, 0), "parameter number (0..." + std::to_string(count - 1) + ")");
  // Numbers run from 0 to count - 1, so count itself is the first one refused.
  EXPECT_EQ(failureText([&] { eq->kin(float(count), 0); }),
            "x42-eq - Parametric Equalizer Mono:: 1st input: parameter nr. " +
                std::to_string(count) +
                " does not exist. Select this object and press F1 to see a full list of "
                "parameters");
  eq->kin(float(eq->parameterOf("gain")), 0);
  // The range checked at the value input is that of the parameter just chosen, and the text names
  // that parameter.
  EXPECT_EQ(failureText([&] { eq->kin(20, 1); }),
            "x42-eq - Parametric Equalizer Mono:: 2nd input (Gain): values are in the range "
            "-18...18");
  // The refused 20 leaves the selection in place, so -6 still goes to the same parameter.
  eq->kin(-6, 1);
  EXPECT_EQ(eq->parameter(eq->parameterOf("gain")), -6);
  engine.deleteObject(id);
}

// Over generated control values: a value is taken exactly when it lies in the parameter's
// range, and the plug-in computes the same block in place (its outputs in its inputs'
// buffers) as apart.
TEST_F(Lv2Effects, TakeExactlyTheValuesInRangeAndComputeTheSameInPlace) {
  // A fixed seed makes a failing run repeatable. The unsigned product wraps round, and the top 24
  // bits divided by 2^24 give a number from 0 to just below 1, so an index scaled from it stays
  // below the parameter count.
  uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return double(seed >> 8) / double(1 << 24);
  };
  engine.setbuffersize(128);
  for (const char* uri : {"http://drobilla.net/plugins/mda/Overdrive",
                          "http://drobilla.net/plugins/mda/Delay",
                          "http://gareus.org/oss/lv2/fil4#stereo"}) {
    ObjectId a, b;
    Lv2Effect* apart = make(uri, a);
    Lv2Effect* inPlace = make(uri, b);
    ASSERT_NE(apart, nullptr);
    const ControlLayout& layout = apart->controlLayout();
    for (int trial = 0; trial < 200; ++trial) {
      const int k = int(next() * apart->parameterCount());
      const ParameterRule& rule = layout.parameters[std::size_t(k)];
      // The factor runs from -0.2 to just under 1.2, so values reach a fifth of the range beyond
      // either end: for 0...1, from -0.2 to almost 1.2. About five in seven fall inside.
      const float v = float(rule.low + (rule.high - rule.low) * (next() * 1.4 - 0.2));
      // Judged on the float after rounding, the very value that kin receives, so a value close to
      // an end is not classed differently here and in the object.
      const bool inside = v >= rule.low && v <= rule.high;
      // Both objects get the same values in the same order; otherwise their parameters would
      // differ and the comparison of their output below would mean nothing.
      for (Lv2Effect* e : {apart, inPlace}) {
        if (layout.indexed) e->kin(float(k), 0);
        const std::string refused = failureText([&] { e->kin(v, layout.indexed ? 1 : k); });
        EXPECT_EQ(refused.empty(), inside) << uri << " " << k << " " << v;
        if (!inside) {
          EXPECT_EQ(refused, rule.refusal);
        }
      }
    }
    const std::size_t n = 128;
    std::vector<std::vector<float>> in(2, std::vector<float>(n)), out(2, std::vector<float>(n)),
        shared(2, std::vector<float>(n));
    for (int block = 0; block < 30; ++block) {
      // `shared` has to be filled anew for each block, since the in-place run overwrites its input
      // with its output.
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < n; ++i)
          shared[c][i] = in[c][i] = float(next() - 0.5) * 0.5f;
      float* ins[] = {in[0].data(), in[1].data()};
      float* outs[] = {out[0].data(), out[1].data()};
      float* both[] = {shared[0].data(), shared[1].data()};
      apart->process(ins, outs);
      // The same pointers serve as inputs and outputs. The samples are then compared for equality
      // without a tolerance, over 30 blocks, so that differences in kept state show up as well.
      inPlace->process(both, both);
      for (int c = 0; c < apart->audioOutCount; ++c)
        ASSERT_EQ(shared[std::size_t(c)], out[std::size_t(c)]) << uri << " block " << block;
    }
    engine.deleteObject(a);
    engine.deleteObject(b);
  }
}

TEST_F(Lv2Effects, ALatencyThePluginReportsIsInItsDescription) {
  engine.setbuffersize(64);
  ObjectId id;
  Lv2Effect* e = make("http://plugin.org.uk/swh-plugins/artificialLatency", id);
  ASSERT_NE(e, nullptr);
  e->kin(10, e->parameterOf("delay"));  // milliseconds
  // A plug-in reports its latency through an output port that it writes while it runs, so one
  // block has to pass before the value can be read.
  run(*e, {}, 64);
  // 10 milliseconds at 48000 Hz are 480 samples, the number the help text must show.
  EXPECT_EQ(e->latency(), kRate / 100);
  char help[kObjectTextCapacity];
  e->help(help);
  EXPECT_NE(std::string(help).find(" Latency: 480 samples. "), std::string::npos) << help;
  EXPECT_EQ(e->controlOutCount, 1);
  EXPECT_EQ(portInfo(*e, kControlOutput, 0), "latency");
  engine.deleteObject(id);
}

// The answer to "D" is itself a "set" command, so sending it back must restore the state. The test
// goes back to the defaults and then forward to the moved values, and compares the dumps as text.
TEST_F(Lv2Effects, ADumpSentBackAsSetRestoresEveryParameter) {
  for (const char* uri : {"http://gareus.org/oss/lv2/fil4#mono", "http://drobilla.net/plugins/mda/JX10"}) {
    ObjectId id;
    Lv2Effect* e = make(uri, id);
    ASSERT_NE(e, nullptr);
    const std::string before = askObject(*e, "D");
    ASSERT_TRUE(before.starts_with("set ")) << before;
    const ControlLayout& layout = e->controlLayout();
    // Every parameter moved to another value in its range.
    for (int k = 0; k < e->parameterCount(); ++k) {
      const ParameterRule& rule = layout.parameters[std::size_t(k)];
      // A point 0.37 of the way up lies inside any finite range. With an infinite end the formula
      // would give infinity or NaN, so a plain 0.5 is used.
      const float v = std::isfinite(rule.low) && std::isfinite(rule.high)
                          ? rule.low + (rule.high - rule.low) * 0.37f
                          : 0.5f;
      if (layout.indexed) {
        e->kin(float(k), 0);
        e->kin(v, 1);
      } else {
        e->kin(v, k);
      }
    }
    const std::string moved = askObject(*e, "D");
    // If the dump had not changed, sending back the old one would prove nothing.
    EXPECT_NE(moved, before);
    EXPECT_EQ(askObject(*e, before), "");
    EXPECT_EQ(askObject(*e, "D"), before) << uri;
    EXPECT_EQ(askObject(*e, moved), "");
    EXPECT_EQ(askObject(*e, "D"), moved) << uri;
    // The count is one past the last parameter number, and asking for it gives no value.
    EXPECT_EQ(askObject(*e, "get  " + std::to_string(e->parameterCount())), "");
    // Values outside a range are taken at its nearest end.
    EXPECT_EQ(askObject(*e, "set 1e9 -1e9"), "");
    EXPECT_EQ(askObject(*e, "get  0"), asGot(layout.parameters[0].high));
    EXPECT_EQ(askObject(*e, "get  1"), asGot(layout.parameters[1].low));
    run(*e, {}, 2048);  // the restored values reach the plug-in
    engine.deleteObject(id);
  }
}

std::string testLv2Folder() {
  return std::string(VEK_BINARY_DIR) + "/tests/lv2";
}

TEST_F(Lv2Effects, AMissingPluginAndAnUnknownRequiredFeatureAreNamed) {
  // The variable holds for the whole process, so it is removed at the end; otherwise later tests
  // would look for the installed plug-ins in the test folder.
  setenv("LV2_PATH", testLv2Folder().c_str(), 1);
  EXPECT_EQ(failureText([&] { engine.createObject("lv2:urn:vek-test:nothing"); }),
            "Can't add new object: no LV2 plug-in urn:vek-test:nothing in the LV2 folders.");
  EXPECT_EQ(failureText([&] { engine.createObject("lv2:urn:vek-test:telepathic"); }),
            "Can't add new object: LV2 plug-in urn:vek-test:telepathic requires the feature "
            "urn:vek-test:telepathy, which Vek does not give.");
  // Only the folders of LV2_PATH are searched.
  EXPECT_FALSE(failureText([&] { engine.createObject("lv2:http://drobilla.net/plugins/mda/Overdrive"); })
                   .empty());
  ObjectId id;
  // A plug-in from the same folder loads, so the refusals above come from the plug-ins asked for
  // and not from an unreadable folder.
  ASSERT_NE(make("urn:vek-test:gain", id), nullptr);
  engine.deleteObject(id);
  unsetenv("LV2_PATH");
}

// Three folders each replace one part of a working bundle by a link: the bundle's folder, its
// library, or its data file. The rest is real, so each refusal can be put down to that link.
// LV2_PATH is changed before each creation and has to take effect at once.
TEST_F(Lv2Effects, FilesReachedThroughLinksOutOfTheFoldersAreRefused) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path bundle = fs::path(testLv2Folder()) / "vek-test.lv2";
  // A bundle that is a link to a folder elsewhere: not read at all.
  fs::create_directory(dir.path() / "linked");
  fs::create_directory_symlink(bundle, dir.path() / "linked" / "vek-test.lv2");
  // A bundle of its own whose library is a link to a file elsewhere.
  const fs::path own = dir.path() / "copied" / "vek-test.lv2";
  fs::create_directories(own);
  for (const char* ttl : {"manifest.ttl", "plugins.ttl"})
    fs::copy_file(bundle / ttl, own / ttl);
  fs::create_symlink(bundle / "vek_test_lv2.so", own / "vek_test_lv2.so");
  // A bundle whose data file is a link to a file elsewhere.
  const fs::path data = dir.path() / "data" / "vek-test.lv2";
  fs::create_directories(data);
  fs::copy_file(bundle / "manifest.ttl", data / "manifest.ttl");
  fs::copy_file(bundle / "vek_test_lv2.so", data / "vek_test_lv2.so");
  fs::create_symlink(bundle / "plugins.ttl", data / "plugins.ttl");
  setenv("LV2_PATH", (dir.path() / "data").c_str(), 1);
  const std::string refused = failureText([&] { engine.createObject("lv2:urn:vek-test:gain"); });
  EXPECT_TRUE(refused.ends_with("plugins.ttl is no regular file in the LV2 folders.")) << refused;
  setenv("LV2_PATH", (dir.path() / "linked").c_str(), 1);
  // A linked bundle is passed over as if it were absent, so the text is the one for an unknown
  // plug-in and names no file.
  EXPECT_EQ(failureText([&] { engine.createObject("lv2:urn:vek-test:gain"); }),
            "Can't add new object: no LV2 plug-in urn:vek-test:gain in the LV2 folders.");
  setenv("LV2_PATH", (dir.path() / "copied").c_str(), 1);
  // The plug-in's data can be read here, so it is found by its URI; the refusal comes at its
  // library and names both.
  const std::string text = failureText([&] { engine.createObject("lv2:urn:vek-test:gain"); });
  EXPECT_TRUE(text.starts_with("Can't add new object: LV2 plug-in urn:vek-test:gain: ")) << text;
  EXPECT_TRUE(text.ends_with("vek_test_lv2.so is no regular file in the LV2 folders.")) << text;
  unsetenv("LV2_PATH");
}

struct HeardControls {
  // Pairs of output number and value in the order sent. It is declared before the effect in each
  // test, so it is still there while the effect is destroyed.
  std::vector<std::pair<int, float>> sent;
};

TEST_F(Lv2Effects, AWorkerAnswersBeforeTheNextBlockInARenderAndControlOutputsAreSent) {
  setenv("LV2_PATH", testLv2Folder().c_str(), 1);
  HeardControls heard;
  // The effect is loaded without an engine, and the host's callback records what it sends. The
  // function that returns false makes the worker answer in step with the blocks; the next test
  // returns true and gets its answers from a thread.
  EffectHost host{&heard, 7,
                  [](void* user, int id, int output, float value) {
                    EXPECT_EQ(id, 7);
                    static_cast<HeardControls*>(user)->sent.emplace_back(output, value);
                  },
                  [](void*) { return false; }, nullptr};
  auto e = loadLv2Effect("urn:vek-test:worker", kRate, 64, host);
  unsetenv("LV2_PATH");
  ASSERT_EQ(e->controlOutCount, 1);
  run(*e, {}, 64 * 5);
  // Block k reads the answer to block k - 1: none yet (-1) in the first block.
  const std::vector<std::pair<int, float>> expected = {{0, -1}, {0, 1}, {0, 2}, {0, 3}, {0, 4}};
  EXPECT_EQ(heard.sent, expected);
}

TEST_F(Lv2Effects, AWorkerAnswersFromItsThreadWhileLive) {
  setenv("LV2_PATH", testLv2Folder().c_str(), 1);
  HeardControls heard;
  EffectHost host{&heard, 7,
                  [](void* user, int, int output, float value) {
                    static_cast<HeardControls*>(user)->sent.emplace_back(output, value);
                  },
                  [](void*) { return true; }, nullptr};
  auto e = loadLv2Effect("urn:vek-test:worker", kRate, 64, host);
  unsetenv("LV2_PATH");
  // Each block reads the latest answer that has come back, which only grows.
  float latest = -1;
  // How many blocks pass before an answer comes back depends on the machine, so the loop ends on
  // the value reached and gives up after 2000 blocks. The pause between blocks gives the worker's
  // thread time to run.
  for (int block = 0; block < 2000 && latest < 50; ++block) {
    run(*e, {}, 64);
    if (!heard.sent.empty()) latest = heard.sent.back().second;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GE(latest, 50);
  // Strictly greater, not equal: answers keep their order, and a block with no new answer must not
  // send the old value again.
  for (std::size_t k = 1; k < heard.sent.size(); ++k)
    EXPECT_GT(heard.sent[k].second, heard.sent[k - 1].second);
}

TEST_F(Lv2Effects, ComputeBlocksWithoutTouchingTheHeap) {
  std::vector<float> block(512, 0.25f);
  for (const char* uri : {"http://drobilla.net/plugins/mda/Overdrive",
                          "http://gareus.org/oss/lv2/fil4#mono",
                          "http://drobilla.net/plugins/mda/EPiano"}) {
    engine.setbuffersize(512);
    ObjectId id;
    Lv2Effect* e = make(uri, id);
    ASSERT_NE(e, nullptr);
    // The input pointers may all share one buffer because the outputs have buffers of their own,
    // so no plug-in overwrites what another channel reads.
    std::vector<float*> in(9, block.data());
    std::vector<std::vector<float>> outs(9, std::vector<float>(512));
    std::vector<float*> out;
    for (auto& o : outs)
      out.push_back(o.data());
    e->process(in.data(), out.data());  // a plug-in may set itself up in its first block
    std::size_t calls = 0;
    for (int k = 0; k < 20; ++k) {
      // The note is sent before the counter exists, so the count covers process alone. Adding up
      // the counts and checking after the loop keeps the test's own allocations out as well.
      if (e->noteInput() >= 0) e->kin(bitsToFloat(0x00503C90u + uint32_t(k)), e->noteInput());
      AllocationCounter counter;
      e->process(in.data(), out.data());
      calls += counter.count();
    }
    EXPECT_EQ(calls, 0u) << uri;
    engine.deleteObject(id);
  }
}

TEST(Lv2EffectsInTheEngine, AreMadeByTheirUriAndAnswerTheEditorsCommands) {
  EngineProcess engine(EngineProcess::Mode::Console);
  // The four counts are characters from ">": 2 in, 2 out, 3 parameters.
  EXPECT_EQ(engine.askLine("_newobb>>lv2:http://drobilla.net/plugins/mda/Overdrive"), "ok:@@A> 0");
  EXPECT_TRUE(engine.askLine("0,help").starts_with("MDA Overdrive: an LV2 plug-in"));
  // These are the defaults that the port descriptions give: 0 for Drive, 0.5 for Output.
  EXPECT_EQ(engine.askLine("0,xxxxxD"), "set 0 0 0.5");
  EXPECT_EQ(engine.askLine("0,xxxxxset 0.25 0.5 0.75"), "");
  EXPECT_EQ(engine.askLine("0,xxxxxD"), "set 0.25 0.5 0.75");
  EXPECT_EQ(engine.askLine("_inf 0 2 0"), "Drive (0...1, default 0)");
  // A failed creation answers with the error text behind an underscore in place of "ok", and the
  // engine goes on taking commands.
  EXPECT_EQ(engine.askLine("_newobj=lv2:urn:vek-test:none"),
            "_Can't add new object: no LV2 plug-in urn:vek-test:none in the LV2 folders.");
  EXPECT_EQ(engine.askLine("_delobj=0"), "ok");
}

}  // namespace
}  // namespace vek::test
