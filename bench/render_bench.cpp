// Offline render speed of the example patches (real-time factor: seconds of sound computed
// and written per second of wall time), and the audio thread's cost of feeding a recording.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/offline_render.h"
#include "platform/clock.h"
#include "tables/disk_writers.h"

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / "vek-render-bench";
  std::filesystem::create_directories(dir);
  for (const char* patch : {"sine", "chord", "table_oscillator"}) {
    for (vek::SampleFormat format : {vek::SampleFormat::Float32, vek::SampleFormat::Pcm16}) {
      vek::RenderOptions options;
      options.patch = std::string(VEK_SOURCE_DIR) + "/examples/" + patch + ".vek";
      options.output = dir + "/" + patch + ".wav";
      options.seconds = 600;
      options.format = format;
      vek::RenderSummary s = vek::renderPatch(options, false);
      std::printf(
          "render %-17s %-7s 600 s of 44100 Hz stereo: wall %.3f s, real-time factor %.0f\n", patch,
          format == vek::SampleFormat::Float32 ? "float32" : "pcm16", s.wallSeconds,
          s.realTimeFactor);
    }
  }

  // audioToDisk's block on the audio thread: copying 512 stereo frames into the ring.
  vek::DiskRecorder recorder;
  recorder.start(vek::openRecordingSink(dir + "/rec.wav", 2, 44100, false, 1, 16, "cannot"), 2,
                 44100,
                 [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
  std::vector<float> left(512, 0.1f), right(512, -0.1f);
  float* in[] = {left.data(), right.data()};
  constexpr int kBlocks = 800;  // 9.3 s of sound, pushed at about real-time speed
  uint64_t busy = 0;
  for (int k = 0; k < kBlocks; ++k) {
    uint64_t t0 = vek::monotonicNs();
    recorder.push(in, 512);
    busy += vek::monotonicNs() - t0;
    if (k % 8 == 7) vek::sleepMs(90);
  }
  recorder.stop();
  recorder.finishAll();
  std::printf("audioToDisk push of 512 stereo frames: %.0f ns per block\n", double(busy) / kBlocks);
  std::filesystem::remove_all(dir);
  return 0;
}
