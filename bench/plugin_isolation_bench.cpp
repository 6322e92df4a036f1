// What running a plug-in in a process of its own costs per block: mda Overdrive (an LV2
// plug-in whose own work is small) in the engine's process and in a vek-plugin-host child, at
// 64 and 512 frames, blocks back to back and paced as live (a block period apart, so that the
// child sleeps between blocks). Prints the mean, median and 99th percentile of one block's time.
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "ext/plugin_loader.h"
#include "host/object_library.h"

namespace {

constexpr const char* kPlugin = "lv2:http://drobilla.net/plugins/mda/Overdrive";

struct Figures {
  double mean, median, p99;  // microseconds
};

Figures measure(vek::Engine& engine, int frames, int blocks, bool paced) {
  engine.setbuffersize(frames);
  const vek::ObjectId id = engine.createObject(kPlugin);
  vek::PatchObject& e = *engine.object(id);
  std::vector<std::vector<float>> in(2, std::vector<float>(std::size_t(frames), 0.1f));
  std::vector<std::vector<float>> out(2, std::vector<float>(std::size_t(frames)));
  float* ins[] = {in[0].data(), in[1].data()};
  float* outs[] = {out[0].data(), out[1].data()};
  for (int k = 0; k < 200; ++k)
    e.process(ins, outs);
  std::vector<double> times;
  times.reserve(std::size_t(blocks));
  const auto period = std::chrono::microseconds(frames * 1000000 / 48000);
  for (int k = 0; k < blocks; ++k) {
    if (paced) std::this_thread::sleep_for(period);
    const auto start = std::chrono::steady_clock::now();
    e.process(ins, outs);
    times.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  engine.deleteObject(id);
  double sum = 0;
  for (double t : times)
    sum += t;
  std::sort(times.begin(), times.end());
  return {sum / double(blocks), times[times.size() / 2], times[times.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder(self, std::size_t(std::max<ssize_t>(n, 0)));
  folder = folder.substr(0, folder.rfind('/'));
  if (!std::getenv("VEK_PLUGIN_HOST"))
    setenv("VEK_PLUGIN_HOST", (folder + "/../vek-plugin-host").c_str(), 1);
  vek::installPlugins(vek::builtInObjects());
  vek::Engine engine{vek::builtInObjects()};
  engine.detachThreads();
  engine.setsamplerate(48000);
  std::printf("mda Overdrive, %d blocks; microseconds per block (mean / median / 99th percentile)\n",
              blocks);
  for (bool paced : {false, true})
    for (int frames : {64, 512}) {
      // Paced runs take real time: a tenth of the blocks.
      const int count = paced ? std::max(100, blocks / (frames == 64 ? 10 : 40)) : blocks;
      unsetenv("VEK_PLUGIN_ISOLATION");
      const Figures own = measure(engine, frames, count, paced);
      setenv("VEK_PLUGIN_ISOLATION", "process", 1);
      const Figures child = measure(engine, frames, count, paced);
      std::printf("%4d frames %s: in process %6.2f / %6.2f / %6.2f   isolated %6.2f / %6.2f / "
                  "%6.2f   cost %6.2f (median %6.2f)\n",
                  frames, paced ? "paced       " : "back to back", own.mean, own.median, own.p99,
                  child.mean, child.median, child.p99, child.mean - own.mean,
                  child.median - own.median);
    }
  return 0;
}
