// LV2 plug-ins from Debian's packages (mda-lv2, x42-plugins, swh-lv2) as patch objects, compared
// with lilv's own lv2apply on files made with sox.
#include "ext/lv2_effect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/numeric.h"
#include "ext/plugin_loader.h"
#include "host/object_library.h"
#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

constexpr int kRate = 48000;
using Channels = std::vector<std::vector<float>>;
using Controls = std::vector<std::pair<std::string, float>>;

bool lv2PeersPresent() {
  return programPresent("/usr/bin/lv2apply") && programPresent("/usr/bin/sox");
}

std::string askObject(PatchObject& o, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  return o.conversate(buffer) ? buffer : "";
}

std::string portInfo(PatchObject& o, int kind, int index) {
  char buffer[kObjectTextCapacity] = {};
  o.info(buffer, kind, index);
  return buffer;
}

// A WAV file's samples by channel, through sox.
Channels readWav(const TempDir& dir, const std::string& wav, int channels) {
  const std::string raw = dir.file("read.raw");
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
  if (channels > 1) argv.insert(argv.end(), {"square", "220-880"});
  argv.insert(argv.end(), {"gain", "-4"});
  EXPECT_EQ(runQuietly(argv), 0);
  return wav;
}

Channels runLv2Apply(const TempDir& dir, const std::string& input, const std::string& uri,
                     const Controls& controls, int channels) {
  const std::string out = dir.file("lv2apply.wav");
  std::vector<std::string> argv = {"/usr/bin/lv2apply", "-i", input, "-o", out};
  for (const auto& [symbol, value] : controls)
    argv.insert(argv.end(), {"-c", symbol, std::to_string(value)});
  argv.push_back(uri);
  EXPECT_EQ(runQuietly(argv), 0) << uri;
  return readWav(dir, out, channels);
}

class Lv2Effects : public ::testing::Test {
 protected:
  Lv2Effects() {
    installPlugins(builtInObjects());
    engine.detachThreads();
    engine.setsamplerate(kRate);
  }

  Lv2Effect* make(const std::string& uri, ObjectId& id) {
    id = engine.createObject("lv2:" + uri);
    return dynamic_cast<Lv2Effect*>(engine.object(id));
  }

  // `input` through the object in blocks of its block size; as long as the input.
  static Channels run(PatchObject& e, const Channels& input, std::size_t frames) {
    const std::size_t n = std::size_t(e.blockSize);
    Channels in(std::size_t(e.audioInCount), std::vector<float>(n));
    Channels out(std::size_t(e.audioOutCount), std::vector<float>(n));
    Channels heard(out.size());
    std::vector<float*> ins, outs;
    for (auto& b : in)
      ins.push_back(b.data());
    for (auto& b : out)
      outs.push_back(b.data());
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

TEST_F(Lv2Effects, GiveTheSamplesOfLv2ApplyAtEveryBlockSize) {
  if (!lv2PeersPresent()) GTEST_SKIP() << "no lv2apply or sox";
  const std::vector<PeerCase> cases = {
      {"http://drobilla.net/plugins/mda/Overdrive", 2, {{"drive", 0.7f}, {"muffle", 0.3f}}},
  };
  TempDir dir;
  for (const PeerCase& c : cases) {
    const std::string wav = makeInput(dir, c.channels);
    const Channels input = readWav(dir, wav, c.channels);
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
        e->kin(value, k);
      }
      const Channels heard = run(*e, input, input[0].size());
      double worst = 0, level = 0;
      for (int ch = 0; ch < c.channels; ++ch)
        for (std::size_t k = 0; k < input[0].size(); ++k) {
          worst = std::max(worst, std::fabs(double(heard[ch][k]) - expected[ch][k]));
          level = std::max(level, std::fabs(double(expected[ch][k])));
        }
      EXPECT_GT(level, 0.01) << c.uri;
      EXPECT_LE(worst, 1e-5 * std::max(1.0, level)) << c.uri << " at " << block;
      engine.deleteObject(id);
    }
  }
}

}  // namespace
}  // namespace vek::test
