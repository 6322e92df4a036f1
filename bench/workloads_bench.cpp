// Whole patches against plain loops: each workload is a patch file the offline renderer runs
// (44100 Hz, block 512, 60 s). Printed per workload: the render's real-time factor (seconds of
// audio per CPU second, file writing included), the engine's ns per voice-sample, the same
// arithmetic as a plain hand-written scalar loop in this process, their ratio and the largest
// sample difference between the two. W3 and W4 add a lopass, respectively a kline-driven gain,
// per voice to the oscillator bank. "Best" is the fastest block, which on a machine shared with
// others says more than the whole: compare builds by it.
//
//   workloads-bench [SECONDS] [W1 W2 ...]      default 60 s, every workload
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_objects.h"
#include "audio/device_list.h"
#include "bench/fixed_phase.h"
#include "engine/engine.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "host/offline_render.h"
#include "tables/table_generators.h"

namespace {

using namespace vek;

constexpr int kRate = 44100;
constexpr int kBlock = 512;
double renderSeconds = 60;
constexpr int kTableSize = 2048;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of a run of blocks: the whole, and the fastest block.
class BlockTimer {
 public:
  BlockTimer() : start_(cpuSeconds()), blockStart_(start_) {}
  void blockDone() {
    const double now = cpuSeconds();
    best_ = std::min(best_, now - blockStart_);
    blockStart_ = now;
  }
  double total() const { return cpuSeconds() - start_; }
  double bestPerBlock() const { return best_; }

 private:
  double start_, blockStart_;
  double best_ = 1e30;
};

struct Timing {
  double total = 0, bestPerBlock = 0;
};

// What stands between each oscillator and the sum.
enum class Voice { plain, lopass, kline };

struct Workload {
  const char* name;
  const char* file;
  std::vector<float> frequencies;
  Voice voice = Voice::plain;
};

// lopass at 1000 Hz as the engine runs it: from 6000 Hz down by at most 2000 Hz per block, the
// input offset by 0.00003, the recursion in double.
class PlainLowPass {
 public:
  void block(float* x, int n) {
    if (current_ != 1000) {
      current_ = current_ - 1000 >= 2000 ? current_ - 2000 : 1000;
      const double c = 1 / std::tan(M_PI * current_ / kRate);
      a0_ = 1 / (1 + std::sqrt(2.0) * c + c * c);
      b1_ = 2 * (1 - c * c) * a0_;
      b2_ = (1 - std::sqrt(2.0) * c + c * c) * a0_;
    }
    for (int i = 0; i < n; ++i) {
      const double in = double(x[i] + 0.00003f);
      const double y = a0_ * (in + 2 * x1_ + x2_) - b1_ * y1_ - b2_ * y2_;
      x2_ = x1_;
      x1_ = in;
      y2_ = y1_;
      y1_ = y;
      x[i] = float(y);
    }
  }

 private:
  double current_ = 6000, a0_ = 0, b1_ = 0, b2_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// kline 0 -> 1 -> 0 over 30 s each, one step per block, as the operand of a one-input * that
// glides to each new value over the block.
class PlainKLineGain {
 public:
  void block(float* x, int n) {
    const double dt = double(n) / kRate;
    const double t = double(steps_++) * dt;
    const float next = float(t <= 30 ? t / 30 : t <= 60 ? 1 - (t - 30) / 30 : 0);
    float g = gain_;
    const float step = (next - gain_) / float(n);
    for (int i = 0; i < n; ++i) {
      x[i] *= g;
      g += step;
    }
    gain_ = next;
  }

 private:
  int64_t steps_ = 0;
  float gain_ = 0;
};

void runCommand(Engine& engine, const std::string& line) {
  char buffer[kChannelRecordSize + 1] = {};
  std::memcpy(buffer, line.data(), std::min(line.size(), kChannelRecordSize));
  CommandInterpreter(engine).conversate(buffer);
  if (buffer[0] == '_') {
    std::fprintf(stderr, "%s: %s\n", line.c_str(), buffer);
    std::exit(1);
  }
}

// The engine's channel 0, block by block, computed on this thread as the renderer does.
std::vector<float> engineOutput(const std::string& patch, uint64_t frames, Timing& cpu) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  std::ifstream in(patch);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') runCommand(engine, line);
  engine.ensureSummingObject();
  auto* output = dynamic_cast<AudioOutput*>(engine.object(engine.audioOutId()));
  output->openOffline();
  const int channels = output->audioInCount;
  std::vector<float> block(std::size_t(kBlock * channels));
  std::vector<float> result(frames);
  BlockTimer timer;
  for (uint64_t done = 0; done < frames; done += kBlock) {
    engine.runControlCycle();
    engine.computeStreamBlock(nullptr, block.data(), kBlock, 0, channels);
    for (uint64_t k = 0; k < kBlock && done + k < frames; ++k)
      result[done + k] = block[std::size_t(k) * std::size_t(channels)];
    timer.blockDone();
  }
  cpu = {timer.total(), timer.bestPerBlock()};
  return result;
}

// The same arithmetic written plainly: the constant frequency signal (gliding from 0 over the
// first block), the oscillator's fixed-point position and linear interpolation, the sum, the gain.
std::vector<float> plainOutput(const std::vector<float>& frequencies, Voice kind, uint64_t frames,
                               Timing& cpu) {
  std::vector<GeneratorParam> params(2);
  params[0].value = kTableSize;
  params[1].value = 1;
  TableContents table = generate(findGenerator("harm"), params, 0);
  const float* t = table.data.get();
  const int n = table.size;
  const FixedPhase phase(n);
  const std::size_t voices = frequencies.size();
  const float gain = voices > 1 ? 1.0f / float(voices) : 1.0f;
  std::vector<int64_t> position(voices, 0);
  std::vector<float> freq(kBlock), voice(kBlock), group(kBlock), mix(kBlock);
  std::vector<PlainLowPass> lowPasses(kind == Voice::lopass ? voices : 0);
  std::vector<PlainKLineGain> klines(kind == Voice::kline ? voices : 0);
  std::vector<float> result(frames);
  BlockTimer timer;
  for (uint64_t done = 0; done < frames; done += kBlock) {
    const bool first = done == 0;
    for (std::size_t v = 0; v < voices; ++v) {
      float g = first ? 0.0f : frequencies[v];
      const float step = first ? frequencies[v] / float(kBlock) : 0.0f;
      for (int k = 0; k < kBlock; ++k) {
        freq[k] = 0.0f + g;
        g += step;
      }
      int64_t p = position[v];
      for (int k = 0; k < kBlock; ++k) {
        p = phase.wrap(p + phase.step(freq[k]));
        const int i = phase.index(p);
        const float f = FixedPhase::fraction(p);
        const int next = i + 1 == n ? 0 : i + 1;
        voice[k] = f == 0 ? t[i] : (1 - f) * t[i] + f * t[next];
      }
      position[v] = p;
      if (kind == Voice::lopass) lowPasses[v].block(voice.data(), kBlock);
      if (kind == Voice::kline) klines[v].block(voice.data(), kBlock);
      // The engine adds the voices in groups of 64, then the groups' sums.
      for (int k = 0; k < kBlock; ++k)
        group[k] = v % 64 == 0 ? voice[k] : group[k] + voice[k];
      if (v % 64 == 63 || v + 1 == voices)
        for (int k = 0; k < kBlock; ++k)
          mix[k] = v < 64 ? group[k] : mix[k] + group[k];
    }
    if (voices > 1) {
      float g = first ? 0.0f : gain;
      const float step = first ? gain / float(kBlock) : 0.0f;
      for (int k = 0; k < kBlock; ++k) {
        mix[k] *= g;
        g += step;
      }
    }
    for (uint64_t k = 0; k < kBlock && done + k < frames; ++k)
      result[done + k] = mix[k];
    timer.blockDone();
  }
  cpu = {timer.total(), timer.bestPerBlock()};
  return result;
}

double renderRealTimeFactor(const std::string& patch) {
  RenderOptions options;
  options.patch = patch;
  options.output = (std::filesystem::temp_directory_path() / "vek-workload.wav").string();
  options.seconds = renderSeconds;
  options.rate = kRate;
  options.block = kBlock;
  const double t0 = cpuSeconds();
  renderPatch(options, false);
  const double cpu = cpuSeconds() - t0;
  std::filesystem::remove(options.output);
  return renderSeconds / cpu;
}

}  // namespace

int main(int argc, char** argv) {
  disableDeviceDiscovery();
  std::vector<std::string> chosen;
  for (int a = 1; a < argc; ++a) {
    if (argv[a][0] == 'W')
      chosen.push_back(argv[a]);
    else
      renderSeconds = std::atof(argv[a]);
  }
  auto wanted = [&](const char* name) {
    return chosen.empty() || std::any_of(chosen.begin(), chosen.end(), [&](const std::string& w) {
             return std::string_view(name).substr(0, w.size() + 1) == w + " ";
           });
  };
  const std::string dir = std::string(VEK_SOURCE_DIR) + "/bench/workloads/";
  std::vector<float> bank;
  for (int i = 0; i < 256; ++i)
    bank.push_back(100.0f + 10.0f * float(i));
  std::vector<float> bank64(bank.begin(), bank.begin() + 64);
  const Workload workloads[] = {
      {"W1 one oscil", "w1_sine.patch", {440.0f}},
      {"W2 256 oscils", "w2_oscillator_bank.patch", bank},
      {"W3 64 lopass", "w3_lopass_bank.patch", bank64, Voice::lopass},
      {"W4 256 kline", "w4_kline_bank.patch", bank, Voice::kline},
  };
  const uint64_t frames = uint64_t(renderSeconds * kRate);
  std::printf("%d Hz, block %d, %g s per workload\n", kRate, kBlock, renderSeconds);
  for (const Workload& w : workloads) {
    if (!wanted(w.name)) continue;
    const std::string patch = dir + w.file;
    const double rtf = renderRealTimeFactor(patch);
    Timing engineCpu, plainCpu;
    std::vector<float> engine = engineOutput(patch, frames, engineCpu);
    std::vector<float> plain = plainOutput(w.frequencies, w.voice, frames, plainCpu);
    double worst = 0;
    for (uint64_t k = 0; k < frames; ++k)
      worst = std::max(worst, double(std::fabs(engine[k] - plain[k])));
    const double voiceSamples = double(frames) * double(w.frequencies.size());
    const double blockVoiceSamples = double(kBlock) * double(w.frequencies.size());
    std::printf(
        "%-14s render %7.1fx real time | engine %.3f ns/voice-sample (best %.3f) | plain loop "
        "%.3f (best %.3f) | ratio %.2f (best %.2f) | largest difference %.2g\n",
        w.name, rtf, engineCpu.total * 1e9 / voiceSamples,
        engineCpu.bestPerBlock * 1e9 / blockVoiceSamples, plainCpu.total * 1e9 / voiceSamples,
        plainCpu.bestPerBlock * 1e9 / blockVoiceSamples, engineCpu.total / plainCpu.total,
        engineCpu.bestPerBlock / plainCpu.bestPerBlock, worst);
  }
  return 0;
}
