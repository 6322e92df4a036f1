#include "host/offline_render.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "audio/audio_objects.h"
#include "audio/device_catalog.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/numeric.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "platform/clock.h"

namespace vek {

namespace {

constexpr const char* kUsage =
    "usage: vek-engine --render OUT.wav --seconds S [--rate R] [--block N] [--bits 16|24|32] "
    "PATCH";

bool positiveInteger(const char* text, int& out) {
  double v;
  if (!parseNumber(text, v) || v != std::floor(v) || v < 1 || v > 1e7) return false;
  out = int(v);
  return true;
}

// One console-mode command on the engine; a reply beginning with "_" ends the render.
void runCommand(CommandInterpreter& commands, const std::string& line, const std::string& where) {
  if (line.size() >= kChannelRecordSize) failf("%s: the command is too long", where.c_str());
  char buffer[kChannelRecordSize];
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = 0;
  commands.conversate(buffer);
  if (buffer[0] == '_') failf("%s: %s", where.c_str(), buffer);
}

void runPatchFile(Engine& engine, CommandInterpreter& commands, const std::string& path) {
  std::ifstream file(path);
  if (!file) failf("cannot read the patch %s: %s", path.c_str(), std::strerror(errno));
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    if (line == "(exit)") break;
    // The renderer drives processing itself; "_open" makes the summing object where real time
    // would, so that object ids stay as they are live.
    if (line == "_open") engine.ensureSummingObject();
    if (line == "_open" || line == "_close") continue;
    runCommand(commands, line, path + ":" + std::to_string(number));
  }
}

class LevelMeter {
 public:
  explicit LevelMeter(int channels)
      : peak_(std::size_t(channels)), squares_(std::size_t(channels)) {}

  void add(const float* interleaved, std::size_t frames) {
    const std::size_t c = peak_.size();
    for (std::size_t ch = 0; ch < c; ++ch) {
      float peak = peak_[ch];
      double squares = squares_[ch];
      for (std::size_t f = 0; f < frames; ++f) {
        const float v = interleaved[f * c + ch];
        peak = std::max(peak, std::fabs(v));
        squares += double(v) * v;
      }
      peak_[ch] = peak;
      squares_[ch] = squares;
    }
    frames_ += frames;
  }

  void fill(RenderSummary& summary) const {
    summary.peak = peak_;
    summary.rms.clear();
    for (double s : squares_)
      summary.rms.push_back(frames_ ? std::sqrt(s / double(frames_)) : 0);
  }

 private:
  std::vector<float> peak_;
  std::vector<double> squares_;
  uint64_t frames_ = 0;
};

}  // namespace

bool parseRenderOptions(int argc, char** argv, RenderOptions& options, std::string& error) {
  error.clear();
  bool haveSeconds = false;
  for (int k = 0; k < argc; ++k) {
    const std::string arg = argv[k];
    const bool hasValue = k + 1 < argc;
    if (options.output.empty() && k == 0 && !arg.starts_with("--")) {
      options.output = arg;
    } else if (arg == "--seconds" && hasValue) {
      double s;
      if (!parseNumber(argv[++k], s) || !(s > 0 && s <= 1e6)) {
        error = "--seconds wants a positive number of seconds";
        return false;
      }
      options.seconds = s;
      haveSeconds = true;
    } else if (arg == "--rate" && hasValue) {
      if (!positiveInteger(argv[++k], options.rate)) {
        error = "--rate wants a sample rate in Hz";
        return false;
      }
    } else if (arg == "--block" && hasValue) {
      if (!positiveInteger(argv[++k], options.block)) {
        error = "--block wants a block size in frames";
        return false;
      }
    } else if (arg == "--bits" && hasValue) {
      const std::string bits = argv[++k];
      if (bits == "16") {
        options.format = SampleFormat::Pcm16;
      } else if (bits == "24") {
        options.format = SampleFormat::Pcm24;
      } else if (bits == "32") {
        options.format = SampleFormat::Float32;
      } else {
        error = "--bits wants 16, 24 or 32 (32-bit float)";
        return false;
      }
    } else if (!arg.starts_with("--") && options.patch.empty() && !options.output.empty()) {
      options.patch = arg;
    } else {
      error = "unexpected argument " + arg;
      return false;
    }
  }
  if (options.output.empty() || options.patch.empty() || !haveSeconds) {
    error = kUsage;
    return false;
  }
  return true;
}

RenderSummary renderPatch(const RenderOptions& options, bool showProgress) {
  disableDeviceDiscovery();
  Engine engine{builtInObjects()};
  engine.detachThreads();
  CommandInterpreter commands(engine);
  if (options.rate)
    runCommand(commands, "_setsamplerate " + std::to_string(options.rate), "--rate");
  if (options.block)
    runCommand(commands, "_setbuffersize " + std::to_string(options.block), "--block");
  runPatchFile(engine, commands, options.patch);
  return renderEngine(engine, options, showProgress);
}

RenderSummary renderEngine(Engine& engine, const RenderOptions& options, bool showProgress) {
  auto* output = dynamic_cast<AudioOutput*>(engine.object(engine.audioOutId()));
  if (!output) fail("the patch has no audioOut: nothing to render");
  output->openOffline();
  const int channels = output->audioInCount;
  const int rate = engine.sampleRate();
  const int block = engine.blockSize();

  WavWriter writer;
  if (!writer.open(options.output, channels, rate, options.format))
    failf("cannot create %s: %s", options.output.c_str(), std::strerror(writer.error()));

  const uint64_t total = uint64_t(std::llround(options.seconds * rate));
  std::vector<float> buffer(std::size_t(block) * std::size_t(channels));
  LevelMeter meter(channels);
  const uint64_t startNs = monotonicNs();
  uint64_t nextReportNs = startNs + 2'000'000'000ull;
  uint64_t done = 0;
  while (done < total) {
    engine.runControlCycle();
    engine.release(EngineThread::Control);
    bool notYetWritten = true;
    output->attachStreamOutput(buffer.data(), channels, &notYetWritten, 0);
    engine.computeBlock();
    engine.release(EngineThread::Audio);
    // An audioOut that nothing reaches is not computed: its file is silent.
    if (notYetWritten) std::fill(buffer.begin(), buffer.end(), 0.0f);
    const std::size_t n = std::size_t(std::min<uint64_t>(uint64_t(block), total - done));
    meter.add(buffer.data(), n);
    if (writer.write(buffer.data(), n) < n) {
      writer.finish();
      if (writer.limitReached())
        failf("%s reached the 4 GiB size limit of WAV files after %llu frames",
              options.output.c_str(), static_cast<unsigned long long>(writer.framesCounted()));
      failf("writing %s failed: %s", options.output.c_str(), std::strerror(writer.error()));
    }
    done += n;
    if (showProgress && monotonicNs() >= nextReportNs) {
      nextReportNs += 2'000'000'000ull;
      std::fprintf(stderr, "rendered %.1f s of %.1f s\n", double(done) / rate,
                   double(total) / rate);
    }
  }
  if (!writer.finish())
    failf("writing %s failed: %s", options.output.c_str(), std::strerror(writer.error()));
  output->close();

  RenderSummary summary;
  summary.frames = done;
  summary.sampleRate = rate;
  summary.wallSeconds = double(monotonicNs() - startNs) / 1e9;
  summary.realTimeFactor = summary.wallSeconds > 0 ? double(done) / rate / summary.wallSeconds : 0;
  meter.fill(summary);
  return summary;
}

int renderFromCommandLine(int argc, char** argv) {
  RenderOptions options;
  std::string error;
  if (!parseRenderOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  try {
    RenderSummary s = renderPatch(options, true);
    std::string line = options.output + ": " + std::to_string(s.frames) + " frames at " +
                       std::to_string(s.sampleRate) + " Hz;";
    char piece[96];
    for (std::size_t c = 0; c < s.peak.size(); ++c) {
      std::snprintf(piece, sizeof piece, " ch%zu peak %.6f rms %.6f;", c + 1, double(s.peak[c]),
                    s.rms[c]);
      line += piece;
    }
    std::snprintf(piece, sizeof piece, " wall %.3f s; real-time factor %.1f", s.wallSeconds,
                  s.realTimeFactor);
    line += piece;
    std::printf("%s\n", line.c_str());
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.text().c_str());
    return 1;
  }
}

}  // namespace vek
