#include "host/offline_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/audio_objects.h"
#include "audio/device_catalog.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/numeric.h"
#include "ext/plugin_loader.h"
#include "host/command_channel.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "platform/clock.h"

namespace vek {

namespace {

constexpr const char* kUsage =
    "usage: vek-engine --render OUT.wav --seconds S [--rate R] [--block N] [--bits 16|24|32] "
    "PATCH";

constexpr int kMinBlock = 5;  // the engine ignores smaller block sizes
constexpr int kMaxBlock = 16384;
// A patch is commands; more than this is not one (a stream without end, a wrong file).
constexpr uint64_t kMaxPatchBytes = 1ull << 30;

bool integerIn(const char* text, int low, int high, int& out) {
  double v;
  if (!parseNumber(text, v) || v != std::floor(v) || v < low || v > high) return false;
  out = int(v);
  return true;
}

// One console-mode command on the engine; a refusal ends the render. What the command sent
// travels before the next command changes the patch, as the control thread delivers it live; a
// load holds that thread, and so the delivery, until it ends. Polled sources are not polled:
// while the patch is read no time passes.
void runCommand(Engine& engine, CommandInterpreter& commands, const std::string& line,
                const std::string& where) {
  if (line.size() >= kChannelRecordSize) failf("%s: the command is too long", where.c_str());
  char buffer[kChannelRecordSize];
  std::memcpy(buffer, line.data(), line.size());
  buffer[line.size()] = 0;
  commands.conversate(buffer);
  if (commands.lastReplyWasError()) failf("%s: %s", where.c_str(), buffer);
  if (!engine.loading()) {
    engine.deliverQueuedControl();
    engine.release(EngineThread::Control);
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void runPatchFile(Engine& engine, CommandInterpreter& commands, const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) failf("cannot read the patch %s: %s", path.c_str(), std::strerror(errno));
  struct stat info;
  if (fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode))
    failf("the patch %s is a directory, not a file of commands", path.c_str());
  LineReader lines(file.get(), {kMaxPatchBytes, true});
  // The file is one change of structure: the schedule is planned once, when it has been read,
  // instead of after every line; each line's control cycle still runs.
  EngineHold hold(engine);
  std::string line;
  for (int number = 1; lines.next(line); ++number) {
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    if (line == "(exit)") return;
    // The renderer drives processing itself; "_open" makes the summing object where real time
    // would, so that object ids stay as they are live.
    if (line == "_open") engine.ensureSummingObject();
    if (line == "_open" || line == "_close") continue;
    runCommand(engine, commands, line, path + ":" + std::to_string(number));
  }
  switch (lines.stop()) {
    case LineReader::Stop::EndOfInput:
      return;
    case LineReader::Stop::TooLarge:
      failf("the patch %s is larger than %llu MiB: not a file of commands", path.c_str(),
            static_cast<unsigned long long>(kMaxPatchBytes >> 20));
    case LineReader::Stop::Nul:
      failf("the patch %s holds a NUL byte: not a file of commands", path.c_str());
    case LineReader::Stop::ReadError:
      failf("reading the patch %s failed: %s", path.c_str(), std::strerror(lines.readError()));
  }
}

// Peak and RMS per channel of the samples that are numbers; NaN samples are counted apart, so
// that one NaN does not hide the level of the rest.
class LevelMeter {
 public:
  explicit LevelMeter(int channels)
      : peak_(std::size_t(channels)),
        squares_(std::size_t(channels)),
        nans_(std::size_t(channels)) {}

  void add(const float* interleaved, std::size_t frames) {
    const std::size_t c = peak_.size();
    std::size_t ch = 0;
    for (; ch + 2 <= c; ch += 2)
      addPair(interleaved + ch, c, frames, ch);
    for (; ch < c; ++ch) {
      float peak = peak_[ch];
      double squares = squares_[ch];
      uint64_t nans = nans_[ch];
      for (std::size_t f = 0; f < frames; ++f) {
        const float v = interleaved[f * c + ch];
        if (std::isnan(v)) {
          ++nans;
          continue;
        }
        peak = std::max(peak, std::fabs(v));
        squares += double(v) * v;
      }
      peak_[ch] = peak;
      squares_[ch] = squares;
      nans_[ch] = nans;
    }
    frames_ += frames;
  }

  // Two neighbouring channels at once, in two lanes that each take the steps of the loop above
  // in its order, so the figures are the same to the bit: a NaN adds 0 to the squares, which
  // leaves their non-negative sum as it is, and loses every comparison with the peak.
  void addPair(const float* samples, std::size_t stride, std::size_t frames, std::size_t ch) {
    using Floats = float __attribute__((vector_size(8)));
    using Doubles = double __attribute__((vector_size(16)));
    using Words = int64_t __attribute__((vector_size(16)));
    Doubles peak = {double(peak_[ch]), double(peak_[ch + 1])};
    Doubles squares = {squares_[ch], squares_[ch + 1]};
    Words numbers = {0, 0};  // counted down: -1 a number
    const Words magnitude = {INT64_MAX, INT64_MAX};
    const auto add = [&](const float* at) {
      Floats pair;
      std::memcpy(&pair, at, sizeof pair);
      const Doubles v = {pair[0], pair[1]};  // one conversion of both
      const Words number = v == v;           // -1 where v is a number
      const Doubles a = Doubles(Words(v) & magnitude);
      peak = peak < a ? a : peak;
      squares += Doubles(Words(v * v) & number);
      numbers += number;
    };
    std::size_t f = 0;
    for (; f + 2 <= frames; f += 2) {
      add(samples + f * stride);
      add(samples + (f + 1) * stride);
    }
    if (f < frames) add(samples + f * stride);
    for (int k = 0; k < 2; ++k) {
      peak_[ch + k] = float(peak[k]);
      squares_[ch + k] = squares[k];
      nans_[ch + k] += frames - uint64_t(-numbers[k]);
    }
  }

  void fill(RenderSummary& summary) const {
    summary.peak = peak_;
    summary.nanSamples = nans_;
    summary.rms.clear();
    for (std::size_t ch = 0; ch < squares_.size(); ++ch) {
      const uint64_t numbers = frames_ - nans_[ch];
      summary.rms.push_back(numbers ? std::sqrt(squares_[ch] / double(numbers)) : 0);
    }
  }

 private:
  std::vector<float> peak_;
  std::vector<double> squares_;
  std::vector<uint64_t> nans_;
  uint64_t frames_ = 0;
};

// One line on a terminal, rewritten in place, once a render has taken a few seconds.
class ProgressLine {
 public:
  ProgressLine(bool enabled, uint64_t total, int rate)
      : enabled_(enabled), total_(total), rate_(rate), nextNs_(monotonicNs() + kFirstNs) {}
  ~ProgressLine() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(uint64_t done) {
    if (!enabled_) return;
    const uint64_t now = monotonicNs();
    if (now < nextNs_) return;
    nextNs_ = now + kEveryNs;
    shown_ = true;
    std::fprintf(stderr, "\rrendered %.1f s of %.1f s (%.0f%%)\033[K", double(done) / rate_,
                 double(total_) / rate_, 100.0 * double(done) / double(total_));
    std::fflush(stderr);
  }

 private:
  static constexpr uint64_t kFirstNs = 2'000'000'000;
  static constexpr uint64_t kEveryNs = 250'000'000;
  bool enabled_;
  uint64_t total_;
  int rate_;
  uint64_t nextNs_;
  bool shown_ = false;
};

// What the render waits for while a download that its patch started runs: on a terminal, one
// line of standard error, rewritten in place and cleared when the download ends.
DownloadCache::Waiting downloadWaiting(bool showProgress) {
  DownloadCache::Waiting waiting;
  if (showProgress)
    waiting.progress = [](const std::string& url, uint64_t received, int64_t total, bool ended) {
      if (ended) {
        std::fputs("\r\033[K", stderr);
      } else if (total > 0) {
        std::fprintf(stderr, "\rdownloading %.200s: %.1f of %.1f MiB\033[K", url.c_str(),
                     double(received) / 1048576.0, double(total) / 1048576.0);
      } else {
        std::fprintf(stderr, "\rdownloading %.200s: %.1f MiB\033[K", url.c_str(),
                     double(received) / 1048576.0);
      }
      std::fflush(stderr);
    };
  return waiting;
}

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
      if (!integerIn(argv[++k], 1, 10'000'000, options.rate)) {
        error = "--rate wants a sample rate in Hz";
        return false;
      }
    } else if (arg == "--block" && hasValue) {
      if (!integerIn(argv[++k], kMinBlock, kMaxBlock, options.block)) {
        error = "--block wants a block size in frames from 5 to 16384";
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
  installPlugins(builtInObjects());
  Engine engine{builtInObjects()};
  engine.detachThreads();
  // Time is the count of frames rendered, from the first line of the patch on.
  engine.clock().countFrames();
  // The options hold before the patch, so that its objects are made at the render's rate, and
  // after it, since a patch saved as an editor loads one ends in "_loadoff", which sets the
  // defaults again.
  CommandInterpreter commands(engine);
  commands.downloads().waitForDownloads(downloadWaiting(showProgress));
  auto applyOptions = [&] {
    if (options.rate)
      runCommand(engine, commands, "_setsamplerate " + std::to_string(options.rate), "--rate");
    if (options.block)
      runCommand(engine, commands, "_setbuffersize " + std::to_string(options.block), "--block");
  };
  applyOptions();
  runPatchFile(engine, commands, options.patch);
  // A load left open holds the control thread live for good; its values never travel.
  if (engine.loading()) failf("%s: the load (\"_loadon\") never ends", options.patch.c_str());
  applyOptions();
  // The blocks run on the same threads as live (VEK_DSP_THREADS).
  if (options.threads > 0)
    engine.useBlockThreads(options.threads);
  else
    engine.startBlockThreads();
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
  const bool opened = options.outputFd >= 0
                          ? writer.open(options.outputFd, channels, rate, options.format)
                          : writer.open(options.output, channels, rate, options.format);
  if (!opened) failf("cannot create %s: %s", options.output.c_str(), std::strerror(writer.error()));

  const uint64_t total = uint64_t(std::llround(options.seconds * rate));
  std::vector<float> buffer(std::size_t(block) * std::size_t(channels));
  LevelMeter meter(channels);
  const uint64_t startNs = monotonicNs();
  ProgressLine progress(showProgress, total, rate);
  uint64_t done = 0;
  EngineClock& clock = engine.clock();
  while (done < total) {
    // What helper threads do live (a file reopened at its end) is done before the next block,
    // as an ideal machine would have done it.
    clock.awaitHelperWork();
    engine.runControlCycle();
    engine.release(EngineThread::Control);
    // The block routine of a callback stream; an audioOut that nothing reaches writes silence.
    engine.computeStreamBlock(nullptr, buffer.data(), block, 0, channels);
    clock.advance(block, rate);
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
    progress.update(done);
  }
  if (!writer.finish())
    failf("writing %s failed: %s", options.output.c_str(), std::strerror(writer.error()));
  output->close();

  RenderSummary summary;
  summary.frames = done;
  summary.sampleRate = rate;
  summary.blockThreads = engine.activeBlockThreads();
  summary.wallSeconds = double(monotonicNs() - startNs) / 1e9;
  summary.realTimeFactor = summary.wallSeconds > 0 ? double(done) / rate / summary.wallSeconds : 0;
  meter.fill(summary);
  return summary;
}

std::string summaryLine(const std::string& output, const RenderSummary& s) {
  std::string line = output + ": " + std::to_string(s.frames) + " frames at " +
                     std::to_string(s.sampleRate) + " Hz;";
  char piece[160];
  for (std::size_t c = 0; c < s.peak.size(); ++c) {
    const uint64_t nans = s.nanSamples.empty() ? 0 : s.nanSamples[c];
    if (s.frames > 0 && nans == s.frames)
      std::snprintf(piece, sizeof piece, " ch%zu NaN;", c + 1);
    else if (nans > 0)
      std::snprintf(piece, sizeof piece, " ch%zu peak %.6f rms %.6f, NaN in %llu frames;", c + 1,
                    double(s.peak[c]), s.rms[c], static_cast<unsigned long long>(nans));
    else if (s.peak[c] == 0)
      std::snprintf(piece, sizeof piece, " ch%zu silent;", c + 1);
    else
      std::snprintf(piece, sizeof piece, " ch%zu peak %.6f rms %.6f;", c + 1, double(s.peak[c]),
                    s.rms[c]);
    line += piece;
  }
  std::snprintf(piece, sizeof piece, " wall %.3f s; real-time factor %.1f", s.wallSeconds,
                s.realTimeFactor);
  return line + piece;
}

int renderFromCommandLine(int argc, char** argv) {
  RenderOptions options;
  std::string error;
  if (!parseRenderOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::FILE* summaryStream = stdout;
  if (options.output == "-") {
    // The WAV takes a private copy of stdout; what anything else prints there goes to stderr,
    // so that it cannot break the stream, and so does the summary.
    std::fflush(stdout);
    options.outputFd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (options.outputFd < 0 || dup2(2, 1) < 0) {
      std::fprintf(stderr, "cannot write to standard output: %s\n", std::strerror(errno));
      return 1;
    }
    summaryStream = stderr;
  }
  try {
    RenderSummary s = renderPatch(options, isatty(2) == 1);
    std::fprintf(summaryStream, "%s\n", summaryLine(options.output, s).c_str());
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "%s\n", f.text().c_str());
    return 1;
  }
}

}  // namespace vek
