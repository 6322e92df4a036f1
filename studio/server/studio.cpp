/*
 * Answers the page's JSON requests: it passes commands to a long-lived engine child, runs the
 * engine program separately for renders and device lists, and takes levels from the output
 * monitor. handle() picks the operation and the private methods build the larger answers.
 * Connections have their own threads, so requests can overlap. engineMutex_ is held only to copy
 * or swap the engine pointer, so a slow command does not block a restart. renderMutex_ is held for
 * a whole render, because every render writes the same two files in workDir_.
 */
#include "studio/server/studio.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>

namespace vek::studio {
namespace {

constexpr std::size_t kEnvelopePoints = 1200;
constexpr std::size_t kHeadFrames = 16384;
// Renders are read whole into memory to be drawn: two minutes of eight channels is 170 MB.
constexpr double kLongestRender = 120;

// Floats for the page, rounded so that the JSON stays small.
double rounded(float v) { return std::round(double(v) * 1e6) / 1e6; }

}  // namespace

Studio::Studio(std::string enginePath, std::string workDir)
    : enginePath_(enginePath),
      workDir_(std::move(workDir)),
      engine_(std::make_shared<EngineChild>(enginePath)),
      catalog_(enginePath) {}

void Studio::finish() {
  engine()->ask("(exit)");
}

// Returns a shared copy, so the caller's engine stays alive through its command even if a restart
// swaps the member meanwhile.
std::shared_ptr<EngineChild> Studio::engine() {
  std::lock_guard lock(engineMutex_);
  return engine_;
}

// Blocks while a render is running, as render() holds this mutex from start to end.
std::string Studio::renderedFile() {
  std::lock_guard lock(renderMutex_);
  return rendered_;
}

nlohmann::json Studio::handle(const nlohmann::json& request) {
  // A missing "op" becomes empty text and is answered as an unknown request.
  const std::string op = request.value("op", "");
  nlohmann::json answer;
  if (op == "ask") {
    const auto reply = engine()->ask(request.value("text", ""));
    if (reply)
      answer["reply"] = *reply;
    else
      answer["error"] = "the engine has ended";
  } else if (op == "restart") {
    // The new engine is started before the lock is taken, so other requests keep reaching the old
    // one until the swap.
    auto fresh = std::make_shared<EngineChild>(enginePath_);
    // Declared outside the block so that the old engine is never released while engineMutex_ is
    // held.
    std::shared_ptr<EngineChild> old;
    {
      std::lock_guard lock(engineMutex_);
      old = std::exchange(engine_, fresh);
    }
    // The old engine ends here, or when the last command still waiting on it has its answer.
    old.reset();
    answer["restarted"] = true;
  } else if (op == "catalog") {
    answer["objects"] = catalog_.objects();
  } else if (op == "devices") {
    answer["text"] = runProgram({enginePath_, "--list-devices"}).out;
  } else if (op == "monitor") {
    answer = monitor();
  } else if (op == "render") {
    answer = render(request.value("patch", ""), request.value("seconds", 2.0));
  } else {
    answer["error"] = "unknown request '" + op + "'";
  }
  // Added last because some branches above replace the whole answer.
  if (request.contains("seq")) answer["seq"] = request["seq"];
  return answer;
}

nlohmann::json Studio::monitor() {
  const OutputSnapshot s = monitor_.snapshot();
  nlohmann::json recent = nlohmann::json::array();
  for (float v : s.recent) recent.push_back(rounded(v));
  return {{"server", s.serverRunning}, {"connected", s.connected}, {"rate", s.rate},
          {"sources", s.sources},      {"peak", s.peak},           {"rms", s.rms},
          {"recent", std::move(recent)}};
}

nlohmann::json Studio::render(const std::string& patch, double seconds) {
  std::lock_guard lock(renderMutex_);
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(seconds > 0 && seconds <= kLongestRender))
    return {{"error", "the render length must be above 0 and at most 120 seconds"}};
  const std::string patchFile = workDir_ + "/patch.vek";
  const std::string wavFile = workDir_ + "/render.wav";
  // The temporary stream closes at the end of this statement, so the patch is written out before
  // the engine is started on it.
  std::ofstream(patchFile, std::ios::binary | std::ios::trunc) << patch;
  char length[32];
  std::snprintf(length, sizeof length, "%g", seconds);
  const ProgramResult run =
      runProgram({enginePath_, "--render", wavFile, "--seconds", length, patchFile});
  // The exit code and the program's output go into the answer whether or not it succeeded. After a
  // failed run rendered_ keeps its earlier value.
  nlohmann::json answer{{"code", run.code}, {"output", run.out + run.err}};
  if (run.code != 0) return answer;
  rendered_ = wavFile;

  SF_INFO info{};
  SNDFILE* file = sf_open(wavFile.c_str(), SFM_READ, &info);
  if (!file) {
    answer["error"] = std::string("cannot read the render: ") + sf_strerror(nullptr);
    return answer;
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * info.channels);
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  const std::size_t frames = static_cast<std::size_t>(info.frames);
  const std::size_t channels = static_cast<std::size_t>(info.channels);
  nlohmann::json peak = nlohmann::json::array(), rms = nlohmann::json::array();
  for (std::size_t c = 0; c < channels; ++c) {
    float p = 0;
    double sum = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      // Samples are interleaved: with 2 channels, frame 3 of channel 1 (c = 0) is at index 6 and
      // of channel 2 at index 7.
      const float v = samples[f * channels + c];
      p = std::max(p, std::fabs(v));
      sum += double(v) * v;
    }
    peak.push_back(p);
    rms.push_back(frames ? std::sqrt(sum / frames) : 0.0);
  }
  // The waveform of channel 1 as the lowest and highest sample of each stretch.
  nlohmann::json low = nlohmann::json::array(), high = nlohmann::json::array();
  // Never more points than frames, so each stretch has at least one frame. With no frames the loop
  // does not run, and nothing is divided by zero.
  const std::size_t points = std::min(kEnvelopePoints, frames);
  for (std::size_t i = 0; i < points; ++i) {
    // Each stretch ends where the next begins, so no frame is skipped: 3000 frames over 1200
    // points give 0 to 2, then 2 to 5, then 5 to 7.
    const std::size_t from = i * frames / points, to = (i + 1) * frames / points;
    float lo = samples[from * channels], hi = lo;
    for (std::size_t f = from; f < to; ++f) {
      lo = std::min(lo, samples[f * channels]);
      hi = std::max(hi, samples[f * channels]);
    }
    low.push_back(rounded(lo));
    high.push_back(rounded(hi));
  }
  // A stretch of channel 1 for the spectrum, from the middle, past any start-up.
  nlohmann::json head = nlohmann::json::array();
  const std::size_t count = std::min(kHeadFrames, frames);
  // For 48000 frames this takes 16384 from frame 15808 on. A shorter render is taken whole, from
  // frame 0.
  const std::size_t start = (frames - count) / 2;
  for (std::size_t f = start; f < start + count; ++f) head.push_back(rounded(samples[f * channels]));
  answer.update({{"rate", info.samplerate},
                 {"channels", channels},
                 {"frames", frames},
                 {"peak", peak},
                 {"rms", rms},
                 {"low", low},
                 {"high", high},
                 {"head", head}});
  return answer;
}

}  // namespace vek::studio
