#pragma once
// Offline rendering: a patch of console-mode commands computed as fast as the machine allows,
// through the same block code as real time, into a WAV file, with no device.
//
//   vek-engine --render OUT.wav --seconds S [--rate R] [--block N] [--bits 16|24|32] PATCH
//
// OUT.wav "-" is standard output; a pipe or standard output gets a streamed WAV.
#include <cstdint>
#include <string>
#include <vector>

#include "tables/wav_writer.h"

namespace vek {

struct RenderOptions {
  std::string output;  // "-": the descriptor outputFd
  int outputFd = -1;
  std::string patch;
  double seconds = 0;
  int rate = 0;   // 0: the engine's (44100, or what the patch sets)
  int block = 0;  // 0: the engine's; else 5 to 16384
  SampleFormat format = SampleFormat::Float32;
  int threads = 0;  // threads computing the blocks; 0: VEK_DSP_THREADS or the cores
};

struct RenderSummary {
  uint64_t frames = 0;
  int sampleRate = 0;
  std::vector<float> peak;           // per channel
  std::vector<double> rms;           // of the samples that are numbers
  std::vector<uint64_t> nanSamples;  // per channel
  double wallSeconds = 0;
  double realTimeFactor = 0;
  int blockThreads = 1;  // threads that computed the blocks
};

// Reads the arguments after "--render". False with a message in `error` when they are wrong.
bool parseRenderOptions(int argc, char** argv, RenderOptions& options, std::string& error);

class Engine;

// Runs the patch on a fresh engine stepped on the calling thread and writes the file. The
// engine's clock counts the frames rendered; after each command what it sent travels, as the
// control thread delivers it within a millisecond live, and a download it starts is waited
// for. Throws Failure with the message of a refused command or of the file.
RenderSummary renderPatch(const RenderOptions& options, bool showProgress);

// Renders `options.seconds` of a patch already built on `engine`, whose threads have been
// detached (Engine::detachThreads). Throws Failure.
RenderSummary renderEngine(Engine& engine, const RenderOptions& options, bool showProgress);

// The summary line: frames, rate, and per channel peak and RMS ("silent", "NaN" where they
// say more), wall time and real-time factor.
std::string summaryLine(const std::string& output, const RenderSummary& summary);

// The command-line entry: arguments after "--render". Prints progress on a terminal's stderr
// and the summary as the last line on stdout (on stderr when the WAV goes to stdout). Returns
// the exit code.
int renderFromCommandLine(int argc, char** argv);

}  // namespace vek
